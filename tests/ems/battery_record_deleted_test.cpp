// A battery configuration the user deletes in nymea stays deleted: the run
// ends (the configured device set changed) and the battery controller's
// cleanup, which clears the avoid-zero-feed-in flag, writes nothing back.
// Over a real websocket to the fake nymea.
#include "ems_test_support.hpp"
#include "sim/fake_nymea_server.hpp"

namespace tavrik::ems_test {
namespace {

const std::string SET_BATTERY{nymea_methods::energy_op("set_battery_config").method};

TEST(BatteryRecordDeleted, TheEndOfTheRunDoesNotWriteItBack) {
  json household = full_household();
  household["energy"]["batteryConfigurations"][0]["avoidZeroFeedInActive"] = true;
  EmsEnv env(household);
  fakes::FakeNymeaServer server(env.fake);
  RunnerEnv runner_env;  // the websocket client
  runner_env.ems_options = env.options;
  env.args.host = "ws://127.0.0.1";
  env.args.port = server.port();
  std::unique_ptr<EMS> ems = set_up_ems(env.args, runner_env);
  ASSERT_TRUE(ems->cycle());

  env.fake.set_energy_record("batteryConfigurations", json::array());
  env.fake.clear_logs();
  logging::ScopedCapture cap("tavrik", logging::INFO);
  EXPECT_FALSE(ems->cycle());  // the battery left the configured devices
  ems->cleanup();
  ems.reset();

  EXPECT_EQ(env.fake.energy_record("batteryConfigurations"), json::array());
  EXPECT_TRUE(env.writes(SET_BATTERY).empty());
  EXPECT_GE(count_message(*cap,
                          "No battery configuration in nymea; \"avoidZeroFeedInActive\" is not "
                          "written."),
            1u);
}

}  // namespace
}  // namespace tavrik::ems_test
