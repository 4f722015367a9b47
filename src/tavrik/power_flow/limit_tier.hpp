// The grid-limit tier: turns the grid operator's import limit (LPC) and export
// limit (LPP), which nymea exposes on the `GridSupport` control box, into
// per-device limits on the device objects of the controllable local systems.
//
// The energy manager builds one tier per run of its control loop (only when
// both the control box and the grid meter exist) and calls `update_limits()`
// once per cycle, after the configuration handler's poll and the registry's
// refresh and before the power-flow manager; the controllers read the limits
// later in the same cycle:
//
//   lpc_battery_power_limit   Battery                   W
//   lpc_charging_power_limit  ChargePoint               W
//   lpc_heating_power_limit   HeatPump, HeatingRod      W
//   lpc_sg_ready_limit        HeatPump (SG-Ready)       highest allowed level: 2 or 1
//   lpp_pv_limit              PV                        W
// (none = unlimited). Only the tier writes them.
//
// Import side (LPC). The controlled quantity is the summed consumption of the
// controllable local systems; its set-point is the operator's value less 1 %
// plus what the house produces itself (PV, and the discharge of batteries that
// are not controllable local systems). A PID controller (error = set-point -
// input, clamped to -2000..2000 W) runs on it every active cycle. A positive
// output relaxes the limits from the back of the priority list (charge point
// first), a zero or negative one enforces them from the front (battery first):
//   W limits      first capped at the present draw, then lowered by the output
//                 each cycle down to 0; raised again by at most the output per
//                 cycle, lifted (none) one step after reaching the maximum;
//   SG-Ready      none -> 2 -> 1 while enforcing, 1 -> 2 -> none while relaxing
//                 (every step but the lift ends its pass);
//   charge point  and SG-Ready heat pump are relaxed only when the room to the
//                 set-point plus what the lower-priority devices draw exceeds a
//                 charging step (one ampere per phase while charging, else the
//                 minimum current) or the heat pump's maximum power.
//   heating rod   a limit that falls between 0 and the rod's lowest set-point
//                 (its `minValue`) becomes 0: the rod takes no set-point there
//                 and its controller turns it off. From there it is relaxed
//                 only when that room exceeds the lowest set-point, and then
//                 straight to it.
//
// Export side (LPP). An export PID (set-point: the operator's value less 1 %,
// plus the peak power of the PV plants the operator cannot limit; input: the
// export at the grid meter) runs every cycle. Inverters that limit their grid
// export themselves ("limitgridexport") simply receive the export set-point;
// the other controllable PV devices get production limits, one device changed
// per cycle: the first, in configuration order, that can still move in the
// needed direction. While an export-limiting inverter regulates (it is a
// controllable local system and produces), the others react only to outputs
// beyond a 250 W band.
//
// The tier keeps nothing between cycles besides the two PIDs, the limits on
// the devices and which lasting conditions of a device it has logged (a state
// the device does not report, a level it cannot read, a negative sum of the
// lower-priority devices): those are logged when they start, at debug while
// they last and once at info when they end. It catches nothing: a failure
// leaves `update_limits()` and fails the energy manager's update step.
//
// Names with a leading underscore are the tier's internal steps; they stay
// public for tests and inspection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrik/records/configurations.hpp"
#include "tavrik/devices/device_manager.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/core/pid.hpp"

namespace tavrik {
class BrenvoltEnergyConfigHandler;
namespace devices {
class BaseDevice;
class EnergyMeter;
class GridSupport;
class PV;
}  // namespace devices
}  // namespace tavrik

namespace tavrik::power_flow {

// The module's constants (a namespace of their own: the PV-surplus manager has
// other values under the same names).
namespace power_flow_constrains {
// Assumed consumption of an SG-Ready heat pump without own meter while it is
// off (W).
inline constexpr int VIRTUAL_HEATPUMP_CONSUMPTION = 4200;
// Lowest device limit (W).
inline constexpr int MIN_LIMIT = 0;
// Output clamp of both PIDs: -MAX_DOWN_LIMIT..MAX_UP_LIMIT (W); MAX_UP_LIMIT is
// also the margin above production beyond which a PV limit needs no relaxing.
inline constexpr int MAX_DOWN_LIMIT = 2000;
inline constexpr int MAX_UP_LIMIT = 2000;
// Factor on the grid operator's limit values.
inline constexpr double SAFETY_MARGIN = 0.99;
// PID gains of both controllers.
inline constexpr double PID_KP = 0.05;
inline constexpr double PID_KI = 0.0;
inline constexpr double PID_KD = 0.005;
// Export band within which the production limits stay put while an
// export-limiting inverter regulates (W).
inline constexpr int LPP_HYBRID_BAND = 250;
// Charging power above which a charge point counts as charging (W).
inline constexpr int WALLBOX_CHARGING_THRESHOLD = 100;
// V per phase.
inline constexpr int VOLTAGE_PER_PHASE = 230;
// Initial value of current_lpc and current_lpp (W).
inline constexpr int INITIAL_LIMIT = 22000;
}  // namespace power_flow_constrains

// The controllable local systems of one moment: thing id -> device, in the
// registry's order.
struct ClsDevices {
  std::vector<devices::BaseDevice*> list;

  // The device with that thing id, or nullptr.
  devices::BaseDevice* find(std::string_view thing_id) const;
  bool contains(std::string_view thing_id) const { return find(thing_id) != nullptr; }
  std::size_t size() const { return list.size(); }
};

class LimitTier {
 public:
  // Makes one PID controller from gains and set-point (the tier sets the
  // output limits itself). Tests put scripted controllers in here.
  using PidFactory =
      std::function<std::unique_ptr<PID>(double kp, double ki, double kd, double setpoint)>;
  // The default factory: a plain PID.
  static std::unique_ptr<PID> make_pid(double kp, double ki, double kd, double setpoint);

  // All references must outlive the tier. `pv_devices`: none when the
  // installation has no PV.
  LimitTier(DeviceManager& device_manager, devices::GridSupport& grid_device,
            devices::EnergyMeter& ntp_device,
            std::optional<std::vector<devices::PV*>> pv_devices,
            BrenvoltEnergyConfigHandler& configurations, PidFactory pid_factory = make_pid);
  LimitTier(const LimitTier&) = delete;
  LimitTier& operator=(const LimitTier&) = delete;

  // --- attributes --------------------------------------------------------------
  // The registry's own container (not a copy): devices registered later are
  // seen by every pass that iterates it.
  const DeviceManager::Devices& devices;
  DeviceManager& device_manager;
  devices::GridSupport& grid_device;
  // The grid meter at the net transfer point (currentPower > 0 while importing).
  devices::EnergyMeter& ntp_device;
  std::optional<std::vector<devices::PV*>> pv_devices;
  BrenvoltEnergyConfigHandler& configurations;
  logging::Logger& log;
  // The limit values (W) the export and import PIDs were last built for.
  double current_lpp = power_flow_constrains::INITIAL_LIMIT;
  double current_lpc = power_flow_constrains::INITIAL_LIMIT;
  std::unique_ptr<PID> pid_lpp;
  std::unique_ptr<PID> pid_lpc;
  // LPC priority order (thing ids, lowest priority first), fixed at
  // construction.
  std::vector<std::string> prio_list;

  // --- the cycle ---------------------------------------------------------------
  // The import pass, then the export pass.
  void update_limits();
  void update_lpp_limits();
  void update_lpc_limits();

  // --- frame ---------------------------------------------------------------------
  std::vector<std::string> _get_priolist() const;
  // "tavrik.power_flow_manager.power_flow_constrains.LimitTier"
  static logging::Logger& get_logger();
  // The controllableLocalSystem value of a configuration, as stored (a JSON
  // value: true/false, null for an absent field, or whatever nymea sent).
  // A map without the key, or no map at all (`config` nullptr or not an
  // object): warning 2 and false.
  json _get_device_cls_status(const devices::BaseDevice& device, const json* config) const;
  json _get_device_cls_status(const devices::BaseDevice& device,
                              const HeatingRodConfiguration& config) const;
  json _get_device_cls_status(const devices::BaseDevice& device,
                              const BatteryConfiguration& config) const;
  json _get_device_cls_status(const devices::BaseDevice& device,
                              const HeatingConfiguration& config) const;
  json _get_device_cls_status(const devices::BaseDevice& device,
                              const ChargingOptimizationConfiguration& config) const;
  // The devices that are controllable local systems now; clears the LPC
  // limits of the others. KeyError for a heat pump without heating
  // configuration.
  ClsDevices _get_cls_devices();
  // Every LPC limit to none.
  void _reset_limits();
  std::unique_ptr<PID> _init_pid(double setpoint) const;
  // Total PV power (W, negative while producing).
  double _get_pv_power() const;

  // --- import side: measuring ------------------------------------------------------
  // Summed currentPower of the metered devices ("smartmeterconsumer",
  // "smartmeterproducer"); a metered device without a reading counts nothing
  // (error 63).
  double _sum_all_hems_devices() const;
  // Consumption of the controllable local systems. An SG-Ready heat pump
  // without own meter whose sgReadyMode is none of nymea's four texts counts
  // the assumed 4200 W (warning 70).
  double _calculate_cls_consumption();
  double _estimated_heatpump_power() const;
  double _get_lpc_setpoint() const;

  // --- import side: acting ----------------------------------------------------------
  double _get_power_potential_lower_prio_devices(std::string_view current_device_id);
  void _relax_lpc_limits(double lpc_surplus_power);
  void _enforce_lpc_limits(double lpc_deficit_power);
  // One raising step: (new limit, remaining surplus).
  static std::pair<std::optional<double>, double> _relax_limit(
      std::optional<double> lpc_power_limit, double max_device_power, double lpc_surplus_power);
  // One lowering step: (new limit, remaining deficit).
  static std::pair<double, double> _enforce_limit(double max_device_power,
                                                  std::optional<double> lpc_power_limit,
                                                  double lpc_deficit_power,
                                                  std::optional<double> current_device_power =
                                                      std::nullopt);

  // --- export side -----------------------------------------------------------------
  double _get_lpp_limit() const;
  // True when no export-limiting inverter that is a controllable local system
  // is producing.
  bool _hybrid_inverter_not_in_controll() const;
  // The device's maximum PV power (W): the lower of its powerLimitProducer
  // maximum and kwPeak x 1000; kwPeak x 1000 alone for an inverter without
  // powerLimitProducer. None (after error 79) when neither is known.
  std::optional<double> _max_pv_power(const devices::PV& pv_device, const json& pv_config) const;
  // One raising or lowering step of a production limit. False (nothing
  // changed) when the device has no known maximum PV power.
  bool _relax_lpp_limits(double lpp_controll_power, devices::PV& pv_device,
                         const json& pv_config) const;
  bool _enforce_lpp_limits(double lpp_controll_power, devices::PV& pv_device,
                           const json& pv_config) const;

 private:
  // The controllable local systems for the steps of the import pass under
  // way: judged once per pass, at the first step that needs them (nothing in
  // a pass changes the configuration, the registry or the judgement, and a
  // repeated judgement only repeats the same resets). Outside a pass every
  // call judges afresh, as _get_cls_devices() does.
  ClsDevices cls_devices_of_pass();

  PidFactory pid_factory_;
  // Warning 56 per device whose lower-priority devices summed below 0 (a
  // discharging battery does so for as long as it discharges): logged when
  // it starts, at debug while it lasts.
  std::map<std::string, logging_helpers::ConditionLog, std::less<>> negative_lower_power_log_;

  // Lasting conditions of single devices that the passes meet every cycle:
  // a state the device does not report (63 to 69, 71 to 75) or an SG-Ready
  // text the tier cannot read (70, per text). Each is logged when it starts,
  // at debug while it lasts, and once at info when the pass that met it finds
  // the state again.
  using CodeLogs = std::map<long long, logging_helpers::ConditionLog>;
  logging_helpers::ConditionLog& _device_condition(std::string_view thing_id,
                                                   long long code) const;
  void _device_condition_ended(std::string_view thing_id, long long code) const;
  mutable std::map<std::string, CodeLogs, std::less<>> device_condition_logs_;
  bool in_lpc_pass_ = false;
  std::optional<ClsDevices> lpc_pass_cls_;
};

}  // namespace tavrik::power_flow
