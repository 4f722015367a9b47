/*
 * Decides the SG-Ready level or PV surplus a heat pump gets each cycle. The factory checks that
 * the device is a heat pump and picks the SG-Ready controller or the PV-surplus one from the
 * interfaces the device reports. SGReadyHPController keeps one desired level per source:
 * price-slot changes set the dynamic-pricing level and hold it for a while, and
 * handle_shiftable_power_request moves the PV ladder level one step per call. update() takes the
 * level of the current mode, clamps it to the SG-Ready version and the LPC limit, and applies it
 * subject to the minimum dwell time. It also sums the day's high-level runtime, which caps the
 * ladder. PVSurplusHPController only passes the last surplus and the LPC power limit on to the
 * device.
 */
#include "tavrik/controllers/heat_pump_controller.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::controllers {

namespace {

using devices::HeatPump;
using devices::SGReady;

// Signal of the pricing device that fires when the price slot changes; it is connected in
// _connect_signals and _enter_price_mode and disconnected by the same name.
constexpr std::string_view SLOT_SIGNAL = "currentSlot_changed";

// Defaults of the heating configuration record, used where a number is absent
// or of the wrong kind.
constexpr double DEFAULT_PV_SURPLUS_THRESHOLD_W = 1400.0;
// In kW, unlike the threshold above in W: _pv_surplus_threshold_high multiplies it by 1000 before
// comparing.
constexpr double DEFAULT_MAX_ELECTRICAL_POWER_KW = 10.0;
// In seconds, compared against differences of now() readings.
constexpr double DEFAULT_DURATION_MIN_AFTER_TURN_ON_S = 900.0;
constexpr double DEFAULT_DURATION_MIN_DWELL_S = 600.0;

// The enum's number (1..4), so levels can be compared and stepped by arithmetic.
int lvl(SGReady level) { return static_cast<int>(level); }

// The number a field holds; none when it is absent or of another kind.
template <class F>
std::optional<double> opt_number(const F& field) {
  // Only has_value() leads to a read, so an absent or foreign field gives none instead of
  // throwing.
  if (!field.has_value()) return std::nullopt;
  return static_cast<double>(field.value());
}

// The field's number or the record default, e.g. an absent pvSurplusThreshold gives 1400.
template <class F>
double number_or(const F& field, double fallback) {
  const std::optional<double> v = opt_number(field);
  return v ? *v : fallback;
}

// An absent or foreign field counts as false, so relative pricing and the controllable local
// system stay off unless set true.
template <class F>
bool flag(const F& field) {
  return field.has_value() && field.value();
}

// Exact, case-sensitive match against each mode's text from value(); any other text gives none.
std::optional<HPOptimizationMode> parse_mode(std::string_view text) {
  for (auto mode : {HPOptimizationMode::OptimizationModePVSurplus,
                    HPOptimizationMode::OptimizationModeDynamicPricing,
                    HPOptimizationMode::OptimizationModeOff}) {
    if (value(mode) == text) return mode;
  }
  return std::nullopt;
}

// Runs in the member initializer, so a device that is not a HeatPump throws TypeError before the
// base controller is built.
devices::BaseDevice& require_heat_pump(devices::BaseDevice& device) {
  if (dynamic_cast<HeatPump*>(&device) == nullptr) {
    throw TypeError("Device is not of class HeatPump.");
  }
  return device;
}

}  // namespace

// --- HPOptimizationMode ----------------------------------------------------------------------

std::string_view value(HPOptimizationMode mode) {
  // This text is what parse_mode matches against, so configuration values must equal it exactly.
  switch (mode) {
    case HPOptimizationMode::OptimizationModePVSurplus: return "OptimizationModePVSurplus";
    case HPOptimizationMode::OptimizationModeDynamicPricing:
      return "OptimizationModeDynamicPricing";
    case HPOptimizationMode::OptimizationModeOff: return "OptimizationModeOff";
  }
  return "";
}

// Same matching as get_opti_mode, but an unknown text throws ValueError showing its repr.
HPOptimizationMode hp_optimization_mode_from(std::string_view text) {
  if (auto mode = parse_mode(text)) return *mode;
  throw ValueError(fmt::format("{} is not a valid HPOptimizationMode", repr(text)));
}

// The controller's CLASS_NAME for each class value of the factory.
std::string_view hp_controller_class_name(HPControllerClass cls) {
  switch (cls) {
    case HPControllerClass::SGReadyHPController: return SGReadyHPController::CLASS_NAME;
    case HPControllerClass::PVSurplusHPController: return PVSurplusHPController::CLASS_NAME;
  }
  return "";
}

// --- HPController ----------------------------------------------------------------------------

HPController::HPController(devices::BaseDevice& device, HeatingConfiguration config,
                           devices::DynamicElectricityPricing* pricing)
    : TypedController(require_heat_pump(device)),
      heating_config(std::move(config)),
      dyn_pricing(pricing) {
  // Replays the last announcement at once: false during the daemon's set-up,
  // true for a controller built after the energy manager's first cycle.
  signals::ems_initialized.connect(this, &HPController::_on_ems_initialized);
}

void HPController::_on_ems_initialized(const std::any& sender, const std::any& data) {
  // A signal without data counts as not initialized; until true, _on_price_slot_changed makes no
  // pricing decision.
  _ems_initialized = data.has_value() ? signal_value<bool>(data, "data") : false;
}

// Base defaults: no power offered, no optimization; SGReadyHPController overrides all three,
// PVSurplusHPController none.
double HPController::available_power_for_system() { return 0.0; }

bool HPController::is_optimization_enabled() { return false; }

bool HPController::is_pv_optimization_enabled() { return false; }

void HPController::_disconnect_signals() {
  signals::ems_initialized.disconnect(this, &HPController::_on_ems_initialized);
}

// Signals go first so no slot change arrives while the device is reset to its neutral setting; the
// base cleanup comes last.
void HPController::cleanup() {
  _disconnect_signals();
  _reset_device_on_cleanup();
  BaseController::cleanup();
}

// The SG-Ready interface is checked first, so a device reporting both gets the SG-Ready
// controller.
HPControllerClass HPController::hp_controller_class_factory(devices::BaseDevice& device) {
  if (dynamic_cast<HeatPump*>(&device) == nullptr) {
    throw TypeError("Device is not of class HeatPump.");
  }
  // The interface, not the device class, chooses the controller; a heat pump with neither throws
  // ValueError below.
  if (device.has_interface("smartgridheatpump")) return HPControllerClass::SGReadyHPController;
  if (device.has_interface("pvsurplusheatpump")) return HPControllerClass::PVSurplusHPController;
  throw ValueError(
      "Heat pump does not support 'smartgridheatpump' or 'pvsurplusheatpump' interface.");
}

// Builds the controller the factory chose; the closing throw is reached only for a value outside
// the enum.
std::unique_ptr<HPController> make_hp_controller(HPControllerClass cls,
                                                 devices::BaseDevice& device,
                                                 HeatingConfiguration heating_config,
                                                 devices::DynamicElectricityPricing* dyn_pricing) {
  switch (cls) {
    case HPControllerClass::SGReadyHPController:
      return std::make_unique<SGReadyHPController>(device, std::move(heating_config), dyn_pricing);
    case HPControllerClass::PVSurplusHPController:
      return std::make_unique<PVSurplusHPController>(device, std::move(heating_config),
                                                     dyn_pricing);
  }
  throw ValueError("Unknown heat pump controller class.");
}

// --- SGReadyHPController: construction -----------------------------------------------------

SGReadyHPController::SGReadyHPController(devices::BaseDevice& device,
                                         HeatingConfiguration config,
                                         devices::DynamicElectricityPricing* pricing)
    : Shiftable(device, std::move(config), pricing), sg_ready2nymeaval(HeatPump::sg_ready2nymeaval) {
  // Both clock readings start here, so the first _accumulate_runtime interval counts from
  // construction.
  _last_update_ts = now();
  _last_update_monotonic = active_clock().monotonic();
  log().info("Heat pump SG-Ready standard version: {} (max level: {}).", _sg_ready_version(),
             lvl(_max_sg_ready_level()));
  // A pump already at level 3 or 4 starts its on-time now, so the minimum on-time counts from this
  // start, not from its real switch-on.
  const std::optional<SGReady> actual = _actual_level();
  if (actual && lvl(*actual) >= 3) {
    _turn_high_time = now();
    log().info("Heat pump was already active at startup (SG-Ready {}). Resuming on-time tracking.",
               *_sg_ready_mode_text());
  }
  // Comes last because it may decide a pricing level at once; it throws for dynamic-pricing mode
  // without a pricing device, which fails construction.
  _connect_signals();
}

// --- SGReadyHPController: fault state and switch-down lock ---------------------------------

void SGReadyHPController::set_device_pv_surplus_fault_state() {
  // Only the ladder's level is forced to Standard; update() applies it like any other level.
  _desired_pv_sg_ready_level = SGReady::Standard;
  _ntp_fault_log.error(log(), logging::Code(99), "",
                       "NTP is not connected. Setting heat pump SG-Ready levels to default to "
                       "avoid overloading the grid.");
}

// Clearing the fault log lets a later NTP fault be logged again.
void SGReadyHPController::pv_surplus_fault_ended() { _ntp_fault_log.clear(log()); }

// True only at level 3 or 4 with a known switch-on time and less than the minimum on-time gone by;
// e.g. high at t=1000 with 900 s blocks until t=1900.
bool SGReadyHPController::switch_down_blocked() const {
  const std::optional<SGReady> actual = _actual_level();
  if (!actual || lvl(*actual) <= 2 || !_turn_high_time) return false;
  return now() - *_turn_high_time <
         number_or(heating_config.durationMinAfterTurnOn, DEFAULT_DURATION_MIN_AFTER_TURN_ON_S);
}

// The counterpart of switch_down_blocked at level 3 or 4; at level 2 or below, or with an unknown
// level or switch-on time, both return false.
bool SGReadyHPController::device_can_be_switched_down() {
  const std::optional<SGReady> actual = _actual_level();
  if (!actual || lvl(*actual) <= 2 || !_turn_high_time) return false;
  return now() - *_turn_high_time >=
         number_or(heating_config.durationMinAfterTurnOn, DEFAULT_DURATION_MIN_AFTER_TURN_ON_S);
}

// An absent mode counts as PV surplus (see get_opti_mode).
bool SGReadyHPController::is_pv_optimization_enabled() {
  return get_opti_mode() == HPOptimizationMode::OptimizationModePVSurplus;
}

// --- SGReadyHPController: daily runtime ----------------------------------------------------

bool SGReadyHPController::daily_runtime_exceeded() const {
  // The daily cap holds only in PV-surplus mode; dynamic pricing may run the pump high without
  // limit.
  if (get_opti_mode() != HPOptimizationMode::OptimizationModePVSurplus) return false;
  return _would_exceed_daily_runtime() || _has_exceeded_daily_runtime();
}

// Whether a new high phase, which must last at least the minimum on-time, would reach the cap:
// e.g. 6400 s done + 900 s ≥ 7200 s gives true. No cap configured gives false.
bool SGReadyHPController::_would_exceed_daily_runtime() const {
  const std::optional<double> max_total = opt_number(heating_config.durationMaxTotal);
  if (!max_total) return false;
  return _today_high_seconds + number_or(heating_config.durationMinAfterTurnOn,
                                         DEFAULT_DURATION_MIN_AFTER_TURN_ON_S) >=
         *max_total;
}

// True once the day's high seconds reach the cap; no cap gives false.
bool SGReadyHPController::_has_exceeded_daily_runtime() const {
  const std::optional<double> max_total = opt_number(heating_config.durationMaxTotal);
  if (!max_total) return false;
  return _today_high_seconds >= *max_total;
}

// Local calendar date, so the count restarts at local midnight; an unset date also counts as a new
// day.
void SGReadyHPController::_reset_daily_runtime_if_new_day() {
  const DateTime local = active_clock().local_now();
  const LocalDate today{local.year, local.month, local.day};
  if (_last_runtime_date != today) {
    _today_high_seconds = 0.0;
    _last_runtime_date = today;
  }
}

void SGReadyHPController::_accumulate_runtime(double t) {
  _reset_daily_runtime_if_new_day();
  // The interval is the time that really passed (the clock's monotonic
  // reading), so a step of the wall clock either way adds nothing and takes
  // nothing away; `t` stays the instant of this accounting.
  const double mono = active_clock().monotonic();
  // Clamped at 0 in case the monotonic reading is ever below the stored one.
  const double elapsed = std::max(0.0, mono - _last_update_monotonic);
  _last_update_monotonic = mono;
  _last_update_ts = t;
  // The whole interval counts for the level reported now.
  const std::optional<SGReady> actual = _actual_level();
  // The clock readings have already moved on, so an interval with an unknown level is dropped, not
  // carried over.
  if (!actual) return;
  // Levels 3 and 4 count as high: 10 s spent at level 3 adds 10 s.
  if (lvl(*actual) >= lvl(SGReady::Increased)) _today_high_seconds += elapsed;
}

// --- SGReadyHPController: dynamic pricing --------------------------------------------------

void SGReadyHPController::_on_price_slot_changed(const std::any& sender, const std::any& payload) {
  // A controller built during set-up skips here, and its first pricing decision waits for the next
  // slot change, since _connect_signals already marked the slot connected and the price mode
  // active.
  if (!_ems_initialized) {
    log().debug("EMS not initialized yet, skipping controller update.");
    return;
  }
  if (get_opti_mode() == HPOptimizationMode::OptimizationModeDynamicPricing) {
    _apply_dyn_pricing_level();
  }
}

void SGReadyHPController::_connect_signals() {
  // Only dynamic-pricing mode connects at construction; other modes connect later through
  // _enter_price_mode when update() sees the mode.
  if (get_opti_mode() != HPOptimizationMode::OptimizationModeDynamicPricing) return;
  devices::DynamicElectricityPricing* pricing = get_dyn_pricing_thing();
  if (pricing == nullptr) {
    throw ValueError("Dynamic pricing device required for OptimizationModeDynamicPricing");
  }
  pricing->get_signal(std::string(SLOT_SIGNAL))
      .connect(this, &SGReadyHPController::_on_price_slot_changed);
  // Both flags keep _enter_price_mode from connecting a second time or deciding again before a
  // mode change.
  _price_slot_connected = true;
  _price_mode_active = true;
  _on_price_slot_changed({}, {});
}

void SGReadyHPController::_disconnect_signals() {
  HPController::_disconnect_signals();
  // Warns when no pricing device is known now.
  (void)get_dyn_pricing_thing();
  // The slot signal is process-wide (every device's `currentSlot_changed` is
  // the same one): end the receiver whether or not a pricing device is known
  // now, so that none stays behind.
  tavrik::signal(SLOT_SIGNAL).disconnect(this, &SGReadyHPController::_on_price_slot_changed);
  // Cleared so that a later _enter_price_mode would connect again.
  _price_slot_connected = false;
}

// Warns on every call without a pricing device, and several paths call it each cycle.
devices::DynamicElectricityPricing* SGReadyHPController::get_dyn_pricing_thing() {
  if (dyn_pricing != nullptr) return dyn_pricing;
  log().warning(logging::Code(61), "No dynamic electricity pricing thing available.");
  return nullptr;
}

// None without a pricing device or a usable threshold; otherwise whether the price is under it.
// Relative: deviation -12 % vs threshold -10 gives true; absolute: 24.5 ct/kWh vs 25 gives true.
std::optional<bool> SGReadyHPController::is_under_dyn_pricing_threshold() {
  devices::DynamicElectricityPricing* pricing = get_dyn_pricing_thing();
  if (pricing == nullptr) return std::nullopt;
  const auto& states = pricing->states();
  const std::int64_t deviation = states.averageDeviation.value;
  const double price = states.currentTotalCost.value;
  log().debug("Current deviation: {:f} %", static_cast<double>(deviation));
  log().debug("Current price: {:f} ct/kWh", price);

  const auto& threshold_field = heating_config.priceThreshold;
  // An absent or foreign flag means the absolute price is compared.
  const bool relative = flag(heating_config.relativePriceEnabled);
  const std::string_view unit = relative ? "%" : "ct/kWh";
  log().debug("Price threshold: {} {}", threshold_field.repr(), unit);
  const std::optional<double> threshold = opt_number(threshold_field);
  if (!threshold) {
    // No decision can be taken: the caller holds level 2.
    log().error(logging::Code(59), "Price threshold not found in heating config.");
    return std::nullopt;
  }
  if (relative) {
    // The integer deviation is compared as a double against the configured threshold.
    const bool under = static_cast<double>(deviation) < *threshold;
    log().debug("Current deviation {} % is {} threshold {} %.", deviation,
                under ? "below" : "above", threshold_field.repr());
    return under;
  }
  const bool under = price < *threshold;
  log().debug("Current price {} ct/kWh is {} threshold {} ct/kWh.", py(price),
              under ? "below" : "above", threshold_field.repr());
  return under;
}

void SGReadyHPController::_apply_dyn_pricing_level() {
  log().debug("Updating heatpump SG-Ready level based on dynamic pricing...");
  // A second lookup after the one in the caller, so a missing device warns more than once here.
  if (get_dyn_pricing_thing() == nullptr) {
    log().warning(logging::Code(66), "No dynamic pricing available, skipping update.");
    return;
  }
  const std::optional<bool> under = is_under_dyn_pricing_threshold();
  if (!under) {
    // Without a threshold the heat pump stays at the default level until a
    // later decision.
    _desired_dyn_sg_ready_level = SGReady::Standard;
    _dyn_sg_ready_reset_at.reset();
    return;
  }
  // The level holds until _dyn_sg_ready_reset_at; update() turns it back to Standard once that
  // time has passed.
  if (*under) {
    log().info("Price below threshold: setting SG Ready 3 for 20 minutes.");
    _desired_dyn_sg_ready_level = SGReady::Increased;
    _dyn_sg_ready_reset_at = now() + DYN_PRICE_HIGH_HOLD_S;
  } else {
    log().info("Price above threshold: keeping SG Ready 2 (default) for 15 minutes.");
    _desired_dyn_sg_ready_level = SGReady::Standard;
    _dyn_sg_ready_reset_at = now() + DYN_PRICE_DEFAULT_HOLD_S;
  }
}

// Runs every cycle in pricing mode but decides only when the mode was inactive in the last cycle
// or the slot is connected for the first time; update() clears _price_mode_active in other modes,
// so each return decides again.
void SGReadyHPController::_enter_price_mode() {
  bool decide = !_price_mode_active;
  _price_mode_active = true;
  if (!_price_slot_connected && dyn_pricing != nullptr) {
    dyn_pricing->get_signal(std::string(SLOT_SIGNAL), /*create=*/true)
        .connect(this, &SGReadyHPController::_on_price_slot_changed);
    _price_slot_connected = true;
    decide = true;
  }
  // A mode switched to dynamic pricing during the run decides at once rather
  // than at the next slot change.
  if (decide) _on_price_slot_changed({}, {});
}

// --- SGReadyHPController: modes and levels -------------------------------------------------

bool SGReadyHPController::request_switch_off() {
  // Refused (false) until the minimum on-time has passed; it only sets the ladder level, which
  // update() applies.
  if (!device_can_be_switched_down()) return false;
  log().info("Turning heat pump to default (SG Ready 2 – switching to default).");
  _desired_pv_sg_ready_level = SGReady::Standard;
  return true;
}

// At level 3 or 4, the draw above the level-2 mean: 2600 W now with meanSgr2 900 gives 1700. Never
// negative; 0 when either figure is unknown.
double SGReadyHPController::available_power_for_system() {
  const std::optional<SGReady> actual = _actual_level();
  if (!actual || lvl(*actual) <= 2) return 0.0;
  const std::optional<double> p = current_power();
  const std::optional<double> base = opt_number(heating_config.meanSgr2);
  if (!p || !base) return 0.0;
  return std::max(0.0, *p - *base);
}

bool SGReadyHPController::is_optimization_enabled() {
  return get_opti_mode() != HPOptimizationMode::OptimizationModeOff;
}

// Sets Standard directly, without clamping or dwell time, so cleanup always leaves the neutral
// level.
void SGReadyHPController::_reset_device_on_cleanup() { exec_sg_ready_action(SGReady::Standard); }

// None when the device has no states or no currentPower state.
std::optional<double> SGReadyHPController::current_power() const {
  if (device().states_base() == nullptr) return std::nullopt;
  const auto& state = device().states().currentPower;
  if (!state) return std::nullopt;
  return state->value;
}

// 1.5 × the surplus threshold, capped at the maximum electrical power in W: 1400 W gives min(2100,
// 10000) = 2100.
double SGReadyHPController::_pv_surplus_threshold_high() const {
  return std::min(
      number_or(heating_config.pvSurplusThreshold, DEFAULT_PV_SURPLUS_THRESHOLD_W) * 1.5,
      number_or(heating_config.maxElectricalPower, DEFAULT_MAX_ELECTRICAL_POWER_KW) * 1000.0);
}

// Absent gives PV surplus; a foreign or unknown value gives Off. Each distinct unknown repr is
// logged once, and a valid mode resets that memory, so the same text logs again later.
HPOptimizationMode SGReadyHPController::get_opti_mode() const {
  const auto& field = heating_config.optimizationMode;
  if (field.is_absent()) {
    _reported_unknown_mode.reset();
    return HPOptimizationMode::OptimizationModePVSurplus;
  }
  if (field.has_value()) {
    if (auto mode = parse_mode(field.value())) {
      _reported_unknown_mode.reset();
      return *mode;
    }
  }
  // A mode this controller does not know: the heat pump is treated as off
  // (level 2) instead of failing every cycle.
  const std::string text = field.repr();
  if (_reported_unknown_mode != text) {
    _reported_unknown_mode = text;
    log().error(logging::Code(60),
                "Unknown heat pump optimization mode {}. Treating the heat pump as off (SG-Ready "
                "2).",
                text);
  }
  return HPOptimizationMode::OptimizationModeOff;
}

// Off disables and every other mode enables; the enabled checks keep repeated calls from toggling
// again.
void SGReadyHPController::handle_enabling() {
  if (get_opti_mode() == HPOptimizationMode::OptimizationModeOff) {
    log().debug("Optimization mode is off, disabling controller after setting default value.");
    if (enabled) disable();
  } else if (!enabled) {
    enable();
  }
}

// No states, an absent state or an unknown text give "1.1"; only "1.0" and "1.1" are returned as
// reported.
std::string SGReadyHPController::_sg_ready_version() const {
  if (device().states_base() == nullptr) return "1.1";
  const auto& state = device().states().sgReadyStandard;
  if (state && state->value != "1.0" && state->value != "1.1") {
    // Read several times a cycle: warned when a text starts, not each time.
    _unknown_standard_log.warning(log(), logging::Code(27), state->value,
                                  "Unknown SG-Ready standard version '{}'. Assuming 1.1.",
                                  state->value);
    return "1.1";
  }
  _unknown_standard_log.clear(log());
  return state ? state->value : "1.1";
}

// Version 1.0 allows level 4 (High); 1.1 stops at level 3.
SGReadyHPController::SGReady SGReadyHPController::_max_sg_ready_level() const {
  return _sg_ready_version() == "1.0" ? SGReady::High : SGReady::Increased;
}

// Clamps first to the version maximum, then to the LPC limit: 4 on version 1.1 becomes 3, and an
// LPC limit of 2 makes it 2.
SGReadyHPController::SGReady SGReadyHPController::_sgr_within_max_value(SGReady value) const {
  const std::string version = _sg_ready_version();
  const SGReady version_max = version == "1.0" ? SGReady::High : SGReady::Increased;
  if (lvl(value) > lvl(version_max)) {
    log().debug("SG-Ready value {} exceeds version {} maximum {}. Clamping.", lvl(value), version,
                lvl(version_max));
    value = version_max;
  }
  const std::optional<int> limit = device().lpc_sg_ready_limit;
  // A limit of 0 counts as no limit.
  if (limit && *limit != 0 && lvl(value) > *limit) {
    _above_limit_log.warning(log(), logging::Code(37), fmt::format("{} {}", lvl(value), *limit),
                             "Value {} exceeds maximum allowed value {}. Clamping to maximum.",
                             lvl(value), *limit);
    return static_cast<SGReady>(*limit);
  }
  _above_limit_log.clear(log());
  return value;
}

// Accepts 1..4 with an entry in sg_ready2nymeaval, anything else throws TypeError; the state is
// written only when the reported mode text differs, and nothing is sent when no mode is reported.
void SGReadyHPController::exec_sg_ready_action(int value) {
  const auto it = value >= 1 && value <= 4 ? sg_ready2nymeaval.find(static_cast<SGReady>(value))
                                           : sg_ready2nymeaval.end();
  if (it == sg_ready2nymeaval.end()) {
    throw TypeError("SG Ready value needs to be one of 1,2,3,4. Provided value: " +
                    std::to_string(value));
  }
  const std::optional<std::string> reported = _sg_ready_mode_text();
  if (!reported) {
    log().warning(logging::Code(38), "SG Ready mode not available for this heat pump.");
    return;
  }
  if (*reported != it->second) device().set_sg_ready_state(it->second);
}

// Changes the level subject to the minimum dwell time measured from the last change; an unknown
// current level blocks any change.
void SGReadyHPController::_apply_level_with_min_dwell(SGReady desired) {
  const double t = now();
  const std::optional<SGReady> actual = _actual_level();
  if (!actual) {
    _no_sg_ready_mode_log.warning(log(), logging::Code(39), "",
                                  "SG Ready mode not available for this heat pump. Cannot "
                                  "enforce minimum dwell time.");
    return;
  }
  _no_sg_ready_mode_log.clear(log());
  const int current = lvl(*actual);
  const int wanted = lvl(desired);
  const double min_dwell = number_or(heating_config.durationMinDwell, DEFAULT_DURATION_MIN_DWELL_S);
  // An unchanged level leaves the entry time alone, so the dwell time keeps counting from the last
  // real change.
  if (wanted == current) return;

  // E.g. 3 → 2 at t=0 with 600 s dwell: going back to 3 at t=300 is refused, going to 1 is not.
  if (current == 2) {
    // Level 2 is left at once, except back to the level just left.
    if (lvl(_level_before_current) == wanted && _sg_ready_entered_at &&
        t - *_sg_ready_entered_at < min_dwell) {
      log().debug("can't leave SGR≥2 before minimum dwell time {} has elapsed. .",
                  py(t - *_sg_ready_entered_at));
      return;
    }
  } else if (!(current >= 3 && wanted >= 3)) {
    // Levels 1, 3 and 4 are kept for the dwell time (3 <-> 4 moves at once).
    if (_sg_ready_entered_at && t - *_sg_ready_entered_at < min_dwell) {
      log().debug("can't leave SGR {} before minimum dwell time {} has elapsed. .", current,
                  py(t - *_sg_ready_entered_at));
      return;
    }
  }
  // The entry time resets on every change, 3 ↔ 4 included.
  _sg_ready_entered_at = t;
  // Level 4 is recorded as 3, so after 4 → 2 a return to 3 also waits for the dwell time.
  _level_before_current = current <= 3 ? static_cast<SGReady>(current) : SGReady::Increased;
  exec_sg_ready_action(desired);
}

// --- SGReadyHPController: PV-surplus ladder ------------------------------------------------

double SGReadyHPController::_level2_draw_offset() const {
  // The heat pump's own draw at level 2 counts as available surplus.
  return opt_number(heating_config.meanSgr2).value_or(0.0);
}

// Threshold 1400, meanSgr2 800: a surplus of 700 mean / 900 now becomes 1500/1700, both ≥ 1400,
// giving level 3 unless both also reach the high threshold on a version that allows level 4.
SGReadyHPController::SGReady SGReadyHPController::_compute_target_level(double power_mean,
                                                                         double power_now) const {
  // A reached cap forces Standard even while the pump is high.
  if (_has_exceeded_daily_runtime()) return SGReady::Standard;
  const SGReady actual = _actual_level().value_or(SGReady::Standard);
  // Only a new high phase is stopped early; a running one may go on until the total itself is
  // reached.
  if (lvl(actual) < 3 && _would_exceed_daily_runtime()) return SGReady::Standard;

  const double thresh = number_or(heating_config.pvSurplusThreshold, DEFAULT_PV_SURPLUS_THRESHOLD_W);
  const double offset = _level2_draw_offset();
  power_mean += offset;
  power_now += offset;

  const bool above = power_mean >= thresh && power_now >= thresh;
  const bool below = power_mean < thresh && power_now < thresh;
  bool above_high = false;
  if (lvl(_max_sg_ready_level()) >= 4) {
    const double high = _pv_surplus_threshold_high();
    above_high = power_mean >= high && power_now >= high;
  }
  if (above_high) return SGReady::High;
  if (above) return SGReady::Increased;
  if (below) return SGReady::Standard;
  // Mean and current figures on different sides of the threshold: keep.
  return _desired_pv_sg_ready_level;
}

// Moves the ladder level one step toward the target and returns the expected draw change: positive
// on turning high, zero or negative on returning to 2. The level itself is applied by update().
double SGReadyHPController::handle_shiftable_power_request(double power_mean_for_device,
                                                           double power_now_for_device) {
  // Dynamic pricing leaves the ladder untouched and requests no power.
  if (get_opti_mode() == HPOptimizationMode::OptimizationModeDynamicPricing) return 0.0;
  const double t = now();
  // Capped by the version maximum only; the LPC limit is applied later in update().
  const int target = std::min(lvl(_compute_target_level(power_mean_for_device, power_now_for_device)),
                              lvl(_max_sg_ready_level()));
  const int prev = lvl(_desired_pv_sg_ready_level);

  if (target > prev) {
    _desired_pv_sg_ready_level = static_cast<SGReady>(prev + 1);
    _sg_ready_level_since = t;
    log().debug("Surplus {:.0f} W → stepping up to SG-Ready {}.", power_mean_for_device, prev + 1);
  } else if (target < prev) {
    const double min_on =
        number_or(heating_config.durationMinAfterTurnOn, DEFAULT_DURATION_MIN_AFTER_TURN_ON_S);
    // A step down waits for the minimum on-time since the last ladder change: level 3 since t=1000
    // with 900 s holds until t=1900.
    if (_sg_ready_level_since && t - *_sg_ready_level_since < min_on) return 0.0;
    const int lowered = prev - 1;
    _desired_pv_sg_ready_level = static_cast<SGReady>(lowered);
    if (lowered > 2) {
      _sg_ready_level_since = t;
    } else {
      // Below level 3 there is no on-time to wait for.
      _sg_ready_level_since.reset();
    }
    log().debug("Surplus {:.0f} W → stepping down to SG-Ready {}.", power_mean_for_device, lowered);
  }

  const int now_level = lvl(_desired_pv_sg_ready_level);
  // The first step into level 3 starts the on-time that switch_down_blocked and
  // device_can_be_switched_down measure.
  if (prev < 3 && now_level >= 3) {
    _turn_high_time = t;
    // The figure the ladder compared: the surplus with the level-2 draw added.
    log().info("Surplus {:.0f} W ≥ threshold {:.0f} W → heat pump high (SG-Ready {}).",
               power_mean_for_device + _level2_draw_offset(),
               number_or(heating_config.pvSurplusThreshold, DEFAULT_PV_SURPLUS_THRESHOLD_W),
               now_level);
    const std::optional<double> p = current_power();
    const std::optional<double> m3 = opt_number(heating_config.meanSgr3);
    if (!p || !m3) return 0.0;
    // Expected extra draw: meanSgr3 2500 with 900 W now gives 1600.
    return std::max(0.0, *m3 - *p);
  }
  if (prev >= 3 && now_level < 3) {
    const std::string reason =
        _has_exceeded_daily_runtime()
            ? std::string("Max daily runtime reached")
            : fmt::format("Surplus {:.0f} W below threshold, min runtime elapsed",
                          power_mean_for_device);
    log().info("{} → heat pump to default (SG-Ready 2).", reason);
    const std::optional<double> m2 = opt_number(heating_config.meanSgr2);
    const std::optional<double> p = current_power();
    if (!m2 || !p) return 0.0;
    // Expected drop: meanSgr2 900 with 2400 W now gives -1500; never positive.
    return std::min(0.0, *m2 - *p);
  }
  return 0.0;
}

// --- SGReadyHPController: the cycle ----------------------------------------------------------

void SGReadyHPController::update() {
  handle_enabling();
  // Runtime is counted before any new level, so the interval just ended is credited to the level
  // held during it.
  _accumulate_runtime(now());
  // Off keeps Standard, and it is still applied at the end of this call after handle_enabling
  // disabled the controller.
  SGReady desired = SGReady::Standard;
  const HPOptimizationMode mode = get_opti_mode();
  if (mode == HPOptimizationMode::OptimizationModeDynamicPricing) {
    _enter_price_mode();
    // Once the hold has passed the pricing level falls back to Standard until the next decision.
    if (_dyn_sg_ready_reset_at && now() >= *_dyn_sg_ready_reset_at) {
      _desired_dyn_sg_ready_level = SGReady::Standard;
      _dyn_sg_ready_reset_at.reset();
    }
    desired = _desired_dyn_sg_ready_level;
  } else {
    // Marking price mode inactive makes a later return to it decide at once; the slot stays
    // connected, and _on_price_slot_changed does nothing outside pricing mode.
    _price_mode_active = false;
    if (mode == HPOptimizationMode::OptimizationModePVSurplus) {
      // While the ladder is below level 3 the on-time markers are cleared, so the switch-down
      // checks and the step-down wait find none.
      if (lvl(_desired_pv_sg_ready_level) < 3) {
        _turn_high_time.reset();
        _sg_ready_level_since.reset();
      }
      desired = _desired_pv_sg_ready_level;
    }
  }
  // Clamped before the dwell check, so the dwell rules compare the level that will really be set.
  _apply_level_with_min_dwell(_sgr_within_max_value(desired));
}

// None when the device has no states or no sgReadyMode state.
std::optional<std::string> SGReadyHPController::_sg_ready_mode_text() const {
  if (device().states_base() == nullptr) return std::nullopt;
  const auto& state = device().states().sgReadyMode;
  if (!state) return std::nullopt;
  return state->value;
}

// None only when no mode is reported.
std::optional<SGReadyHPController::SGReady> SGReadyHPController::_actual_level() const {
  const std::optional<std::string> text = _sg_ready_mode_text();
  if (!text) return std::nullopt;
  const auto it = HeatPump::nymeaval2sg_ready.find(*text);
  // A reported text missing from the map is read as Standard.
  return it == HeatPump::nymeaval2sg_ready.end() ? SGReady::Standard : it->second;
}

// --- PVSurplusHPController ---------------------------------------------------------------------

PVSurplusHPController::PVSurplusHPController(devices::BaseDevice& device,
                                             HeatingConfiguration config,
                                             devices::DynamicElectricityPricing* pricing)
    : Shiftable(device, std::move(config), pricing) {}

// The fixed surplus is what update() passes to the device until the next power request replaces
// it.
void PVSurplusHPController::set_device_pv_surplus_fault_state() {
  _pv_surplus = FAULT_PV_SURPLUS_W;
  _ntp_fault_log.error(log(), logging::Code(98), "",
                       "NTP is not connected. Setting PV surplus of heat pump to -500 W to avoid "
                       "overloading the grid.");
}

void PVSurplusHPController::pv_surplus_fault_ended() { _ntp_fault_log.clear(log()); }

std::optional<double> PVSurplusHPController::current_power() const {
  if (device().states_base() == nullptr) return std::nullopt;
  const auto& state = device().states().currentPower;
  if (!state) return std::nullopt;
  return state->value;
}

// Keeps only the current figure; the mean is not used and no power change is requested.
double PVSurplusHPController::handle_shiftable_power_request(double power_mean_for_device,
                                                             double power_now_for_device) {
  _pv_surplus = power_now_for_device;
  return 0.0;
}

// Pushes the last surplus every cycle; the LPC settings are written only for devices with the
// limitableconsumer interface.
void PVSurplusHPController::update() {
  log().debug("PV Surplus heatpump controller for {} updating...", device().repr());
  devices::HeatPump& hp = device();
  hp.set_actual_pv_surplus(_pv_surplus);
  if (!hp.has_interface("limitableconsumer")) return;
  hp.set_controllable_local_system(flag(heating_config.controllableLocalSystem));
  // A known LPC limit switches LPC on with that limit as the consumer limit; none switches LPC
  // off.
  if (const std::optional<double> limit = hp.lpc_heating_power_limit) {
    log().debug("Setting powerlimit to max allowed value {} due to LPC.", py(*limit));
    hp.set_activate_lpc(true);
    hp.set_power_limit_consumer(*limit);
  } else {
    hp.set_activate_lpc(false);
  }
}

// Cleanup leaves the device with zero surplus.
void PVSurplusHPController::_reset_device_on_cleanup() { device().set_actual_pv_surplus(0.0); }

}  // namespace tavrik::controllers
