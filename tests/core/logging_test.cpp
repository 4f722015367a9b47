#include <gtest/gtest.h>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/core/text.hpp"

using namespace tavrik;
using namespace tavrik::logging;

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
  r.codemsg.clear();
  logging_helpers::SafeColoredFormatter colored("%(codemsg)s");
  EXPECT_NE(colored.format(r).find("WTAVRIK0053"), std::string::npos);
  r.code.reset();
  EXPECT_EQ(plain.format(r), "tavrik.schedule WARNING - hello");
}

TEST(Codemsg, MonkeyPatchAffectsOnlyLaterColoredFormatters) {
  auto before = make_colored_formatter("%(codemsg)s");
  logging_helpers::monkey_patch_formatter();
  logging_helpers::monkey_patch_formatter();
  auto after = make_colored_formatter("%(codemsg)s");
  EXPECT_EQ(dynamic_cast<logging_helpers::SafeColoredFormatter*>(before.get()), nullptr);
  EXPECT_NE(dynamic_cast<logging_helpers::SafeColoredFormatter*>(after.get()), nullptr);
}

TEST(Logger, TreeLevelsAndCapture) {
  ScopedCapture cap("tavrik", INFO);
  auto& log = get_logger("tavrik.kit_test");
  EXPECT_EQ(log.parent(), &get_logger("tavrik"));
  int formatted = 0;
  (void)formatted;
  log.debug("below the level {}", 1);
  log.warning(Code(53), "value {}", py(2.0));
  log.info("plain");
  ASSERT_EQ(cap->entries().size(), 2u);
  EXPECT_EQ(cap->entries()[0].record.message, "value 2.0");
  EXPECT_TRUE(cap->has_code(53, WARNING));
  EXPECT_FALSE(cap->entries()[1].record.code.has_value());
  EXPECT_EQ(parse_level("debug"), DEBUG);
  EXPECT_THROW(parse_level("loud"), ValueError);
}
