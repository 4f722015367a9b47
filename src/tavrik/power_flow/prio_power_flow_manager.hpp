// The PV-surplus power-flow manager: shares the PV surplus among the
// controllers of the consumers named in the PV-surplus priority list.
//
// The energy manager builds one per run of the control loop, calls update()
// once per cycle (after the configuration handler's poll, the registry's
// refresh and the grid-limit tier, before the controllers' own update()) and
// cleanup() when the run ends. One update():
//
//   1. rebuilds the active list: the stored list's thing ids whose device has
//      a controller that takes part in PV-surplus sharing;
//   2. samples and smooths (EWMA) every active consumer's releasable power and
//      the net excess (surplus_mean / surplus_now, the net under NET_ID);
//   3. stops while the post-switch dead time runs (measured on epoch seconds,
//      so a daylight-saving change does not stretch it, counted to the
//      microsecond);
//   4. shiftable pass: offers each switching load, highest priority first, the
//      power it and every lower load could give back plus the net excess
//      (corrected for higher-priority batteries); the first load that switches
//      ends the pass (lower loads are switched off to cover a switch-on) and
//      starts the dead time;
//   5. turns the solar excess into a bounded control power (two PIDs, output
//      -MAX_DOWN_LIMIT..MAX_UP_LIMIT) and hands it down the battery-ordered
//      list to the continuously controllable loads (reversed when negative).
//   While the grid meter reports that it is not connected, every controller of
//   the stored list that has a PV-surplus fault state is sent to it instead,
//   every cycle. The condition is logged (error 95, and each controller's
//   own) when it starts and at debug while it lasts; the first cycle that
//   reads the meter again tells those controllers it ended, and each of them
//   and the manager say so once (info).
//
// Priority lists: the configuration handler sends (default list, active list)
// with pv_surplus_priolist_changed; the manager merges them (entries gone from
// the default list are dropped, new ones appended, new locked ones put first)
// and sends the merged list back with pv_surplus_priolist_updated (sender:
// `const PrioPowerFlowManager*`) whenever it differs from the list held
// before.
//
// Tuning comes from dev_config_pv_surplus_changed (PID gains and set-point,
// smoothing time constant, dead time), the fully-managed flag and the
// battery's priority thresholds from battery_config_changed. All three
// receivers are connected weakly, with replay, in the constructor.
//
// Gaps that the tuning and the data may leave, and what the manager does:
//   - no net sample yet (grid meter not connected since the manager was
//     built, or means cleared while it is not): the net surplus counts as 0 W;
//     an active id without a sample counts 0 W as well;
//   - targetSocPvSurplus shorter than the battery entries reach: the last
//     threshold is used (warning once per battery configuration); an empty
//     list means the battery has no priority threshold (counts as reached);
//   - filterTimeConstant of 0 or less: error, the smoothing weight stays;
//   - a tuning or battery field that is absent or of the wrong type: error,
//     that setting stays as it was.
//
// Names with a leading underscore are internal to the manager; they stay
// public for tests and inspection. The two PIDs may be replaced (e.g. by a
// scripted PID in tests).
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <utility>
#include <vector>

#include "tavrik/records/configurations.hpp"
#include "tavrik/core/helpers.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/core/pid.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/power_flow/power_flow_manager.hpp"

namespace tavrik {

namespace devices {
class BaseDevice;
}
namespace controllers {
class BatteryPrioController;
}

namespace power_flow {

// W; the negation is the lower output limit of both surplus PIDs.
inline constexpr double MAX_DOWN_LIMIT = 1000.0;
// W; the upper output limit of both surplus PIDs.
inline constexpr double MAX_UP_LIMIT = 1000.0;
// s; the sample period from which the smoothing weight is computed.
inline constexpr double SAMPLE_TIME_S = 0.5;
// The key of the net (grid-only) excess in surplus_mean and surplus_now,
// beside the thing ids; never a nymea thing id.
inline constexpr std::string_view NET_ID = "net_only";

// The order of device kinds in the default PV-surplus priority list: charge
// point, switch, heat pump, battery, heating rod. Usable with
// sort_by_type_order.
extern const std::vector<TypePredicate<devices::BaseDevice>> DEFAULT_PV_SURPLUS_TYPE_ORDER;
// The device kinds that count as consumers (battery, charge point, heat pump,
// heating rod, switch); only a membership test, its order means nothing.
extern const std::vector<TypePredicate<devices::BaseDevice>> ConsumerDevice;

// Whether the device is of one of the ConsumerDevice kinds.
bool is_consumer_device(const devices::BaseDevice& device);

}  // namespace power_flow

// Class for prioritizing pv power distribution in the ems.
class PrioPowerFlowManager : public PowerFlowManager {
 public:
  // Initializes the PrioPowerFlowManager class.
  explicit PrioPowerFlowManager(DeviceManager& device_manager);

  // Disconnects signal handlers and cleans up resources.
  virtual void cleanup();
  // Returns a logger for the PrioPowerFlowManager class:
  // "tavrik.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager".
  logging::Logger& get_logger() const;
  logging::Logger& log() const { return log_; }
  // Distributes surplus power according to the priority list. Gives the part
  // of the control power that was not distributed.
  virtual double _prio_distribute_controllable_power(const std::vector<std::string>& priolist,
                                                     double control_power,
                                                     double control_power_net_only);
  // Updates the mean values for the devices in the priority list and the net
  // power.
  virtual void update_mean();
  // Updates the current pv power measurement.
  virtual void update_pv_power_measurement(const std::string& device_id, double current_value,
                                           bool can_be_switched);
  // Returns the mean value (EWMA) for the given priority level device.
  virtual double _get_mean(double current_value, double previous_mean);
  // Switches off lower priority devices to free up power for a higher
  // priority device.
  virtual void _switch_off_lower_priority_devices(double changed_power_impact, int device_prio);
  // Checks if there are higher priority batteries and adjusts the available
  // surplus for the device accordingly. Gives (mean, now). `device` is the
  // device at `device_prio` (not read).
  virtual std::pair<double, double> _check_battery_prio_and_adjust_surplus(
      int device_prio, double power_mean_for_device, double power_now_for_device,
      const devices::BaseDevice* device);
  // Handles shiftable loads in the priority list. True when a load switched.
  virtual bool _prio_distribute_shiftable_power();
  // Sets a fault state in the PrioPowerFlowManager to indicate that there is
  // an issue with the NTP connection.
  virtual void _set_prio_power_flow_manager_fault_state();
  // The grid meter reads again after a fault state: the controllers of the
  // stored list with the fault capability and the manager log that it ended.
  virtual void _end_prio_power_flow_manager_fault_state();
  // Updates the device pv surplus power according to the priority list.
  virtual void update();
  // The active list ordered for the controllable pass: a fully managed
  // battery moves to the front or the back (see the .cpp).
  virtual std::vector<std::string> _get_battery_checked_priolist(double net_power);
  // Returns the default priority list of controllable consumers sorted by
  // device type.
  virtual std::vector<std::string> get_default_priolist();
  // Sorts a list of devices according to the default priority order (stable).
  virtual std::vector<devices::BaseDevice*> sort_device_list_by_prio(
      const std::vector<devices::BaseDevice*>& devices);
  // Receiver of battery_config_changed, data BatteryConfiguration.
  virtual void on_battery_config_changed(const std::any& sender, const std::any& data);
  // Receiver of dev_config_pv_surplus_changed, data DevConfigPvSurplus.
  virtual void on_dev_config_pv_surplus_changed(const std::any& sender, const std::any& data);
  // Receiver of pv_surplus_priolist_changed, data PvSurplusPriolists: the
  // merge of the default and the active list.
  void on_priolist_changed(const std::any& sender, const std::any& data) override;
  // Rebuilds the active priority list of devices that are currently available
  // for control.
  virtual void update_active_priolist();

  // --- state ------------------------------------------------------------------------
  // Main controller: input the negated solar excess, output the control power.
  std::unique_ptr<PID> pid_surplus;
  // Net controller: input the negated net excess, output the net control power.
  std::unique_ptr<PID> pid_surplus_net_only;
  // Post-switch dead time, s.
  double _switching_dead_time = 60.0;
  // When the shiftable pass last switched a load (seconds since the epoch);
  // none: never.
  std::optional<double> _last_switching_time;
  // Smoothed available power per thing id, W; the smoothed net excess under NET_ID.
  std::map<std::string, double, std::less<>> surplus_mean;
  // Latest available power per thing id (0.0 while the device may not be
  // switched down), W; the latest net excess under NET_ID.
  std::map<std::string, double, std::less<>> surplus_now;
  // The active priority list (thing ids), rebuilt every cycle.
  std::vector<std::string> _active_priolist;
  // Weight of a new sample in the smoothing.
  double alpha = 0.005;
  // Copy of the battery configuration's fullymanagableBattery.
  bool fully_managed_battery = false;

  // Number of priority thresholds (targetSocPvSurplus) of the last battery
  // configuration; none while none was received or its list was unreadable.
  std::optional<std::size_t> _soc_threshold_count;

  // prio_soc_reached of the battery controller with the threshold index
  // limited to the configured thresholds (see the top of this file).
  bool _prio_soc_reached(controllers::BatteryPrioController& battery, int index_soc_threshold);
  // surplus_mean / surplus_now of an id, 0.0 without a sample.
  double _mean_of(std::string_view id) const;
  double _now_of(std::string_view id) const;

 private:
  // Calls `f` with every controller of the stored list that has the
  // PV-surplus fault capability.
  template <class F>
  void _each_pv_surplus_fault_controller(F&& f);

  logging::Logger& log_;
  bool soc_threshold_warned_ = false;
  // The grid meter not connected (95), met every cycle while it lasts.
  logging_helpers::ConditionLog ntp_fault_log_{controllers::PV_SURPLUS_FAULT_HOLD_S};
};

}  // namespace tavrik
