// What the fuzz targets share: logging that formats every record (as a
// daemon run with -d does) and drops it, a manual clock at a fixed time, a
// client of the cloud services whose answers are the fuzzer's input, a nymea
// client whose replies are texts (read by the websocket client's reply
// reader), a charge point with its controller, and the rule for what a
// reader may throw.
//
// Each target hands its input to the entry point the daemon itself calls.
// A reader may refuse its input with a tavrik::Error (the daemon's failure
// paths catch these); anything else that leaves it (another exception, a
// crash, a sanitizer report, a leak) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fstream>
#include <functional>
#include <map>

#include "fakes/fake_http.hpp"
#include "fakes/scratch_dir.hpp"
#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "tavrik/controllers/charge_point_controller.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/device_manager.hpp"
#include "tavrik/nymea/nymea_client.hpp"
#include "tavrik/optimizer/slot_time.hpp"
#include "tavrik/optimizer/tav_opt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tavrik::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Formats every record of the "tavrik" tree and drops the line.
class DropHandler : public logging::Handler {
 protected:
  void emit(const logging::LogRecord&, const std::string&) override {}
};

inline void log_everything_quietly() {
  static const bool done = [] {
    logging::Logger& l = logging::get_logger("tavrik");
    l.set_level(logging::DEBUG);
    l.set_propagate(false);
    l.add_handler(std::make_shared<DropHandler>());
    return true;
  }();
  (void)done;
}

// Runs `f`; a tavrik::Error is the reader refusing its input.
template <class F>
void refusal_allowed(F&& f) {
  try {
    f();
  } catch (const Error&) {
  }
}

// 2024-06-01 (CEST, a Saturday): the plan at 10:07:42 covers 10:00 to 09:45
// the next day.
inline const DateTime PLAN_START{2024, 6, 1, 10, 0, 0};
inline const DateTime PLAN_TIME{2024, 6, 1, 10, 7, 42};

// The process's clock stands at PLAN_TIME; logging is set up.
inline void fixed_time() {
  static ManualClock clock(PLAN_TIME.timestamp());
  static ScopedClock scoped(clock);
  log_everything_quietly();
}

// The energy manager as the optimizer client sees it: 96 slots from
// PLAN_START, the charging use case on.
class PlanningEms : public optimizer::OptimizerEmsView {
 public:
  PlanningEms() {
    for (int i = 0; i < 96; ++i) slots_.push_back(optimizer::add_wall_minutes(PLAN_START, 15LL * i));
  }
  const std::vector<DateTime>& slots() const override { return slots_; }
  bool use_case_charging() const override { return true; }

 private:
  std::vector<DateTime> slots_;
};

// A cloud service on 127.0.0.1 whose every answer (status 200) is the
// current input, and what an optimizer client needs around it.
class AnsweringServices {
 public:
  AnsweringServices()
      : server_([this](const fakes::HttpCall&) {
          std::lock_guard lock(mutex_);
          fakes::HttpReply r;
          r.body = answer_;
          return r;
        }) {
    fixed_time();
  }

  // The next answers are `text`.
  void answer(std::string_view text) {
    std::lock_guard lock(mutex_);
    answer_.assign(text);
    server_.clear_calls();
  }

  // A fresh client of both services (a fresh client id, so no answer of an
  // earlier input comes from the result cache).
  std::unique_ptr<optimizer::TavOpt> client() {
    optimizer::TavOptOptions o;
    o.files_dir = dir_.path();
    o.public_pv_url = server_.base_url();
    o.post_timeout_s = 5.0;
    o.get_timeout_s = 5.0;
    auto c = std::make_unique<optimizer::TavOpt>(server_.base_url(), "opti-user", "s3cret", 900, &ems_,
                                                 false, "", o);
    c->dump_opti_data = false;
    c->set_forecast_start(PLAN_START);
    return c;
  }

  const testing::ScratchDir& dir() const { return dir_; }

 private:
  testing::ScratchDir dir_{"tavrik-fuzz"};
  PlanningEms ems_;
  std::mutex mutex_;
  std::string answer_;
  fakes::FakeHttpServer server_;
};

// A PV configuration record as nymea sends it.
inline json pv_config(double kw_peak) {
  return {{"pvThingId", "a0000000-0000-4000-a000-000000000002"},
          {"latitude", 48.14},
          {"longitude", 11.58},
          {"roofPitch", 30.0},
          {"alignment", 180.0},
          {"kwPeak", kw_peak},
          {"controllableLocalSystem", true}};
}

// A nymea client whose reply to a method is a text, read as the websocket
// client reads a message: with the method's reply filter, by the same reply
// reader. A method without a text of its own gets `other`: at first a
// success whose params hold the full household's energy configuration (every
// key the configuration handler asks for).
class TextNymeaClient : public JsonRpcNymeaClient {
 public:
  TextNymeaClient() {
    std::ifstream in(sim::households_dir() + "/household_full.json");
    const json household = json::parse(in);
    other = json{{"id", 1}, {"status", "success"}, {"params", household.at("energy")}}.dump();
  }

  std::map<std::string, std::string, std::less<>> replies;
  std::string other;

 protected:
  json transact(const json& request, const ReplyFilter& keep) override {
    const std::string& method = request["method"].get_ref<const std::string&>();
    const auto it = replies.find(method);
    json message = keep.parse(it != replies.end() ? it->second : other);
    if (!message.is_object()) throw NymeaProtocolError("message is no object");
    return message;
  }
};

// The Wallbox of the full household on the in-process fake nymea, its car,
// and a charge-point controller over them.
struct ChargePointHome {
  static constexpr const char* CHARGER = "a0000000-0000-4000-a000-000000000009";
  static constexpr const char* CAR = "a0000000-0000-4000-a000-000000000010";

  ChargePointHome()
      : fake(fakes::FakeNymea::from_household_file(sim::households_dir() + "/household_full.json")),
        client(fake) {
    fixed_time();
    client.handshake();
    dm = std::make_unique<DeviceManager>(client);
    auto& cp = dm->add<devices::ChargePoint>(CHARGER);
    auto& car = dm->add<devices::Car>(CAR);
    dm->update_devices();
    cp.assigned_car = &car;
    controller = std::make_unique<controllers::CPController>(cp, ChargingConfiguration{});
  }

  fakes::FakeNymea fake;
  fakes::InProcessNymeaClient client;
  std::unique_ptr<DeviceManager> dm;
  std::unique_ptr<controllers::CPController> controller;
};

}  // namespace tavrik::fuzz
