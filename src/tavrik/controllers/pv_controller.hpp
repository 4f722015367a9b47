// Controller for PV devices: applies the grid operator's export or production
// limit to one PV inverter.
//
// The grid-limit tier leaves the limit each PV device has to respect in the
// device's `lpp_pv_limit` (W, none = no limit; always none when the household
// has no grid-support thing and therefore no tier). The energy manager builds
// one PVController per PV device while the use case "HemsUseCasePv" is enabled
// and calls `update()` once per control cycle, after the tier has run. The
// controller takes no part in the PV-surplus sharing (no capability), and its
// `enabled` flag is not looked at.
//
// `update()`, by the inverter's interfaces, the first that matches:
//   "limitgridexport"    limit present: set_export_limit(limit) (the device
//                        switches enableExportLimit on first when it is off);
//                        none: set_enable_pv_limit(false)
//   "limitableproducer"  limit present: set_max_production_power(limit) (the
//                        device switches activateLpp on first when it is off);
//                        none: enable_power_limit_producer(false)
//   neither              nothing
// An inverter with both interfaces is driven through its export limit only.
// The limit goes out unchanged (W, no rounding) and the actions are sent every
// cycle, also when the inverter already reports the same values.
//
// Keeps nothing between cycles besides whether it has already reported a
// missing state. Nothing is reset at cleanup: the last limit stays on the
// inverter until the next run writes it afresh.
//
// Catches nothing: an error of a device command or of the nymea client leaves
// `update()`. One gap is handled here: a thing class that names the interface
// but lacks a state the commands need (enableExportLimit/exportLimit, or
// activateLpp/powerLimitProducer) gets an error with event code 102, once
// while the state stays missing, and the write is skipped.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/devices/pv.hpp"

namespace tavrik::controllers {

class PVController : public TypedController<devices::PV> {
  TAVRIK_CONTROLLER_CLASS(PVController)

 public:
  // TypeError "Device is not of class PV." for a device of another kind.
  explicit PVController(devices::BaseDevice& device);

  // There is no optimization for PV devices: always true.
  bool is_optimization_enabled() override;
  // PV optimization is always enabled for PV devices: always true.
  bool is_pv_optimization_enabled() override;
  // Applies the limit once (see the top of this file).
  void update() override;

 private:
  // True when the snapshot holds every named state; otherwise reports the
  // first missing one (once while it stays missing) and answers false.
  bool has_states(std::string_view interface_name, std::initializer_list<std::string_view> names);

  // The state last reported as missing ("" while nothing is missing).
  std::string missing_reported_;
};

}  // namespace tavrik::controllers
