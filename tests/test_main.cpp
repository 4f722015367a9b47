// Test entry point: every test runs in the Europe/Berlin time zone, so local
// time and daylight-saving changes are the same on every machine.
#include <gtest/gtest.h>

#include "tavrik/core/clock.hpp"

int main(int argc, char** argv) {
  tavrik::set_time_zone("Europe/Berlin");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
