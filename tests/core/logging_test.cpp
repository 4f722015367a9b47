/*
 * Checks the core logging helpers: how a record's level and optional code become a short code
 * text, how the safe formatters place that text in a line, and how the formatter patch changes
 * which colored formatter is made. It also covers how loggers, a capture scope and the condition
 * log decide which records reach the log. Each test reads captured records or formatted strings
 * rather than any output stream.
 */
#include <gtest/gtest.h>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/core/text.hpp"

using namespace tavrik;
using namespace tavrik::logging;

// In these cases only WARNING and ERROR get their own letter; CRITICAL, INFO, DEBUG and the bare
// level 25 all show I. The code is zero-padded to four digits, a longer code such as 12345 keeps
// every digit, and a missing code renders as a single dash.
TEST(Codemsg, RendersLevelLetterAndPaddedCode) {
  struct Case {
    int level;
    std::optional<long long> code;
    const char* want;
  } cases[] = {
      {WARNING, 53, "WTAVRIK0053"}, {ERROR, 12345, "ETAVRIK12345"}, {CRITICAL, 7, "ITAVRIK0007"},
      {ERROR, 0, "ETAVRIK0000"},    {INFO, 6, "ITAVRIK0006"},       {DEBUG, 112, "ITAVRIK0112"},
      {ERROR, std::nullopt, "-"},   {25, 1, "ITAVRIK0001"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging_helpers::render_codemsg(c.level, c.code), c.want);
}

TEST(Codemsg, SafeFormattersAgreeAndFormatRecordsWithoutCode) {
  LogRecord r;
  r.name = "tavrik.schedule";
  r.levelno = WARNING;
  r.levelname = "WARNING";
  r.message = "hello";
  r.code = 53;
  logging_helpers::SafeFormatter plain(logging_helpers::PLAIN_LINE_FORMAT);
  EXPECT_EQ(plain.format(r), "tavrik.schedule WARNING WTAVRIK0053 hello");
  // Clearing codemsg makes the colored formatter's output depend on level and code alone, not on
  // text the earlier format may have left on the record.
  r.codemsg.clear();
  logging_helpers::SafeColoredFormatter colored("%(codemsg)s");
  EXPECT_NE(colored.format(r).find("WTAVRIK0053"), std::string::npos);
  // With the code reset, the plain line shows a dash where the code text stood, as render_codemsg
  // gives for nullopt.
  r.code.reset();
  EXPECT_EQ(plain.format(r), "tavrik.schedule WARNING - hello");
}

TEST(Codemsg, MonkeyPatchAffectsOnlyLaterColoredFormatters) {
  auto before = make_colored_formatter("%(codemsg)s");
  logging_helpers::monkey_patch_formatter();
  logging_helpers::monkey_patch_formatter();
  auto after = make_colored_formatter("%(codemsg)s");
  // A formatter made before the patch keeps its own class, while one made after it, even when the
  // patch ran twice, is a SafeColoredFormatter.
  EXPECT_EQ(dynamic_cast<logging_helpers::SafeColoredFormatter*>(before.get()), nullptr);
  EXPECT_NE(dynamic_cast<logging_helpers::SafeColoredFormatter*>(after.get()), nullptr);
}

TEST(Logger, TreeLevelsAndCapture) {
  // The capture keeps only records at INFO or above from the tavrik tree, so the debug call is
  // dropped and exactly two entries remain: the coded warning, then the plain info line.
  ScopedCapture cap("tavrik", INFO);
  auto& log = get_logger("tavrik.kit_test");
  EXPECT_EQ(log.parent(), &get_logger("tavrik"));
  int formatted = 0;
  (void)formatted;
  log.debug("below the level {}", 1);
  // py(2.0) formats the float as 2.0, not 2.
  log.warning(Code(53), "value {}", py(2.0));
  log.info("plain");
  ASSERT_EQ(cap->entries().size(), 2u);
  EXPECT_EQ(cap->entries()[0].record.message, "value 2.0");
  EXPECT_TRUE(cap->has_code(53, WARNING));
  EXPECT_FALSE(cap->entries()[1].record.code.has_value());
  EXPECT_EQ(parse_level("debug"), DEBUG);
  EXPECT_THROW(parse_level("loud"), ValueError);
}

// A condition found every cycle: its level when it starts or changes, debug
// while it holds unchanged, one info line when it ends; then it starts over.
TEST(ConditionLog, StartChangeRepeatsAndEnd) {
  ScopedCapture cap("tavrik", DEBUG);
  auto& log = get_logger("tavrik.kit_test");
  logging_helpers::ConditionLog condition;
  const auto below = [&](double amps, int minimum) {
    condition.warning(log, Code(46), fmt::format("{}", minimum),
                      "{} A is too small. Using minimum value {}", py(amps), minimum);
  };
  // The amps alternate between 3.5 and 0.0 while the key, the minimum text, stays 6: the first
  // call warns with 3.5 and the other 599 go to debug, even though their messages differ from the
  // first.
  for (int cycle = 0; cycle < 600; ++cycle) below(cycle % 2 ? 0.0 : 3.5, 6);
  EXPECT_TRUE(condition.holds());
  below(0.0, 8);                // another minimum: a change
  condition.clear(log);         // gone
  condition.clear(log);         // nothing more to say
  below(0.0, 8);                // back: a start again
  condition.error(log, Code(8), "x", "an error {}", 1);  // another key at its own level
  // forget drops the held condition without an info line, which is why there is only one info line
  // and the next call warns as a start.
  condition.forget();
  below(0.0, 8);

  std::vector<std::string> warnings, infos, errors;
  std::size_t debug = 0;
  for (const auto& e : cap->entries()) {
    if (e.record.levelno == WARNING) warnings.push_back(e.record.message);
    if (e.record.levelno == INFO) infos.push_back(e.record.message);
    if (e.record.levelno == ERROR) errors.push_back(e.record.message);
    if (e.record.levelno == DEBUG) {
      ++debug;
      EXPECT_FALSE(e.record.code);  // repeats carry no code
    }
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"3.5 A is too small. Using minimum value 6",
                                                "0.0 A is too small. Using minimum value 8",
                                                "0.0 A is too small. Using minimum value 8",
                                                "0.0 A is too small. Using minimum value 8"}));
  // All 599 debug lines come from the loop; every later call either warns, errors or ends the
  // condition.
  EXPECT_EQ(debug, 599u);
  EXPECT_EQ(infos, (std::vector<std::string>{
                       "No longer the case: 0.0 A is too small. Using minimum value 8"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"an error 1"}));
  // Each of the four warnings carries code 46, while the debug repeats carry none.
  EXPECT_EQ(cap->count_code(46), 4u);
}
