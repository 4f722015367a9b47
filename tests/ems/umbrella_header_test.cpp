// The umbrella header: the main names in `namespace tavrik`, the modules under
// their own names, and nothing set up by including it.
#include "tavrik/tavrik.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "tavrik/tavrik.hpp"  // twice: no further effect

namespace {

TEST(UmbrellaHeader, ExposesTheMainNamesInTheRootNamespace) {
  static_assert(std::is_class_v<tavrik::EMS>);
  static_assert(std::is_base_of_v<tavrik::Error, tavrik::ThingNotFoundError>);
  static_assert(std::is_same_v<tavrik::TavOpt, tavrik::optimizer::TavOpt>);
  static_assert(std::is_same_v<tavrik::PVOptConf, tavrik::optimizer::PVOptConf>);
  static_assert(std::is_same_v<tavrik::helpers::MeanAggregator, tavrik::MeanAggregator>);
  static_assert(std::is_class_v<tavrik::DeviceManager>);
  static_assert(std::is_class_v<tavrik::Schedule>);
  static_assert(std::is_class_v<tavrik::ChargingSessionConfigHandler>);
  static_assert(std::is_class_v<tavrik::devices::ChargePoint>);
  static_assert(std::is_class_v<tavrik::controllers::SGReadyHPController>);
  static_assert(std::is_class_v<tavrik::logging_helpers::SafeColoredFormatter>);

  // The same operation under the root and under its module.
  using RoundTime = tavrik::DateTime (*)(const std::optional<tavrik::DateTime>&, double,
                                         std::string_view);
  EXPECT_EQ(static_cast<RoundTime>(&tavrik::round_time),
            static_cast<RoundTime>(&tavrik::helpers::round_time));
  // Equal addresses show `all_signals` is one object under two names. Its size pins the number of
  // signals at 16, so adding or removing a signal must update this test.
  EXPECT_EQ(&tavrik::all_signals, &tavrik::signals::all_signals);
  EXPECT_EQ(tavrik::all_signals.size(), 16u);
  EXPECT_EQ(&tavrik::ems_initialized, &tavrik::signals::ems_initialized);
}

// Only looks at loggers after the header is included. A handler on the root or the "tavrik" logger
// would mean that including the header set up logging.
TEST(UmbrellaHeader, IncludingItSetsUpNoLogging) {
  EXPECT_TRUE(tavrik::logging::root_logger().handlers().empty());
  EXPECT_TRUE(tavrik::logging::get_logger("tavrik").handlers().empty());
  const auto formatter = tavrik::logging::make_colored_formatter("%(message)s");
  ASSERT_NE(formatter, nullptr);
  // The colored formatter factory must give a ColoredFormatter that is not a SafeColoredFormatter,
  // though both names are public.
  EXPECT_NE(dynamic_cast<const tavrik::logging::ColoredFormatter*>(formatter.get()), nullptr);
  EXPECT_EQ(dynamic_cast<const tavrik::logging_helpers::SafeColoredFormatter*>(formatter.get()),
            nullptr)
      << "the coloured output keeps its own formatter type";
}

}  // namespace
