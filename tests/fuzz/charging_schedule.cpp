// The chargingSchedule text of the charging configuration: the input as the
// weekly window of the charge-point controller, read in SCHEDULED mode on
// every control cycle (Saturday 10:07 here).
#include "fuzz_support.hpp"

using namespace tavrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ChargePointHome home;
  home.controller->charging_config = ChargingConfiguration::from_json(
      {{"optimizationMode", 2000}, {"chargingSchedule", std::string(fuzz::text_of(data, size))}});
  home.controller->_is_in_schedule_window();
  home.controller->_handle_scheduled_mode_vals();
  return 0;
}
