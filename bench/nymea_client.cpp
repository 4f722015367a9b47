// The websocket nymea client per call: one Integrations.GetStateValues round
// trip for a thing with 20 states against the fake nymea server on loopback.
//
// "Time" is the wall-clock round trip (client, loopback and the fake server's
// thread); "CPU" is the CPU time of the calling thread only, i.e. the client's
// own work per call: building and sending the request, its socket system
// calls, reading, checking and decoding the reply, and freeing the decoded
// value. The fake server's work runs on its own thread and is not counted.
// The bare case is the baseline: a plain Boost.Beast websocket that sends the
// same request text and reads the reply without parsing it, against the same
// server; the client should spend at most 1.5 times its CPU per call. The
// decode-only case runs the same call on a canned reply message without any
// socket, which is the client's JSON work alone; the parse-only case is the
// reply parse in it.
//
// CPU times on a shared machine are noisy; instruction counts are not. The
// "/iterations:N" runs make exactly N calls, each through `counted_call`, so
// bench/count_instructions.sh can count the calling thread's instructions per
// call under callgrind (user space only: system calls count as the
// instructions that enter them).
#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "sim/fake_nymea.hpp"
#include "sim/fake_nymea_server.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/nymea/ws_nymea_client.hpp"

namespace {

using tavrik::json;

constexpr int STATES = 20;
const std::string CLASS_ID = "b0000000-0000-4000-a000-0000000000c1";
const std::string THING_ID = "b0000000-0000-4000-a000-0000000000d1";

std::string state_type_id(int i) { return fmt::format("b0000000-0000-4000-a000-0000000001{:02d}", i); }

tavrik::fakes::FakeNymea make_model() {
  json state_types = json::array();
  json states = json::object();
  for (int i = 0; i < STATES; ++i) {
    const std::string name = fmt::format("state{}", i);
    const char* type = i % 4 == 0 ? "bool" : i % 4 == 1 ? "int" : i % 4 == 2 ? "double" : "QString";
    state_types.push_back({{"id", state_type_id(i)}, {"name", name}, {"type", type},
                           {"writable", i % 5 == 0}});
    if (i % 4 == 2) states[name] = 1234.5 + i;
  }
  tavrik::fakes::FakeNymea model;
  model.add_thing_class({{"id", CLASS_ID},
                         {"name", "benchThing"},
                         {"interfaces", {"smartmeter"}},
                         {"stateTypes", state_types}});
  model.add_thing({{"id", THING_ID}, {"name", "Bench"}, {"thingClassId", CLASS_ID},
                   {"states", states}});
  return model;
}

struct Loopback {
  tavrik::fakes::FakeNymea model = make_model();
  tavrik::fakes::FakeNymeaServer server{model};
  tavrik::WsNymeaClient client{"ws://127.0.0.1", server.port()};
  Loopback() { client.handshake(); }
};

Loopback& loopback() {
  static Loopback l;
  return l;
}

// One measured call; callgrind collects inside this function only.
template <class F>
[[gnu::noinline]] void counted_call(F& f) {
  f();
}

// Calls counted under callgrind per benchmark.
constexpr int COUNTED_CALLS = 2000;

void BM_GetStateVals_Loopback(benchmark::State& state) {
  auto& l = loopback();
  std::size_t bytes = tavrik::to_json(l.client.get_state_vals(THING_ID)).dump().size();
  auto call = [&] {
    tavrik::RawStateVals values = l.client.get_state_vals(THING_ID);
    benchmark::DoNotOptimize(values);
  };
  for (auto _ : state) counted_call(call);
  state.counters["values_bytes"] = double(bytes);
}
BENCHMARK(BM_GetStateVals_Loopback)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetStateVals_Loopback)->Unit(benchmark::kMicrosecond)->Iterations(COUNTED_CALLS);

// The baseline: the same round trip on a bare synchronous Beast websocket,
// with the request text the client sends and the reply read but not parsed.
void BM_GetStateVals_BareBeast(benchmark::State& state) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  auto& l = loopback();
  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect(
      net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), std::uint16_t(l.server.port())));
  ws.next_layer().set_option(net::ip::tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  boost::beast::flat_buffer buffer;
  std::int64_t id = 1;
  auto round_trip = [&](const std::string& method, const json& params) {
    json request = {{"id", id++}, {"method", method}, {"params", params}};
    ws.write(net::buffer(request.dump()));
    buffer.clear();
    ws.read(buffer);
    return buffer.size();
  };
  round_trip("JSONRPC.Hello", {{"locale", "en_US"}});
  // The request text is built once: the client's own request building is
  // part of what it is measured for.
  const std::string text =
      json{{"id", 1}, {"method", "Integrations.GetStateValues"}, {"params", {{"thingId", THING_ID}}}}
          .dump();
  std::size_t bytes = 0;
  auto call = [&] {
    ws.write(net::buffer(text));
    buffer.clear();
    ws.read(buffer);
    bytes = buffer.size();
    benchmark::DoNotOptimize(bytes);
  };
  call();  // warm: the first call of a benchmark resolves its library symbols
  for (auto _ : state) counted_call(call);
  state.counters["reply_bytes"] = double(bytes);
  boost::system::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
}
BENCHMARK(BM_GetStateVals_BareBeast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetStateVals_BareBeast)->Unit(benchmark::kMicrosecond)->Iterations(COUNTED_CALLS);

// The same call answered from a canned reply text: request building, reply
// parsing and decoding, no socket.
class CannedClient : public tavrik::JsonRpcNymeaClient {
 public:
  explicit CannedClient(std::string reply_params) : params_(std::move(reply_params)) {}

 protected:
  json transact(const json& request, const tavrik::ReplyFilter& keep) override {
    text_ = request.dump();  // what the websocket front-end sends
    const std::string reply = R"({"id": )" + request["id"].dump() +
                              R"(, "status": "success", "params": )" + params_ + "}";
    return keep.parse(reply);
  }

 private:
  std::string params_;
  std::string text_;
};

void BM_GetStateVals_DecodeOnly(benchmark::State& state) {
  auto& l = loopback();
  const json params = {{"values", tavrik::to_json(l.client.get_state_vals(THING_ID))},
                       {"thingError", "ThingErrorNoError"}};
  CannedClient client(params.dump());
  for (auto _ : state) {
    tavrik::RawStateVals values = client.get_state_vals(THING_ID);
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_GetStateVals_DecodeOnly)->Unit(benchmark::kMicrosecond);

// The text of a GetStateValues reply as the fake sends it for the thing.
std::string state_values_reply_text() {
  auto& l = loopback();
  const json reply = {{"id", 7},
                      {"status", "success"},
                      {"params",
                       {{"values", tavrik::to_json(l.client.get_state_vals(THING_ID))},
                        {"thingError", "ThingErrorNoError"}}}};
  return reply.dump();
}

// Reading the reply message alone with the client's reader, for comparison
// with the decode-only case (the rest of that case is request building and
// freeing the decoded reply); the full nlohmann parse of the same text beside it.
void BM_GetStateVals_ParseOnly(benchmark::State& state) {
  const std::string text = state_values_reply_text();
  const tavrik::ReplyFilter keep_all;
  for (auto _ : state) {
    json parsed = keep_all.parse(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_GetStateVals_ParseOnly)->Unit(benchmark::kMicrosecond);

void BM_GetStateVals_ParseOnlyNlohmann(benchmark::State& state) {
  const std::string text = state_values_reply_text();
  for (auto _ : state) {
    json parsed = tavrik::parse_json(text, "nymea message");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_GetStateVals_ParseOnlyNlohmann)->Unit(benchmark::kMicrosecond);

}  // namespace
