#include "tavrik/controllers/capabilities.hpp"

#include "tavrik/controllers/base_controller.hpp"

namespace tavrik::controllers {

namespace {

// Runs `read` (which reads accessors of `ctrl`); false when an accessor could
// not answer because something it reads is missing, true when all answered.
// Any other failure propagates.
template <class F>
bool members_readable(const BaseController& ctrl, F&& read) {
  try {
    read();
    return true;
  } catch (const AttributeError&) {
    return false;
  } catch (const AssertionError&) {
    // A device without a snapshot yet cannot answer any state read.
    if (!ctrl.device().is_initialized()) return false;
    throw;
  }
}

}  // namespace

ControllableController* is_controllable(BaseController* ctrl) {
  auto* cap = dynamic_cast<ControllableController*>(ctrl);
  if (cap == nullptr) return nullptr;
  const bool ok = members_readable(*ctrl, [cap] {
    (void)cap->current_power();
    (void)cap->min_power();
    (void)cap->max_power();
  });
  return ok ? cap : nullptr;
}

ShiftableController* is_shiftable(BaseController* ctrl) {
  auto* cap = dynamic_cast<ShiftableController*>(ctrl);
  if (cap == nullptr) return nullptr;
  const bool ok = members_readable(*ctrl, [cap] {
    (void)cap->daily_runtime_exceeded();
    (void)cap->switch_down_blocked();
  });
  return ok ? cap : nullptr;
}

PvSurplusFaultController* is_pv_surplus_fault(BaseController* ctrl) {
  return dynamic_cast<PvSurplusFaultController*>(ctrl);
}

BatteryPrioController* is_battery_prio(BaseController* ctrl) {
  auto* cap = dynamic_cast<BatteryPrioController*>(ctrl);
  if (cap == nullptr) return nullptr;
  const bool ok = members_readable(*ctrl, [cap] {
    (void)cap->current_power();
    (void)cap->battery_power_rate_limit();
  });
  return ok ? cap : nullptr;
}

}  // namespace tavrik::controllers
