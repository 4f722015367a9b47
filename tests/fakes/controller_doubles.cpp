/*
 * Out-of-line members of the controller doubles. Each fault-state handler counts the call, puts
 * the kind's safe value into the double's own field and logs that kind's error code. The battery
 * members record their argument before answering from the scripted fields.
 */
#include "fakes/controller_doubles.hpp"

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"

namespace tavrik::fakes {

// --- battery --------------------------------------------------------------------------------

bool BatteryControllerDouble::prio_soc_reached(int index_soc_threshold) {
  // The index is recorded before the bounds check, so a test still sees an index whose call then
  // fails with IndexError.
  prio_soc_indices.push_back(index_soc_threshold);
  // Negative indices are rejected as well instead of counting from the end; with the default
  // prio_soc of one entry, only index 0 answers (false).
  if (index_soc_threshold < 0 || static_cast<std::size_t>(index_soc_threshold) >= prio_soc.size()) {
    throw IndexError(fmt::format("list index out of range: {}", index_soc_threshold));
  }
  return prio_soc[static_cast<std::size_t>(index_soc_threshold)];
}

double BatteryControllerDouble::preserve_battery_control_margin(double control_output_power_delta) {
  margin_requests.push_back(control_output_power_delta);
  // With margin_reserve 200, a delta of 1000 answers 800; the default reserve of 0 hands the delta
  // back unchanged.
  return control_output_power_delta - margin_reserve;
}

double BatteryControllerDouble::battery_power_rate_limit() const {
  // The hook runs before rate_limit is read, so a throwing hook makes this accessor fail without
  // returning a value.
  touch("battery_power_rate_limit");
  return rate_limit;
}

void BatteryControllerDouble::set_device_pv_surplus_fault_state() {
  ++fault_state_calls;
  power_device_surplus = 0.0;
  log().error(logging::Code(96),
              "NTP is not connected. Setting battery pv power to 0 W to avoid overloading the grid.");
}

// --- switch ---------------------------------------------------------------------------------

void SwitchControllerDouble::set_device_pv_surplus_fault_state() {
  ++fault_state_calls;
  surplus_desired_switch = false;
  log().error(logging::Code(101),
              "NTP is not connected. Setting switch to off to avoid overloading the grid.");
}

// --- charge point ---------------------------------------------------------------------------

void CPControllerDouble::set_device_pv_surplus_fault_state() {
  ++fault_state_calls;
  power_device_surplus = 0.0;
  log().error(logging::Code(97),
              "NTP is not connected. Setting charge point pv surplus power to 0 W to avoid "
              "overloading the grid.");
}

// --- heat pumps -----------------------------------------------------------------------------

double SGReadyHPControllerDouble::current_power() const {
  touch("current_power");
  // The scripted value wins when present; otherwise the device's currentPower state is read, as in
  // the controllable doubles.
  return current_power_w ? *current_power_w : controllers::current_power_state(device());
}

void SGReadyHPControllerDouble::set_device_pv_surplus_fault_state() {
  ++fault_state_calls;
  desired_pv_sg_ready_level = devices::SGReady::Standard;
  log().error(logging::Code(99),
              "NTP is not connected. Setting heat pump SG-Ready levels to default to avoid "
              "overloading the grid.");
}

double PVSurplusHPControllerDouble::current_power() const {
  touch("current_power");
  return current_power_w ? *current_power_w : controllers::current_power_state(device());
}

void PVSurplusHPControllerDouble::set_device_pv_surplus_fault_state() {
  ++fault_state_calls;
  // After any fault state the optional holds -500, even if it was empty before.
  pv_surplus = -500.0;
  log().error(logging::Code(98),
              "NTP is not connected. Setting heat pump pv surplus to -500 W to avoid overloading "
              "the grid.");
}

// --- heating rod ----------------------------------------------------------------------------

void HeatingRodControllerDouble::set_device_pv_surplus_fault_state() {
  ++fault_state_calls;
  power_device_surplus = 0.0;
  log().error(logging::Code(100),
              "NTP is not connected. Setting heating rod pv surplus power to 0 W to avoid "
              "overloading the grid.");
}

}  // namespace tavrik::fakes
