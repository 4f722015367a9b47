// The base of the PV-surplus power-flow manager: the device registry, the
// stored PV-surplus priority list and the solar excess.
//
// The solar excess is the power that leaves the household at the net transfer
// point because PV produces more than the house uses, read from the grid
// meter (positive while importing) and, as the caller chooses, corrected by
// the home battery's power (positive while charging):
//
//   battery_charge_is_surplus  net_only  charging (P_bat > 0)  discharging (P_bat < 0)
//   true (default)             false     P_bat - P_grid        P_bat - P_grid
//   false                      false     -P_grid               P_bat - P_grid
//   either                     true      -P_grid               -P_grid
//
// Without a battery every variant is -P_grid. A grid meter whose optional
// `connected` state is present and not true gives none in every variant; no
// grid meter at all is an Error "No NTP defined".
//
// The system never builds this class alone: PrioPowerFlowManager derives from
// it and replaces the priority-list receiver with its merge.
#pragma once

#include <any>
#include <optional>
#include <vector>

#include "tavrik/records/configurations.hpp"
#include "tavrik/core/signals.hpp"

namespace tavrik {

class DeviceManager;

// Manages the power flow between devices based on their schedules and control
// power.
class PowerFlowManager : public Trackable {
 public:
  // Stores the registry (which must outlive the manager); the stored list
  // starts empty. Nothing else: no logger, no signal connection.
  explicit PowerFlowManager(DeviceManager& device_manager);
  virtual ~PowerFlowManager() = default;
  PowerFlowManager(const PowerFlowManager&) = delete;
  PowerFlowManager& operator=(const PowerFlowManager&) = delete;

  // The solar excess in W (see the top of this file), or none while the grid
  // meter reports that it is not connected. Looks the grid meter and the
  // battery up on every call. Throws Error "No NTP defined" without a grid
  // meter; a meter or battery without a snapshot fails with the device's
  // error.
  virtual std::optional<double> get_solar_excess(bool battery_charge_is_surplus = true,
                                                 bool net_only = false);

  // Receiver of pv_surplus_priolist_changed, data PvSurplusPriolists (the
  // default list, then the active list): stores the active list. Throws
  // TypeError for any other payload and leaves the stored list unchanged.
  virtual void on_priolist_changed(const std::any& sender, const std::any& data);

  // The device registry.
  DeviceManager& device_manager;
  // The stored PV-surplus priority list, highest priority first.
  std::vector<PriolistEntry> _priolist;
};

}  // namespace tavrik
