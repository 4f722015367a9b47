/*
 * Keeps the house within the grid operator's LPC limit (import side) and LPP limit (export side)
 * by writing power limits onto the devices; update_limits runs the import side and then the export
 * side each cycle. The import side feeds one PID controller the summed draw of the devices whose
 * controllableLocalSystem flag is true. Its setpoint is the scaled LPC value less local
 * production, and it walks the priority list fixed at construction: forward to cut limits,
 * backward to lift them. The export side feeds a second controller the negated grid-meter power
 * and moves the limit of at most one PV device per cycle, apart from export-limiting inverters,
 * which get the whole limit. Each controller is rebuilt only when its limit value changes, and
 * within one import pass the set of controllable devices is built once and shared. Missing states
 * go to per-device, per-code condition logs that are cleared once the state is back.
 */
#include "tavrik/power_flow/limit_tier.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "tavrik/devices/base_device.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/devices/grid_support.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/records/state_vals.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::power_flow {

using namespace power_flow_constrains;
using devices::BaseDevice;
using devices::Battery;
using devices::ChargePoint;
using devices::HeatingRod;
using devices::HeatPump;
using devices::PV;
using logging::Code;

namespace {

// The value record of a state of the device's current snapshot; nullptr when
// there is no snapshot yet, the kind does not declare the state or the
// optional state holds none.
const StateValRecord* state_record(const BaseDevice& device, std::string_view name) {
  const devices::BaseStates* states = device.states_base();
  if (states == nullptr) return nullptr;
  const int index = states->field_index(name);
  if (index < 0) return nullptr;
  // The index is checked non-negative above, so the cast to size_t cannot wrap.
  return states->field(static_cast<std::size_t>(index));
}

// The state's value as JSON (an integer state stays an integer, for the text
// form), or none as above.
std::optional<json> state_json(const BaseDevice& device, std::string_view name) {
  const StateValRecord* record = state_record(device, name);
  if (record == nullptr) return std::nullopt;
  json value = record->value_json();
  // A state holding text, a flag or null counts as missing here, the same as an undeclared one, so
  // number_state never has to convert a non-number.
  if (!value.is_number()) return std::nullopt;
  return value;
}

std::optional<double> number_state(const BaseDevice& device, std::string_view name) {
  std::optional<json> value = state_json(device, name);
  if (!value) return std::nullopt;
  // get<double> also turns an integer state into a double, e.g. 1500 into 1500.0.
  return value->get<double>();
}

// Truth of a JSON value as the configuration's flags are judged: null, false,
// 0, "" and empty containers are false.
bool truthy(const json& v) {
  // Any type not listed below, such as binary data, counts as true.
  switch (v.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return v.get<double>() != 0.0;
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    default: return true;
  }
}
// Unlike truthy, is_true and is_false accept only real booleans: a flag stored as 1 or "yes" is
// neither, and null is neither true nor false.
bool is_true(const json& v) { return v.is_boolean() && v.get<bool>(); }
bool is_false(const json& v) { return v.is_boolean() && !v.get<bool>(); }

// A key of a raw configuration map; null when missing (or no map).
json config_value(const json& config, std::string_view key) {
  // The value is returned by copy, so callers may keep it however the map changes later.
  if (!config.is_object()) return nullptr;
  const auto it = config.find(key);
  return it == config.end() ? json(nullptr) : *it;
}

// The PV configuration's kwPeak when it is a number.
std::optional<double> kw_peak(const json& pv_config) {
  // A kwPeak written as text, e.g. "8", is not a number and gives none.
  const json value = config_value(pv_config, "kwPeak");
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

template <class F>
json field_json(const F& field) {
  // An absent field becomes null, which both is_true and is_false reject; a foreign value is
  // passed on as raw JSON, so a non-boolean flag also fails is_true.
  if (field.is_absent()) return nullptr;
  if (field.is_foreign()) return field.foreign();
  return json(field.value());
}

// The limit value a controller was last built for, as the log shows it: until
// the first controller is built it is the initial whole number of W, shown
// without a fraction; afterwards it is the operator's value.
std::string built_for_text(double value, bool controller_built) {
  // Example: 4200.0 before the first build is shown as the integer 4200; 4200.5, or any value once
  // a controller exists, is shown as a double.
  if (!controller_built && std::isfinite(value) && value == std::trunc(value)) {
    return repr(static_cast<long long>(value));
  }
  return repr(value);
}

double heat_pump_max_power(const BrenvoltEnergyConfigHandler& configurations,
                           const BaseDevice& heat_pump) {
  // The configuration holds kW and the tier works in W: 3.5 becomes 3500.
  return 1000 * configurations.heating_configs.at(heat_pump.nymea_thing_id)
                    .maxElectricalPower.value();
}

// A charger that reports no highest current gets no power: its controller
// does not charge without it either.
double charge_point_max_power(const ChargePoint& charge_point) {
  // Example: a charger whose highest current is 16 A on 3 phases gets 48 × VOLTAGE_PER_PHASE W.
  const auto& s = charge_point.states();
  return static_cast<double>(s.maxChargingCurrent.maxValue.value_or(0)) * VOLTAGE_PER_PHASE *
         static_cast<double>(s.phaseCount.value);
}

// The rod's lowest set-point (W): nymea refuses anything between 0 and it.
double heating_rod_lowest_setpoint(const HeatingRod& heating_rod) {
  return static_cast<double>(heating_rod.states().powerSetpointConsumer.minValue);
}

}  // namespace

// ---------------------------------------------------------------------------
// ClsDevices
// ---------------------------------------------------------------------------

BaseDevice* ClsDevices::find(std::string_view thing_id) const {
  // A linear scan in which the first device with the id wins; nullptr means the device is not
  // controllable in this pass.
  for (BaseDevice* device : list) {
    if (device->nymea_thing_id == thing_id) return device;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Frame
// ---------------------------------------------------------------------------

std::unique_ptr<PID> LimitTier::make_pid(double kp, double ki, double kd, double setpoint) {
  // The default factory, used when the constructor gets an empty PidFactory; another factory can
  // be handed in instead.
  return std::make_unique<PID>(kp, ki, kd, setpoint);
}

LimitTier::LimitTier(DeviceManager& device_manager_, devices::GridSupport& grid_device_,
                     devices::EnergyMeter& ntp_device_,
                     std::optional<std::vector<devices::PV*>> pv_devices_,
                     BrenvoltEnergyConfigHandler& configurations_, PidFactory pid_factory)
    : devices(device_manager_.devices()),
      device_manager(device_manager_),
      grid_device(grid_device_),
      ntp_device(ntp_device_),
      pv_devices(std::move(pv_devices_)),
      configurations(configurations_),
      log(get_logger()),
      pid_factory_(std::move(pid_factory)) {
  // An empty factory falls back to make_pid, so _init_pid always has one to call.
  if (!pid_factory_) pid_factory_ = make_pid;
  // The priority list is computed only here, so its order is fixed for the tier's lifetime, and a
  // device not ranked now is never visited by the enforce and relax walks.
  prio_list = _get_priolist();
}

logging::Logger& LimitTier::get_logger() {
  return logging::get_logger("tavrik.power_flow_manager.power_flow_constrains.LimitTier");
}

std::vector<std::string> LimitTier::_get_priolist() const {
  // Battery 0, HeatingRod 1, HeatPump 2, ChargePoint 3: lower priority first.
  auto rank = [](const BaseDevice& device) -> int {
    if (dynamic_cast<const Battery*>(&device)) return 0;
    if (dynamic_cast<const HeatingRod*>(&device)) return 1;
    if (dynamic_cast<const HeatPump*>(&device)) return 2;
    if (dynamic_cast<const ChargePoint*>(&device)) return 3;
    return -1;
  };
  std::vector<std::pair<int, const BaseDevice*>> ranked;
  for (const auto& device : devices) {
    const int r = rank(*device);
    // Devices of any other kind get -1 and are left out of the list.
    if (r >= 0) ranked.emplace_back(r, device.get());
  }
  // stable_sort keeps the device list's order among devices of one kind, so two chargers keep
  // their relative priority.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (const auto& [r, device] : ranked) out.push_back(device->nymea_thing_id);
  log.debug("Priority list for LPC limits: {}", py(out));
  return out;
}

json LimitTier::_get_device_cls_status(const BaseDevice& device, const json* config) const {
  // The raw-map overload returns the flag as stored, of any JSON type; each caller decides whether
  // to judge it with is_true, is_false or truthy.
  if (config != nullptr && config->is_object()) {
    const auto it = config->find("controllableLocalSystem");
    if (it != config->end()) return *it;
  }
  log.warning(Code(2), "Device {} does not have controllableLocalSystem configured.", py(device));
  // A map without the key, or no map at all, logs warning 2 on every call and yields boolean
  // false: truthy and is_true reject it, but is_false holds, so _get_lpp_limit adds such a plant's
  // peak.
  return false;
}

json LimitTier::_get_device_cls_status(const BaseDevice&,
                                       const HeatingRodConfiguration& config) const {
  // Typed overloads return the record's field as JSON; an absent field gives null, which is
  // neither true nor false.
  return field_json(config.controllableLocalSystem);
}

json LimitTier::_get_device_cls_status(const BaseDevice&,
                                       const BatteryConfiguration& config) const {
  return field_json(config.controllableLocalSystem);
}

json LimitTier::_get_device_cls_status(const BaseDevice&,
                                       const HeatingConfiguration& config) const {
  return field_json(config.controllableLocalSystem);
}

json LimitTier::_get_device_cls_status(const BaseDevice&,
                                       const ChargingOptimizationConfiguration& config) const {
  return field_json(config.controllableLocalSystem);
}

ClsDevices LimitTier::_get_cls_devices() {
  ClsDevices out;
  // The single records are built from nymea's data on access: once per call.
  std::optional<ChargingOptimizationConfiguration> charging;
  std::optional<HeatingRodConfiguration> heating_rod;
  std::optional<BatteryConfiguration> battery;
  for (const auto& owned : devices) {
    BaseDevice& device = *owned;
    // Each heat pump is judged by its own heating configuration; chargers, rods and batteries
    // share one record per kind.
    if (dynamic_cast<HeatPump*>(&device)) {
      const HeatingConfiguration& config =
          configurations.heating_configs.at(device.nymea_thing_id);
      // is_true is strict, so only a real boolean true puts a device in the list.
      if (is_true(_get_device_cls_status(device, config))) {
        out.list.push_back(&device);
      } else {
        // A device that is not controllable drops its limits here, so a limit set while it was
        // controllable does not outlive the flag.
        device.lpc_heating_power_limit.reset();
        device.lpc_sg_ready_limit.reset();
      }
    } else if (dynamic_cast<ChargePoint*>(&device)) {
      if (!charging) charging = configurations.charging_optimization_config();
      if (is_true(_get_device_cls_status(device, *charging))) {
        out.list.push_back(&device);
      } else {
        device.lpc_charging_power_limit.reset();
      }
    } else if (dynamic_cast<HeatingRod*>(&device)) {
      if (!heating_rod) heating_rod = configurations.heating_rod_config();
      if (is_true(_get_device_cls_status(device, *heating_rod))) {
        out.list.push_back(&device);
      } else {
        device.lpc_heating_power_limit.reset();
      }
    } else if (dynamic_cast<Battery*>(&device)) {
      if (!battery) battery = configurations.battery_config();
      if (is_true(_get_device_cls_status(device, *battery))) {
        out.list.push_back(&device);
      } else {
        device.lpc_battery_power_limit.reset();
      }
    }
  }
  return out;
}

ClsDevices LimitTier::cls_devices_of_pass() {
  // Outside update_lpc_limits every call rebuilds the list and resets non-controllable limits
  // again. Inside a pass, the first call builds it and later calls get copies of that list, so
  // enforce, relax and the gap sums all see one set.
  if (!in_lpc_pass_) return _get_cls_devices();
  if (!lpc_pass_cls_) lpc_pass_cls_ = _get_cls_devices();
  return *lpc_pass_cls_;
}

void LimitTier::_reset_limits() {
  log.debug("Resetting LPC limits to default values.");
  for (const auto& owned : devices) {
    BaseDevice& device = *owned;
    // An SG-Ready heat pump has only its SG-Ready level reset here, and a plain one only its power
    // limit, whereas _get_cls_devices resets both.
    if (dynamic_cast<HeatPump*>(&device)) {
      if (device.has_interface("smartgridheatpump")) {
        device.lpc_sg_ready_limit.reset();
      } else {
        device.lpc_heating_power_limit.reset();
      }
    } else if (dynamic_cast<ChargePoint*>(&device)) {
      device.lpc_charging_power_limit.reset();
    } else if (dynamic_cast<Battery*>(&device)) {
      device.lpc_battery_power_limit.reset();
    } else if (dynamic_cast<HeatingRod*>(&device)) {
      device.lpc_heating_power_limit.reset();
    }
  }
}

std::unique_ptr<PID> LimitTier::_init_pid(double setpoint) const {
  // Both controllers get the same gains; only the setpoint differs between the import and export
  // sides.
  std::unique_ptr<PID> pid = pid_factory_(PID_KP, PID_KI, PID_KD, setpoint);
  check(pid != nullptr, "The PID factory made no controller.");
  // The output is bounded to [-MAX_DOWN_LIMIT, MAX_UP_LIMIT], so no single cycle asks to move
  // limits by more than these amounts.
  pid->set_output_limits({-MAX_DOWN_LIMIT, MAX_UP_LIMIT});
  return pid;
}

logging_helpers::ConditionLog& LimitTier::_device_condition(std::string_view thing_id,
                                                           long long code) const {
  // Logs are created on first use, one per device and code, so the same missing state on two
  // devices, or two missing states on one device, are tracked separately.
  auto found = device_condition_logs_.find(thing_id);
  if (found == device_condition_logs_.end()) {
    found = device_condition_logs_.emplace(std::string(thing_id), CodeLogs{}).first;
  }
  return found->second[code];
}

void LimitTier::_device_condition_ended(std::string_view thing_id, long long code) const {
  const auto found = device_condition_logs_.find(thing_id);
  // There is nothing to clear for a device or code that never had a condition.
  if (found == device_condition_logs_.end()) return;
  const auto log_of_code = found->second.find(code);
  if (log_of_code != found->second.end()) log_of_code->second.clear(log);
}

double LimitTier::_get_pv_power() const {
  // Without PV devices, whether none were given or the list is empty, the import setpoint gets no
  // PV term.
  if (!pv_devices || pv_devices->empty()) return 0.0;
  double total = 0.0;
  for (const PV* pv : *pv_devices) {
    if (pv == nullptr) continue;
    const std::optional<double> power = number_state(*pv, "currentPower");
    // A PV without a numeric currentPower adds nothing to the sum while the condition lasts.
    if (!power) {
      _device_condition(pv->nymea_thing_id, 66)
          .error(log, Code(66), "",
                 "PV Device {} has no currentPower state. cant summ total pv power.",
                 pv->nymea_thing_id);
      continue;
    }
    _device_condition_ended(pv->nymea_thing_id, 66);
    total += *power;
  }
  return total;
}

// ---------------------------------------------------------------------------
// Import side: measuring
// ---------------------------------------------------------------------------

double LimitTier::_sum_all_hems_devices() const {
  double total_power = 0.0;
  for (const auto& owned : devices) {
    const BaseDevice& device = *owned;
    // Only devices with their own meter interface are summed here.
    if (!device.has_interface("smartmeterconsumer") && !device.has_interface("smartmeterproducer"))
      continue;
    if (const auto* heat_pump = dynamic_cast<const HeatPump*>(&device)) {
      // An inactive assignable heat pump is left out of the sum.
      if (!heat_pump->is_assignable_consumer_active()) continue;
    }
    const std::optional<double> power = number_state(device, "currentPower");
    if (!power) {
      // A meter without a reading cannot tell: it counts with nothing.
      _device_condition(device.nymea_thing_id, 63)
          .error(log, Code(63), "", "Device {} has no currentPower state.", device.nymea_thing_id);
      continue;
    }
    _device_condition_ended(device.nymea_thing_id, 63);
    total_power += *power;
  }
  return total_power;
}

double LimitTier::_estimated_heatpump_power() const {
  // The grid meter's power less every metered device: whatever the metered devices do not explain
  // is taken as the heat pump's. Example: meter 3500 W, metered devices 1200 W, estimate 2300 W.
  // Any other unmetered load in the house lands in this residual as well.
  return ntp_device.states().currentPower.value - _sum_all_hems_devices();
}

double LimitTier::_calculate_cls_consumption() {
  // This uses the pass's device set, so the consumption is summed over exactly the devices that
  // receive limits.
  const ClsDevices cls = cls_devices_of_pass();
  double total_consumption = 0.0;
  for (BaseDevice* device : cls.list) {
    json power;
    const auto* heat_pump = dynamic_cast<const HeatPump*>(device);
    const StateValRecord* sg_ready_mode =
        heat_pump != nullptr ? state_record(*device, "sgReadyMode") : nullptr;
    if (heat_pump != nullptr && !device->has_interface("smartmeterconsumer") &&
        sg_ready_mode != nullptr) {
      // An SG-Ready heat pump without own meter: estimated while it runs,
      // counted at the assumed consumption while it is off.
      const std::string mode = sg_ready_mode->value_json().get<std::string>();
      const auto level = HeatPump::nymeaval2sg_ready.find(mode);
      if (level == HeatPump::nymeaval2sg_ready.end()) {
        // A mode the tier cannot read: assume the heat pump draws as much as
        // the tier ever assumes for it.
        _device_condition(device->nymea_thing_id, 70)
            .warning(log, Code(70), mode,
                     "HeatPump {} reports an unknown sgReadyMode {}. Assuming {} W.",
                     device->nymea_thing_id, py(mode), py(VIRTUAL_HEATPUMP_CONSUMPTION));
        power = VIRTUAL_HEATPUMP_CONSUMPTION;
      } else if (static_cast<int>(level->second) > 1) {
        power = _estimated_heatpump_power();
      } else {
        power = VIRTUAL_HEATPUMP_CONSUMPTION;
      }
      // Condition 70 is cleared only for a mode that was found, so an unknown mode stays reported.
      if (level != HeatPump::nymeaval2sg_ready.end()) {
        _device_condition_ended(device->nymea_thing_id, 70);
      }
    } else {
      const std::optional<json> current = state_json(*device, "currentPower");
      if (!current) {
        _device_condition(device->nymea_thing_id, 75)
            .error(log, Code(75), "", "Device {} has no currentPower state.",
                   device->nymea_thing_id);
        continue;
      }
      _device_condition_ended(device->nymea_thing_id, 75);
      // An inactive heat pump is skipped only after the state check, so a missing currentPower is
      // still reported while the pump is inactive.
      if (heat_pump != nullptr && !heat_pump->is_assignable_consumer_active()) continue;
      power = *current;
    }
    log.info("Device {} current power: {}", device->nymea_thing_id, py(power));
    // Every power here is numeric: state_json admits only numbers, and the heat-pump branches set
    // doubles.
    total_consumption += power.get<double>();
  }
  log.debug("Total CLS consumption calculated: {}", py(total_consumption));
  return total_consumption;
}

double LimitTier::_get_lpc_setpoint() const {
  const double all_pv_production = _get_pv_power();
  double all_battery_production = 0.0;
  std::optional<BatteryConfiguration> battery_config;
  for (const auto& owned : devices) {
    const auto* battery = dynamic_cast<const Battery*>(owned.get());
    if (battery == nullptr) continue;
    // All batteries are judged by the one battery configuration.
    if (!battery_config) battery_config = configurations.battery_config();
    // This uses truthy, not is_true: a battery whose flag is any non-empty, non-zero value counts
    // as controllable and is left out; only the other batteries' discharge counts as production.
    if (truthy(_get_device_cls_status(*battery, *battery_config))) continue;
    const std::optional<double> power = number_state(*battery, "currentPower");
    // Only negative battery power is summed, so a charging battery does not change the setpoint.
    if (power && *power < 0) all_battery_production += *power;
  }
  // Example: current_lpc 4000, PV −3000, a non-controllable battery −500 gives a setpoint of 4000
  // × SAFETY_MARGIN + 3500; negative production raises the room the controllable devices may draw.
  const double setpoint =
      current_lpc * SAFETY_MARGIN - (all_pv_production + all_battery_production);
  log.debug("Calculated PID setpoint: {}", py(setpoint));
  return setpoint;
}

// ---------------------------------------------------------------------------
// Import side: acting
// ---------------------------------------------------------------------------

void LimitTier::update_lpc_limits() {
  // Marks the pass for cls_devices_of_pass(), also when a step throws.
  struct Pass {
    LimitTier& tier;
    explicit Pass(LimitTier& t) : tier(t) { tier.in_lpc_pass_ = true; }
    ~Pass() {
      tier.in_lpc_pass_ = false;
      tier.lpc_pass_cls_.reset();
    }
  } pass(*this);
  const auto& grid = grid_device.states();
  // While LPC is inactive all limits are dropped, but the controller and current_lpc are kept, so
  // a later activation with the same value reuses that controller.
  if (!grid.isLpcActive.value) {
    log.debug("LPC is unrestricted, no limits applied.");
    _reset_limits();
    return;
  }
  log.debug("LPC_Status is {}, lpc_limit: {}", py(grid.isLpcActive.value),
            py(grid.lpcValue.value));
  // A controller is built only on the first active cycle or when the LPC value changes; its
  // setpoint is then refreshed every cycle below, since PV and battery power move.
  if (!pid_lpc || grid.lpcValue.value != current_lpc) {
    log.debug("Updating current LimitTier Controller due new lpc Value {} (old {})",
              py(grid.lpcValue.value), built_for_text(current_lpc, pid_lpc != nullptr));
    current_lpc = grid.lpcValue.value;
    pid_lpc = _init_pid(_get_lpc_setpoint());
  }
  pid_lpc->setpoint = _get_lpc_setpoint();
  const double cls_consumption = _calculate_cls_consumption();
  // The measured value is the CLS draw: an output above 0 means room below the setpoint, and 0 or
  // below means the draw must come down.
  const std::optional<double> lpc_controll_power = pid_lpc->compute(cls_consumption);
  // Without an output the limits stay as they are for this cycle.
  if (!lpc_controll_power) {
    log.warning(Code(3), "PID controller did not return a valid output.");
    return;
  }
  if (*lpc_controll_power > 0) {
    log.info(
        "Limit not reached, relaxing limits with controll_power {}. ClS_consumption: {}, "
        "setpoint: {}",
        py(*lpc_controll_power), py(cls_consumption), py(pid_lpc->setpoint));
    _relax_lpc_limits(*lpc_controll_power);
  } else {
    log.info("Limit reached, enforcing limits with controll_power {}.", py(*lpc_controll_power));
    // An output of exactly 0 also enforces, which can still pull limits down to what the devices
    // draw now.
    _enforce_lpc_limits(*lpc_controll_power);
  }
}

std::pair<double, double> LimitTier::_enforce_limit(double max_device_power,
                                                    std::optional<double> lpc_power_limit,
                                                    double lpc_deficit_power,
                                                    std::optional<double> current_device_power) {
  // min_device_power never exceeds max_device_power, so the clamp has valid bounds; a device rated
  // below MIN_LIMIT may be limited to its full rating.
  const double min_device_power = std::min(static_cast<double>(MIN_LIMIT), max_device_power);
  const double current_limit =
      lpc_power_limit ? std::min(*lpc_power_limit, max_device_power) : max_device_power;
  const double target_limit = current_limit + lpc_deficit_power;
  // The deficit is negative, so the target lies below the current limit; a draw under
  // min_device_power, or a negative draw, then takes the limit below the clamp's floor.
  double new_limit = std::clamp(target_limit, min_device_power, max_device_power);
  // A limit never stays above what the device draws now.
  if (current_device_power && *current_device_power < new_limit) new_limit = *current_device_power;
  // The part of the deficit this cut did not cover is passed on. Example: max 11000, no limit,
  // deficit −2000, draw 5000 gives target 9000, new limit 5000 and remaining −2000 + 6000 = 4000,
  // which ends the walk. With a draw of 9000 the limit is 9000 and 0 remains.
  const double remaining_deficit = lpc_deficit_power + (current_limit - new_limit);
  return {new_limit, remaining_deficit};
}

std::pair<std::optional<double>, double> LimitTier::_relax_limit(
    std::optional<double> lpc_power_limit, double max_device_power, double lpc_surplus_power) {
  // A device without a limit passes the whole surplus on.
  if (!lpc_power_limit) return {std::nullopt, lpc_surplus_power};
  // A limit at or above the device's maximum is dropped entirely, and the surplus passes on
  // untouched.
  if (*lpc_power_limit >= max_device_power) return {std::nullopt, lpc_surplus_power};
  const double new_limit = *lpc_power_limit + lpc_surplus_power;
  // Example: limit 4000, max 11000. A surplus of 3000 gives 7000 with 0 left. A surplus of 9000
  // gives 11000 with 2000 passed on, and the next relax drops that limit through the check above.
  if (new_limit >= max_device_power) return {max_device_power, new_limit - max_device_power};
  return {new_limit, 0.0};
}

void LimitTier::_enforce_lpc_limits(double lpc_deficit_power) {
  log.debug("Enforce LPC limits towards max limit");
  const ClsDevices cls = cls_devices_of_pass();
  std::optional<HeatingRodConfiguration> heating_rod_config;
  // The forward walk takes the lowest priority first, so batteries are cut before rods, heat pumps
  // and chargers.
  for (const std::string& thing_id : prio_list) {
    BaseDevice* device = cls.find(thing_id);
    if (device == nullptr) continue;
    if (auto* charge_point = dynamic_cast<ChargePoint*>(device)) {
      const double maximum = charge_point_max_power(*charge_point);
      const auto& current = charge_point->states().currentPower;
      if (!current) {
        _device_condition(thing_id, 72)
            .error(log, Code(72), "", "Device {} has no currentPower state.", thing_id);
        continue;
      }
      _device_condition_ended(thing_id, 72);
      std::tie(charge_point->lpc_charging_power_limit, lpc_deficit_power) =
          _enforce_limit(maximum, charge_point->lpc_charging_power_limit, lpc_deficit_power,
                         static_cast<double>(current->value));
    } else if (auto* heat_pump = dynamic_cast<HeatPump*>(device)) {
      if (heat_pump->has_interface("smartgridheatpump")) {
        // One step down the SG-Ready ladder per cycle; the deficit is untouched.
        std::optional<int>& limit = heat_pump->lpc_sg_ready_limit;
        // No level, or level 3 and above, steps to 2 and ends the walk; level 2 steps to 1 and
        // ends it; a level already below 2 is set to 1 and the walk moves on to the next device.
        if (!limit || *limit >= 3) {
          limit = 2;
          return;
        }
        if (*limit < 2) {
          limit = 1;
          continue;
        }
        limit = 1;
        return;
      }
      // A plain heat pump is limited in W against its configured maximum electrical power.
      const double maximum = heat_pump_max_power(configurations, *heat_pump);
      const auto& current = heat_pump->states().currentPower;
      if (!current) {
        _device_condition(thing_id, 74)
            .error(log, Code(74), "", "HeatPump {} has no currentPower state.", thing_id);
        continue;
      }
      _device_condition_ended(thing_id, 74);
      std::tie(heat_pump->lpc_heating_power_limit, lpc_deficit_power) = _enforce_limit(
          maximum, heat_pump->lpc_heating_power_limit, lpc_deficit_power, current->value);
    } else if (auto* battery = dynamic_cast<Battery*>(device)) {
      const auto& states = battery->states();
      // A battery's maximum is the top of its powerLimitConsumer range; without that state it
      // cannot be limited and is skipped.
      if (!states.powerLimitConsumer) {
        _device_condition(thing_id, 71)
            .error(log, Code(71), "", "Battery {} has no powerLimitConsumer state.", thing_id);
        continue;
      }
      _device_condition_ended(thing_id, 71);
      std::tie(battery->lpc_battery_power_limit, lpc_deficit_power) =
          _enforce_limit(states.powerLimitConsumer->maxValue, battery->lpc_battery_power_limit,
                         lpc_deficit_power, states.currentPower.value);
    } else if (auto* heating_rod = dynamic_cast<HeatingRod*>(device)) {
      if (!heating_rod_config) heating_rod_config = configurations.heating_rod_config();
      // The rod's maximum comes from the shared heating-rod configuration, read once per walk and
      // converted from kW to W.
      const double maximum = 1000 * heating_rod_config->maxElectricalPower.value();
      std::optional<double>& limit = heating_rod->lpc_heating_power_limit;
      std::tie(limit, lpc_deficit_power) =
          _enforce_limit(maximum, limit, lpc_deficit_power, heating_rod->states().currentPower.value);
      // The rod takes no set-point between 0 and its lowest one: a limit in
      // between turns its draw off, so it counts as 0.
      if (*limit > 0 && *limit < heating_rod_lowest_setpoint(*heating_rod)) {
        // Turning the rod off removes the limit's worth of draw from the deficit. Example: lowest
        // set-point 500 W, limit 300 W, deficit −200 W: the deficit becomes 100 W and the limit 0.
        lpc_deficit_power += *limit;
        limit = 0.0;
      }
    } else {
      continue;
    }
    // The walk stops once the deficit is covered to within 1 W; devices of higher priority keep
    // their limits.
    if (lpc_deficit_power >= -1) return;
  }
}

// The reverse walk takes the highest priority first, so chargers get room back before heat pumps,
// rods and batteries.
void LimitTier::_relax_lpc_limits(double lpc_surplus_power) {
  log.debug("Relax LPC limits towards no limit");
  const ClsDevices cls = cls_devices_of_pass();
  std::optional<HeatingRodConfiguration> heating_rod_config;
  // Room to the set-point plus what the devices of lower priority draw now.
  auto device_power_gap = [&](const std::string& thing_id) {
    check(pid_lpc != nullptr, "The LPC limits are relaxed without a consumption controller.");
    // The gap is measured afresh at each use: CLS consumption is summed again from the current
    // states.
    const double lpc_gap = pid_lpc->setpoint - _calculate_cls_consumption();
    // Devices below this one in priority could give up their draw, so that draw counts as room
    // too.
    const double power_in_lower_devices = _get_power_potential_lower_prio_devices(thing_id);
    return lpc_gap + power_in_lower_devices;
  };
  for (auto it = prio_list.rbegin(); it != prio_list.rend(); ++it) {
    const std::string& thing_id = *it;
    BaseDevice* device = cls.find(thing_id);
    if (device == nullptr) continue;
    if (auto* charge_point = dynamic_cast<ChargePoint*>(device)) {
      const auto& states = charge_point->states();
      if (!states.currentPower) {
        _device_condition(thing_id, 64)
            .error(log, Code(64), "",
                   "Device {} has no currentPower state. So LPC limit can't be lowered", thing_id);
        continue;
      }
      _device_condition_ended(thing_id, 64);
      const double gap = device_power_gap(thing_id);
      const double phases = static_cast<double>(states.phaseCount.value);
      double wallbox_step;
      // A charger already charging above WALLBOX_CHARGING_THRESHOLD needs one more ampere on each
      // phase; one that is not needs its lowest starting current on each phase. Example: 3 phases
      // at 6 A gives 18 × VOLTAGE_PER_PHASE.
      if (static_cast<double>(states.currentPower->value) > WALLBOX_CHARGING_THRESHOLD) {
        wallbox_step = phases * VOLTAGE_PER_PHASE * 1;
      } else {
        // Without the charger's lowest current the car's alone counts.
        double min_charging_current =
            static_cast<double>(states.maxChargingCurrent.minValue.value_or(0));
        const devices::Car* car = charge_point->assigned_car;
        if (car != nullptr && car->is_initialized()) {
          min_charging_current = std::max(
              static_cast<double>(car->states().minChargingCurrent.value), min_charging_current);
        }
        wallbox_step = phases * VOLTAGE_PER_PHASE * min_charging_current;
      }
      // Only a gap larger than the step relaxes the charger; otherwise its limit and the surplus
      // stay, and the walk moves on.
      if (gap > wallbox_step) {
        std::tie(charge_point->lpc_charging_power_limit, lpc_surplus_power) =
            _relax_limit(charge_point->lpc_charging_power_limit,
                         charge_point_max_power(*charge_point), lpc_surplus_power);
      }
    } else if (auto* heat_pump = dynamic_cast<HeatPump*>(device)) {
      if (heat_pump->has_interface("smartgridheatpump")) {
        const double gap = device_power_gap(thing_id);
        // An SG-Ready pump is relaxed only when the gap covers its whole maximum power. A level of
        // 2 or more, or none, is lifted and the walk goes on; a lower level steps up to 2 and ends
        // the walk.
        if (gap > heat_pump_max_power(configurations, *heat_pump)) {
          std::optional<int>& limit = heat_pump->lpc_sg_ready_limit;
          if (!limit || *limit >= 2) {
            limit.reset();
          } else {
            limit = 2;
            return;
          }
        }
      } else {
        // A plain heat pump is relaxed without any gap check.
        std::tie(heat_pump->lpc_heating_power_limit, lpc_surplus_power) =
            _relax_limit(heat_pump->lpc_heating_power_limit,
                         heat_pump_max_power(configurations, *heat_pump), lpc_surplus_power);
      }
    } else if (auto* battery = dynamic_cast<Battery*>(device)) {
      const auto& states = battery->states();
      if (!states.powerLimitConsumer) {
        _device_condition(thing_id, 65)
            .error(log, Code(65), "",
                   "Battery {} has no powerLimitConsumer state. can't relax limit", thing_id);
        continue;
      }
      _device_condition_ended(thing_id, 65);
      // A battery is relaxed up to the top of its powerLimitConsumer range.
      std::tie(battery->lpc_battery_power_limit, lpc_surplus_power) = _relax_limit(
          battery->lpc_battery_power_limit, states.powerLimitConsumer->maxValue, lpc_surplus_power);
    } else if (auto* heating_rod = dynamic_cast<HeatingRod*>(device)) {
      if (!heating_rod_config) heating_rod_config = configurations.heating_rod_config();
      std::optional<double>& limit = heating_rod->lpc_heating_power_limit;
      const double lowest = heating_rod_lowest_setpoint(*heating_rod);
      // A rod turned off because its limit lay below its lowest set-point
      // comes back only when the room takes that set-point, and then at it.
      const bool off = limit && *limit < lowest;
      // A rod that is on, or has no limit, is relaxed directly; a rod that is off is relaxed only
      // when the gap exceeds its lowest set-point.
      if (!off || device_power_gap(thing_id) > lowest) {
        std::tie(limit, lpc_surplus_power) = _relax_limit(
            limit, 1000 * heating_rod_config->maxElectricalPower.value(), lpc_surplus_power);
        // A limit still under the lowest set-point after relaxing is raised to it and the surplus
        // counts as used, which ends the walk. Example: lowest 500, limit 0, surplus 200: 200
        // becomes 500 and the surplus 0.
        if (limit && *limit < lowest) {
          limit = lowest;
          lpc_surplus_power = 0.0;
        }
      }
    } else {
      continue;
    }
    // The walk ends once no surplus is left.
    if (lpc_surplus_power <= 0) return;
  }
}

double LimitTier::_get_power_potential_lower_prio_devices(std::string_view current_device_id) {
  const ClsDevices cls = cls_devices_of_pass();
  double power_of_lower_devices = 0.0;
  // Lower priority means earlier in prio_list, so the sum stops at current_device_id; for an id
  // not in the list, every controllable device is summed.
  for (const std::string& thing_id : prio_list) {
    if (thing_id == current_device_id) break;
    const BaseDevice* device = cls.find(thing_id);
    if (device == nullptr) continue;
    const auto* heat_pump = dynamic_cast<const HeatPump*>(device);
    const bool metered = device->has_interface("smartmeterconsumer");
    if (heat_pump != nullptr && device->has_interface("smartgridheatpump")) {
      const StateValRecord* mode = state_record(*device, "sgReadyMode");
      if (mode == nullptr) {
        _device_condition(thing_id, 67)
            .error(log, Code(67), "",
                   "HeatPump {} has no sgReadyMode state.but is smartgridinterface", thing_id);
        continue;
      }
      _device_condition_ended(thing_id, 67);
      // An SG-Ready pump in mode "Off" adds nothing.
      if (mode->value_json() == "Off") continue;
      if (metered) {
        const std::optional<double> power = number_state(*device, "currentPower");
        if (!power) {
          _device_condition(thing_id, 68)
              .error(log, Code(68), "",
                     "HeatPump {} has no currentPower state. cant estimate power", thing_id);
          continue;
        }
        _device_condition_ended(thing_id, 68);
        // A metered SG-Ready pump counts only while it is an active assignable consumer; an
        // unmetered one counts the grid-meter residual.
        if (heat_pump->is_assignable_consumer_active()) power_of_lower_devices += *power;
      } else {
        power_of_lower_devices += _estimated_heatpump_power();
      }
    } else if (heat_pump != nullptr) {
      if (metered) {
        const std::optional<double> power = number_state(*device, "currentPower");
        if (!power) {
          _device_condition(thing_id, 69)
              .error(log, Code(69), "", "HeatPump {} has no currentPower state.", thing_id);
          continue;
        }
        _device_condition_ended(thing_id, 69);
        // A metered plain heat pump counts its power with no activity check.
        power_of_lower_devices += *power;
      } else {
        power_of_lower_devices += _estimated_heatpump_power();
      }
    } else {
      const std::optional<double> power = number_state(*device, "currentPower");
      if (!power) {
        _device_condition(thing_id, 73)
            .error(log, Code(73), "", "HeatPump {} has no currentPower state.", thing_id);
        continue;
      }
      _device_condition_ended(thing_id, 73);
      power_of_lower_devices += *power;
    }
  }
  auto found = negative_lower_power_log_.find(current_device_id);
  // A negative total is clamped to 0 with warning 56, tracked per device asked about and cleared
  // once that device's total is back at or above 0.
  if (power_of_lower_devices < 0) {
    if (found == negative_lower_power_log_.end()) {
      found = negative_lower_power_log_.emplace(std::string(current_device_id),
                                                logging_helpers::ConditionLog{}).first;
    }
    found->second.warning(log, Code(56), "negative",
                          "Calculated power of lower priority devices is negative ({}). "
                          "Setting to 0.",
                          py(power_of_lower_devices));
    return 0.0;
  }
  if (found != negative_lower_power_log_.end()) found->second.clear(log);
  return power_of_lower_devices;
}

// ---------------------------------------------------------------------------
// Export side
// ---------------------------------------------------------------------------

namespace {

// The registered PV device of a configuration's pvThingId, or nullptr.
PV* find_pv(const DeviceManager& device_manager, const json& thing_id) {
  // A non-string id, or a device of another kind, gives nullptr.
  if (!thing_id.is_string()) return nullptr;
  return dynamic_cast<PV*>(device_manager.get_device_by_id(thing_id.get_ref<const std::string&>()));
}

}  // namespace

double LimitTier::_get_lpp_limit() const {
  // Example: lppValue 5000 and one plant whose flag is false with kwPeak 3 give a limit of 5000 ×
  // SAFETY_MARGIN + 3000.
  double lpp_limit = SAFETY_MARGIN * grid_device.states().lppValue.value;
  for (const json& pv_config : configurations.pv_configs) {
    const json thing_id = config_value(pv_config, "pvThingId");
    if (thing_id.is_null()) {
      log.error(Code(0), "No pvThingID in pv config: {}", py(pv_config));
      continue;
    }
    const PV* pv = find_pv(device_manager, thing_id);
    // A PV id with no registered device is skipped here without a log, unlike in the other loops.
    if (pv == nullptr) continue;
    // The plants the grid operator cannot limit may produce on top.
    if (is_false(_get_device_cls_status(*pv, &pv_config))) {
      if (const std::optional<double> kw = kw_peak(pv_config)) lpp_limit += *kw * 1000;
    }
  }
  return lpp_limit;
}

bool LimitTier::_hybrid_inverter_not_in_controll() const {
  // The result starts true and turns false when any export-limiting, controllable inverter reports
  // negative power; configs with no id or no device leave it unchanged.
  bool result = true;
  for (const json& pv_config : configurations.pv_configs) {
    const json thing_id = config_value(pv_config, "pvThingId");
    if (thing_id.is_null()) {
      log.error(Code(18), "No pvThingID in pv config: {}", py(pv_config));
      continue;
    }
    const PV* pv = find_pv(device_manager, thing_id);
    if (pv == nullptr) {
      log.error(Code(19), "No device found for pvThingID: {}", py(thing_id));
      continue;
    }
    if (pv->has_interface("limitgridexport") &&
        truthy(_get_device_cls_status(*pv, &pv_config))) {
      const std::optional<double> power = number_state(*pv, "currentPower");
      if (power && *power < 0) result = false;
    }
  }
  return result;
}

std::optional<double> LimitTier::_max_pv_power(const PV& pv_device, const json& pv_config) const {
  const std::optional<double> kw = kw_peak(pv_config);
  const auto& power_limit_producer = pv_device.states().powerLimitProducer;
  if (!power_limit_producer) {
    // An inverter that does not tell its maximum production: its peak power.
    if (kw) return *kw * 1000;
    log.error(Code(79), "No kwPeak configured for pvThingID: {}", pv_device.nymea_thing_id);
    return std::nullopt;
  }
  // Without kwPeak the inverter's own maximum is used, and error 79 is logged.
  if (!kw) {
    log.error(Code(79), "No kwPeak configured for pvThingID: {}", pv_device.nymea_thing_id);
    return power_limit_producer->maxValue;
  }
  // Example: an inverter maximum of 10000 W with kwPeak 8 gives 8000 W.
  return std::min(power_limit_producer->maxValue, *kw * 1000);
}

bool LimitTier::_relax_lpp_limits(double lpp_controll_power, PV& pv_device,
                                  const json& pv_config) const {
  std::optional<double>& limit = pv_device.lpp_pv_limit;
  // With no limit, or a limit MAX_UP_LIMIT above the plant's current power, there is nothing left
  // to relax, and the call counts as handled.
  if (!limit || *limit >= MAX_UP_LIMIT + std::abs(pv_device.states().currentPower.value))
    return true;
  const double new_limit = *limit + lpp_controll_power;
  const std::optional<double> max_pv_power = _max_pv_power(pv_device, pv_config);
  // false tells update_lpp_limits that this device could not be moved, so it tries the next one.
  if (!max_pv_power) return false;
  // A limit reaching the maximum is dropped rather than kept at the maximum.
  if (new_limit >= *max_pv_power) {
    limit.reset();
  } else {
    limit = new_limit;
  }
  return true;
}

bool LimitTier::_enforce_lpp_limits(double lpp_controll_power, PV& pv_device,
                                    const json& pv_config) const {
  const std::optional<double> max_pv_power = _max_pv_power(pv_device, pv_config);
  if (!max_pv_power) return false;
  std::optional<double>& limit = pv_device.lpp_pv_limit;
  const double current_limit = limit ? std::min(*limit, *max_pv_power) : *max_pv_power;
  const double target_limit = current_limit + lpp_controll_power;
  // The limit stays between MIN_LIMIT and the maximum. Example: maximum 8000, no limit, output
  // −1500 gives 6500; output −9000 gives MIN_LIMIT.
  limit = std::max(static_cast<double>(MIN_LIMIT), std::min(target_limit, *max_pv_power));
  return true;
}

void LimitTier::update_lpp_limits() {
  // Recomputed every cycle, since the flags and PV configurations feed into it; a changed value
  // rebuilds the controller with that value as its setpoint.
  const double lpp_limit = _get_lpp_limit();
  if (!pid_lpp || lpp_limit != current_lpp) {
    log.debug("Updating current LimitTier Controller due new lpp Value {} (old {})", py(lpp_limit),
              built_for_text(current_lpp, pid_lpp != nullptr));
    current_lpp = lpp_limit;
    pid_lpp = _init_pid(current_lpp);
  }
  // The controller compares this setpoint with the grid meter's power negated, so a reading of
  // −4000 W counts as 4000.
  if (pid_lpp->setpoint != current_lpp) pid_lpp->setpoint = current_lpp;
  // The controller is fed every cycle, also while the limit is inactive.
  const std::optional<double> lpp_controll_power =
      pid_lpp->compute(-ntp_device.states().currentPower.value);

  for (const json& pv_config : configurations.pv_configs) {
    const json thing_id = config_value(pv_config, "pvThingId");
    if (thing_id.is_null()) {
      log.error(Code(1), "No pvThingID in pv config: {}", py(pv_config));
      continue;
    }
    PV* pv_device = find_pv(device_manager, thing_id);
    if (pv_device == nullptr) {
      log.error(Code(2), "No device found for pvThingID: {}", py(thing_id));
      continue;
    }
    const bool lpp_active = grid_device.states().isLppActive.value;
    // With LPP inactive, or for a PV that is not controllable (judged by truthy), the limit is
    // dropped and the loop goes on; this comes before any output check.
    if (!lpp_active || !truthy(_get_device_cls_status(*pv_device, &pv_config))) {
      pv_device->lpp_pv_limit.reset();
      log.debug("LPP is unrestricted or device is no cls, no limits applied.");
      continue;
    }
    log.debug("LPP_Status is {}, lpp_limit: {}", py(lpp_active), py(lpp_limit));
    if (!lpp_controll_power) {
      log.warning(Code(57), "PID controller did not return a valid output.");
      // Without an output the rest of the list is left as it is for this cycle.
      return;
    }
    const double output = *lpp_controll_power;
    if (pv_device->has_interface("limitgridexport")) {
      // The inverter limits its export itself: it gets the whole limit.
      pv_device->lpp_pv_limit = lpp_limit;
      continue;
    }
    // Other PV devices are moved only when no controllable hybrid inverter is exporting, or when
    // the output lies outside ±LPP_HYBRID_BAND.
    if (!(_hybrid_inverter_not_in_controll() || std::abs(output) > LPP_HYBRID_BAND)) continue;
    std::optional<double>& limit = pv_device->lpp_pv_limit;
    // A positive output relaxes and zero or below enforces; a successful move ends the pass, so at
    // most one such device changes per cycle.
    if (output > 0) {
      if (!limit || *limit >= MAX_UP_LIMIT + std::abs(pv_device->states().currentPower.value))
        continue;
      log.debug("LPP Limit not reached, relaxing limits with controll_power {}.", py(output));
      if (_relax_lpp_limits(output, *pv_device, pv_config)) return;
    } else {
      // A PV already limited to 0 is passed over for the next one.
      if (limit && *limit == 0) continue;
      log.debug("LPP Limit reached, enforcing limits with controll_power {}.", py(output));
      if (_enforce_lpp_limits(output, *pv_device, pv_config)) return;
    }
    // Without a known maximum the device cannot be moved: try the next one.
  }
}

void LimitTier::update_limits() {
  // The import side runs first, then the export side, each with its own controller and limit
  // fields.
  update_lpc_limits();
  update_lpp_limits();
}

}  // namespace tavrik::power_flow
