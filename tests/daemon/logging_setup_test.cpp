// The log handler of the daemon: level before whitelist, plain and coloured
// lines, the logger-name filter, the list of logger names, and the debug dump
// of the configuration handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/daemon/logging_setup.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"

using namespace tavrik;
using namespace tavrik::logging;

namespace {

// Splits text at newlines; a final newline adds no empty entry, so two log lines give a size of 2.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Whitelist, PassesTheNamedLoggersAndThoseBelowThem) {
  struct Case {
    std::vector<std::string> names;
    const char* logger;
    bool passes;
  } cases[] = {
      {{"tavrik.ems"}, "tavrik.ems", true},
      {{"tavrik.ems"}, "tavrik.ems.planning", true},
      {{"tavrik.ems"}, "tavrik.emsx", false},
      {{"tavrik.ems"}, "tavrik", false},
      {{"tavrik.ems"}, "tavrik.schedule", false},
      {{"tavrik.ems", "tavrik.devices"}, "tavrik.devices.base_device.Battery", true},
      {{"tavrik.ems", "tavrik.devices"}, "tavrik.ems", true},
      {{"tavrik.ems", "tavrik.devices"}, "tavrik.device_manager", false},
      {{"tavrik.ems", ""}, "tavrik.schedule", true},
      {{"tavrik.ems."}, "tavrik.ems", false},
      {{}, "tavrik", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logger);
    // A record with only its name set is enough for these cases.
    LogRecord record;
    record.name = c.logger;
    EXPECT_EQ(Whitelist(c.names).filter(record), c.passes);
  }
}

TEST(PrepareLogger, PlainLinesLevelFirstThenWhitelistAndUndoneAtTheEnd) {
  DaemonOptions args;
  args.loglevel = INFO;
  args.log_filters = {"tavrik.ems"};
  ::testing::internal::CaptureStderr();
  {
    // The setup installs the handler for its lifetime. When this block ends, the handler is
    // removed and the root level goes back to NOTSET, as the last two checks show.
    const LoggerSetup setup = prepare_logger(args, false);
    EXPECT_NE(dynamic_cast<const logging_helpers::SafeFormatter*>(setup.handler().formatter()),
              nullptr);
    // DEBUG is below INFO, so this line is dropped whatever the whitelist says.
    get_logger("tavrik.ems").debug("below the level");
    get_logger("tavrik.ems").info("shown");
    // A WARNING with code 15 shows WTAVRIK0015 where an uncoded line shows the dash; the
    // sub-logger passes the whitelist.
    get_logger("tavrik.ems.sub").warning(Code(15), "with code {}", 15);
    // tavrik.emsx shares only a text prefix, so the whitelist drops it.
    get_logger("tavrik.emsx").warning("other module");
    // The root logger is not below tavrik.ems, so even an ERROR from it is filtered out.
    daemon_log().error(Code(3), "the root");
    EXPECT_EQ(daemon_log().level(), INFO);
  }
  // Sent after the setup is gone, so it must not appear in the captured text.
  get_logger("tavrik.ems").error("after the set-up");
  // Exactly the two lines that passed both the level and the whitelist, in plain form with no time
  // stamp.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tavrik.ems INFO - shown\n"
            "tavrik.ems.sub WARNING WTAVRIK0015 with code 15\n");
  EXPECT_TRUE(daemon_log().handlers().empty());
  EXPECT_EQ(daemon_log().level(), NOTSET);
}

TEST(PrepareLogger, ColourTerminalLinesStartWithTheTimeStamp) {
  ManualClock clock(1781000000.5);  // 2026-06-09 12:13:20.5 in Berlin (CEST)
  // Pins the clock the formatter reads, so the time stamp below is fixed.
  ScopedClock scoped(clock);
  DaemonOptions args;
  // DEBUG and no filters let both lines through.
  args.loglevel = DEBUG;
  ::testing::internal::CaptureStderr();
  {
    // true selects the coloured formatter, whose lines also start with a time stamp.
    const LoggerSetup setup = prepare_logger(args, true);
    EXPECT_NE(
        dynamic_cast<const logging_helpers::SafeColoredFormatter*>(setup.handler().formatter()),
        nullptr);
    daemon_log().info("hello");
    get_logger("tavrik.ems").warning(Code(15), "careful");
  }
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  // The INFO line carries no escape codes. The clock's .5 seconds appear as ",500" milliseconds
  // after a comma.
  EXPECT_EQ(lines[0], "2026-06-09 12:13:20,500,tavrik INFO - hello");
  // Coloured by level: escape codes around the same layout.
  EXPECT_TRUE(lines[1].starts_with("\033[")) << lines[1];
  // Only the layout inside the escape codes is checked, not the codes themselves.
  EXPECT_NE(lines[1].find("2026-06-09 12:13:20,500,tavrik.ems WARNING WTAVRIK0015 careful"),
            std::string::npos);
}

TEST(LogFilters, ListsTavrikLoggersInTheOrderTheyBecameKnown) {
  // Registers the module loggers, so they are known before the probes below.
  make_module_loggers();
  get_logger("tavrik.probe_a.b.c");
  // Listed because names are picked by a plain text prefix, not at a dot.
  get_logger("tavrikx");  // a plain prefix test: listed too
  // Outside the prefix, so it must be missing from the list.
  get_logger("other.probe");
  std::ostringstream out;
  print_log_filters(out);
  const auto names = lines_of(out.str());
  // Index of a name, or names.size() when it is absent; the checks below use that value as the
  // sign of missing.
  auto pos = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  for (const auto& n : names) EXPECT_TRUE(n.starts_with("tavrik")) << n;
  // A set of the same names being as large shows that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  for (std::string_view n : MODULE_LOGGERS) EXPECT_LT(pos(std::string(n)), names.size()) << n;
  EXPECT_LT(pos("tavrik"), names.size());
  EXPECT_LT(pos("tavrikx"), names.size());
  EXPECT_EQ(pos("other.probe"), names.size());
  // A new name comes before the ancestors it brought in, nearest first.
  EXPECT_LT(pos("tavrik.probe_a.b.c"), pos("tavrik.probe_a.b"));
  // Getting tavrik.probe_a.b.c made its parents known too, and the list puts the child before the
  // parents it brought in.
  EXPECT_LT(pos("tavrik.probe_a.b"), pos("tavrik.probe_a"));
  // The output ends with a newline after the last name.
  EXPECT_TRUE(out.str().ends_with("\n"));
}

TEST(LogFilters, EveryModuleLoggerOfTheSourcesIsListed) {
  // Module loggers are made where first used; the list made at start has to
  // know them. Object loggers end in a class name (upper case) and are not
  // module loggers.
  const std::string call = "get_logger(\"";
  // The names the start-up list knows, kept in a set for lookups.
  const std::set<std::string_view> listed(MODULE_LOGGERS.begin(), MODULE_LOGGERS.end());
  int found = 0;
  // Walks every file under src/tavrik in the source tree, so a new get_logger call there is caught
  // with no change here.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(tavrik::sim::source_dir() + "/src/tavrik")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Starting the next search one past the last hit finds each call exactly once.
    for (auto at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
      const auto begin = at + call.size();
      // The name runs from after the opening quote to the next quote.
      const std::string name = text.substr(begin, text.find('"', begin) - begin);
      // The part after the last dot. With no dot, rfind gives npos and npos + 1 wraps to 0, so the
      // whole name is taken.
      const auto last = name.substr(name.rfind('.') + 1);
      // Skips names outside tavrik. and object loggers, whose last part starts with a capital.
      if (!name.starts_with("tavrik.") || std::isupper(static_cast<unsigned char>(last[0])))
        continue;
      ++found;
      EXPECT_TRUE(listed.count(name)) << name << " in " << entry.path();
    }
  }
  // Keeps a scan that found nothing, such as one under a wrong source path, from passing
  // unnoticed.
  EXPECT_GT(found, 5);
}

TEST(PrintBrenvoltConfig, OneDebugLinePerAttributeInNameOrder) {
  ManualClock clock(1781000000.0);
  ScopedClock scoped(clock);
  // A fake server loaded from a household file supplies the configuration the handler prints.
  auto fake = fakes::FakeNymea::from_household_file(tavrik::sim::households_dir() +
                                                    "/household_full.json");
  fakes::InProcessNymeaClient client(fake);
  client.handshake();
  BrenvoltEnergyConfigHandler handler(client);
  // Captures what the tavrik logger sends at DEBUG and above while the test runs.
  ScopedCapture cap("tavrik", DEBUG);
  print_brenvolt_config(handler);
  std::vector<std::string> names;
  for (const auto& e : cap->entries()) {
    EXPECT_EQ(e.record.name, "tavrik");
    EXPECT_EQ(e.record.levelno, DEBUG);
    EXPECT_FALSE(e.record.code);
    // The attribute name is the text before the first ": ".
    names.push_back(e.record.message.substr(0, e.record.message.find(": ")));
  }
  // More than 30 lines, one per attribute, and all sorted by name.
  ASSERT_GT(names.size(), 30u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "_battery_configs");  // '_' sorts before the lower-case letters
  const auto messages = cap->messages();
  // Returns the line of an attribute, or an empty string when none matches, which then fails the
  // comparison.
  auto line_of = [&](const std::string& name) {
    for (const auto& m : messages)
      if (m.starts_with(name + ": ")) return m;
    return std::string();
  };
  EXPECT_EQ(line_of("use_cases"), "use_cases: " + repr(handler.use_cases));
  EXPECT_EQ(line_of("root_meter_id"), "root_meter_id: " + repr(handler.root_meter_id));
  EXPECT_EQ(line_of("battery_config"), "battery_config: " + handler.battery_config().repr());
  // This household has no current car, printed as None.
  EXPECT_EQ(line_of("current_car"), "current_car: None");
  EXPECT_TRUE(line_of("heating_configs").starts_with("heating_configs: {'")) << line_of("heating_configs");
}

}  // namespace
