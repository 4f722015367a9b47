// The whole library in one include.
//
// For programs and tests that use the daemon as a library (tools, the
// simulator, ad-hoc checks): it includes the device kinds, the controllers,
// the registry, the energy manager, the optimizer client, schedules, the
// daemon's entry and runner, the time and averaging helpers, the nymea
// handlers and published state, the named signals and the log formatters, and
// makes their main names reachable directly in `namespace tavrik`:
//
//   tavrik::EMS, tavrik::DeviceManager, tavrik::ThingNotFoundError,
//   tavrik::Schedule, tavrik::round_time, tavrik::ChargingSessionConfigHandler
//   tavrik::TavOpt and the optimizer's request records (tavrik::PVOptConf, ...)
//   tavrik::all_signals and the sixteen named signals (tavrik::ems_initialized)
//   tavrik::devices, tavrik::controllers, tavrik::signals,
//   tavrik::logging_helpers, tavrik::helpers (round_time, MeanAggregator, ...)
//
// The daemon's own modules include only the headers they need, never this one.
//
// Including it sets up nothing: no log handler is installed, the coloured
// output keeps its own formatter type (`logging_helpers::monkey_patch_formatter`
// is the daemon's logging set-up's business), no connection is opened and no
// object is built. Including it twice changes nothing.
#pragma once

#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/controllers/battery_controller.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/controllers/charge_point_controller.hpp"
#include "tavrik/controllers/heat_pump_controller.hpp"
#include "tavrik/controllers/heating_rod_controller.hpp"
#include "tavrik/controllers/pv_controller.hpp"
#include "tavrik/controllers/switch_controller.hpp"
#include "tavrik/core/helpers.hpp"
#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/daemon/runner.hpp"
#include "tavrik/daemon/tavrikd.hpp"
#include "tavrik/devices/base_device.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/device_manager.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/devices/epex_data_source.hpp"
#include "tavrik/devices/grid_support.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/ems/ems.hpp"
#include "tavrik/nymea/battery_config_handler.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/nymea/nymea_client.hpp"
#include "tavrik/nymea/tavrik_state.hpp"
#include "tavrik/optimizer/opti_confs.hpp"
#include "tavrik/optimizer/tav_opt.hpp"
#include "tavrik/records/schedule.hpp"

namespace tavrik {

// The cloud optimizer client and its request records.
using optimizer::BaseConf;
using optimizer::CpConf;
using optimizer::ElectricDemandConf;
using optimizer::FloorHeatingConf;
using optimizer::HeatpumpConf;
using optimizer::HouseConf;
using optimizer::NtpConf;
using optimizer::PVConf;
using optimizer::PVForecastConf;
using optimizer::PVOptConf;
using optimizer::TavOpt;
using optimizer::TavOptUrls;

// The named signals.
using signals::all_signals;
using signals::all_signals_receivers;
using signals::battery_config_changed;
using signals::default_limit_priolist_changed;
using signals::default_pv_surplus_priolist_changed;
using signals::dev_config_pv_surplus_changed;
using signals::device_added;
using signals::device_removed;
using signals::ems_initialized;
using signals::evcharging_state_changed;
using signals::evpluggedin_state_changed;
using signals::forecast_changed;
using signals::limit_priolist_changed;
using signals::operating_state_changed;
using signals::pv_surplus_priolist_changed;
using signals::pv_surplus_priolist_updated;
using signals::slot_changed;
using signals::tavrikstate_changed;

// The time and averaging helpers under their module's name as well: the
// same functions and types as tavrik::round_time and so on.
namespace helpers {
using tavrik::MeanAggregator;
using tavrik::next_datetime;
using tavrik::next_timestamp;
using tavrik::Numeric;
using tavrik::round_time;
using tavrik::sort_by_type_order;
}  // namespace helpers

}  // namespace tavrik
