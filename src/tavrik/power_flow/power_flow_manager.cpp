/*
 * Computes the solar excess from the grid meter and battery that the device registry supplies, and
 * keeps the active PV-surplus priority list taken from each change signal.
 */
#include "tavrik/power_flow/power_flow_manager.hpp"

#include "tavrik/devices/device_manager.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/core/errors.hpp"

namespace tavrik {

PowerFlowManager::PowerFlowManager(DeviceManager& device_manager_)
    : device_manager(device_manager_) {}

std::optional<double> PowerFlowManager::get_solar_excess(bool battery_charge_is_surplus,
                                                         bool net_only) {
  const devices::EnergyMeter* ntp = device_manager.get_ntp();
  const devices::Battery* battery = device_manager.get_battery();
  if (ntp == nullptr) throw Error("No NTP defined");

  const auto& meter = ntp->states();
  // A meter without the optional connected state counts as connected; only an explicit false gives
  // none.
  if (meter.connected && !meter.connected->value) return std::nullopt;

  double total = meter.currentPower.value;
  if (net_only || battery == nullptr) return -total;

  const double battery_power = battery->states().currentPower.value;
  // A discharging battery (negative power) is always added back; a charging one only when its
  // charge counts as surplus. Example: grid +200 W, battery -500 W gives total 700 and a result of
  // -700 W.
  if (battery_charge_is_surplus || battery_power < 0.0) total -= battery_power;
  return -total;
}

void PowerFlowManager::on_priolist_changed(const std::any& /*sender*/, const std::any& data) {
  _priolist = signal_value<PvSurplusPriolists>(data, "pv_surplus_priolist_changed data").priolist;
}

}  // namespace tavrik
