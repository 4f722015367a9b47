// The state handler and the battery handler over a real websocket connection
// to the fake nymea server.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim/fake_nymea.hpp"
#include "sim/fake_nymea_server.hpp"
#include "tavrik/nymea/battery_config_handler.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/nymea/tavrik_state.hpp"
#include "tavrik/nymea/ws_nymea_client.hpp"

using namespace tavrik;
using namespace tavrik::fakes;

// The batch guard below gives one tavrikState record holding both changes, with a millisecond
// timestamp, and the battery flag write puts back the stored configuration with only chargeOnce
// changed.
TEST(StateHandlersOverWebsocket, StateAndBatteryFlagsReachNymea) {
  FakeNymea fake;
  const json battery = {{"batteryThingId", "bat-1"},
                        {"chargeOnce", true},
                        {"vendorExtension", {{"cells", 16}}}};
  fake.set_energy_record("batteryConfigurations", json::array({battery}));
  FakeNymeaServer server(fake);
  WsNymeaClient client("ws://127.0.0.1", server.port());
  client.handshake();

  TavrikStateHandler handler(client);
  const double before = active_clock().now();
  {
    // While the guard lives the two setters do not write; the single write happens when the block
    // ends.
    auto batch = handler.state.batch_changes();
    handler.state.set_operating_state(OperatingState::RUNNING);
    handler.state.set_runtime_exceeded_things({"sw-1"});
  }
  const auto stored = fake.energy_record("tavrikState");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["currentState"],
            R"({"forecast": null, "operating_state": 1, "runtime_exceeded_things": ["sw-1"], )"
            R"("switch_down_blocked_things": []})");
  const auto ms = (*stored)["timestamp"].get<std::int64_t>();
  EXPECT_GE(ms, static_cast<std::int64_t>(before * 1000.0));
  // The timestamp must lie between the clock readings taken before and after the batch, each times
  // 1000 and truncated.
  EXPECT_LE(ms, static_cast<std::int64_t>(active_clock().now() * 1000.0));

  BatteryConfigHandler flags(client);
  flags.set_charge_once(false);
  json expected = battery;
  expected["chargeOnce"] = false;
  // The whole record list is written back, so the unknown member survives next to the new flag.
  EXPECT_EQ(fake.energy_record("batteryConfigurations"), json::array({expected}));
}
