// A nymea client for benchmarks that answers from replies recorded once from
// the fake nymea, so a benchmark measures the daemon's work and not the
// fake's. Each call parses its recorded text again (as a front-end reading
// the wire does), or hands out a copy of the parsed reply when `parse` is
// false. The grid meter's state values alternate between two recordings
// (`flip_meter`), so every refresh has something to diff and signal.
// Anything not recorded (writes) goes to the fake.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sim/fake_nymea.hpp"
#include "tavrik/nymea/nymea_client.hpp"

namespace tavrik::bench {

class CannedNymeaClient : public JsonRpcNymeaClient {
 public:
  // `meter_id` is the grid meter's thing id; its second recording reports
  // `other_meter_power` W.
  CannedNymeaClient(fakes::FakeNymea& fake, const std::string& meter_id, double other_meter_power,
                    bool parse = true)
      : fake_(fake), parse_(parse) {
    record({{"id", 0}, {"method", nymea_methods::HELLO}, {"params", json::object()}});
    auto ask = [&](std::string_view method, const json& params) {
      return record({{"id", 0}, {"method", method}, {"params", params}});
    };
    replies_[std::string(nymea_methods::GET_THING_CLASSES)] =
        ask(nymea_methods::GET_THING_CLASSES, json::object());
    replies_[std::string(nymea_methods::GET_THINGS)] = ask(nymea_methods::GET_THINGS, json::object());
    for (const auto& op : nymea_methods::ENERGY_OPS)
      if (!op.setter) replies_[std::string(op.method)] = ask(op.method, json::object());
    const json things = fake.things();
    for (const json& t : things.is_array() ? things : things["things"]) {
      const std::string id = t["id"];
      const std::string class_id = t["thingClassId"];
      replies_[key(nymea_methods::GET_STATE_TYPES, class_id)] =
          ask(nymea_methods::GET_STATE_TYPES, {{"thingClassId", class_id}});
      replies_[key(nymea_methods::GET_STATE_VALUES, id)] =
          ask(nymea_methods::GET_STATE_VALUES, {{"thingId", id}});
    }
    meter_key_ = key(nymea_methods::GET_STATE_VALUES, meter_id);
    const json before = fake.state_value(meter_id, "currentPower");
    fake.set_state_value(meter_id, "currentPower", other_meter_power);
    meter_other_ = ask(nymea_methods::GET_STATE_VALUES, {{"thingId", meter_id}});
    fake.set_state_value(meter_id, "currentPower", before);
  }

  // The next refresh gets the other meter values.
  void flip_meter() { std::swap(replies_[meter_key_], meter_other_); }

 protected:
  json transact(const json& request, const ReplyFilter& keep) override {
    std::string k = request["method"].get<std::string>();
    const json& params = request["params"];
    if (auto it = params.find("thingId"); it != params.end()) {
      k = key(k, it->get<std::string>());
    } else if (auto c = params.find("thingClassId"); c != params.end()) {
      k = key(k, c->get<std::string>());
    }
    const auto it = replies_.find(k);
    if (it == replies_.end()) {
      json reply = *fake_.handle(request, session_).reply;
      keep.apply(reply);
      return reply;
    }
    json reply = parse_ ? keep.parse(it->second.text) : it->second.parsed;
    if (!parse_) keep.apply(reply);
    reply["id"] = request["id"];
    return reply;
  }

 private:
  struct Reply {
    std::string text;
    json parsed;
  };

  static std::string key(std::string_view method, const std::string& id) {
    return std::string(method) + "|" + id;
  }
  Reply record(const json& request) {
    json reply = *fake_.handle(request, session_).reply;
    return {reply.dump(), reply};
  }

  fakes::FakeNymea& fake_;
  fakes::FakeSession session_;
  bool parse_;
  std::unordered_map<std::string, Reply> replies_;
  Reply meter_other_;
  std::string meter_key_;
};

}  // namespace tavrik::bench
