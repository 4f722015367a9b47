/*
 * Provides an interactive console over a running EMS. run_inspection_shell reads lines with
 * readline, keeps non-empty ones in the history and passes each to inspection_command. That
 * function parses the first word and prints the matching view of devices, controllers,
 * configuration, state, period or connection. The loop ends when inspection_command returns false
 * for quit or exit, or when readline signals end of input.
 */
#include "tavrik/ems/inspection_shell.hpp"

#include <readline/history.h>
#include <readline/readline.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/ems/ems.hpp"

namespace tavrik {

namespace {

const char* HELP =
    "Commands:\n"
    "  usecases            enabled use cases\n"
    "  devices             registered devices\n"
    "  device <thing id>   one device and its states\n"
    "  controllers         registered controllers\n"
    "  config              configuration records\n"
    "  state               the published state\n"
    "  period              planning period and current slot\n"
    "  connection          nymea connection settings\n"
    "  quit | exit         leave the shell and start controlling\n";

// A non-empty password prints as *** and an absent or empty one as None, so the value itself is
// never printed.
std::string masked(const std::optional<std::string>& secret) {
  return secret && !secret->empty() ? "***" : "None";
}

}  // namespace

bool inspection_command(EMS& ems, const std::string& line, std::ostream& out) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  // A blank or whitespace-only line does nothing and keeps the shell running.
  if (cmd.empty()) return true;
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "help" || cmd == "?") {
    out << HELP;
  } else if (cmd == "usecases") {
    out << fmt::format("{}", py(ems.use_cases)) << "\n";
  } else if (cmd == "devices") {
    for (const auto& d : ems.device_manager().devices()) out << d->repr() << "\n";
  } else if (cmd == "device") {
    std::string id;
    in >> id;
    devices::BaseDevice* d = ems.device_manager().get_device_by_id(id);
    if (d == nullptr) {
      out << "No device " << id << "\n";
    } else {
      out << d->repr() << "\n";
      if (const auto* states = d->states_base()) out << states->repr() << "\n";
      out << "interfaces: " << fmt::format("{}", py(d->interfaces)) << "\n";
    }
  } else if (cmd == "controllers") {
    for (const auto* c : ems.controllers()) out << c->repr() << "\n";
  } else if (cmd == "config") {
    const auto& config = ems.brenvolt_config();
    out << "use cases: " << fmt::format("{}", py(config.use_cases)) << "\n";
    out << "battery: " << config.battery_config().repr() << "\n";
    out << "charging: " << config.charging_config().repr() << "\n";
    out << "heating rod: " << config.heating_rod_config().repr() << "\n";
    for (const auto& [id, conf] : config.heating_configs) out << "heating " << id << ": " << conf.repr() << "\n";
    for (const auto& [id, conf] : config.switch_configs) out << "switch " << id << ": " << conf.repr() << "\n";
    out << "pv: " << fmt::format("{}", py(config.pv_configs)) << "\n";
    out << "ems: " << config.ems_config.repr() << "\n";
  } else if (cmd == "state") {
    if (ems.tavrik_state_handler) {
      out << ems.tavrik_state_handler->get_json_state() << "\n";
    } else {
      out << "No state handler yet\n";
    }
  } else if (cmd == "period") {
    out << "period: " << ems.current_period_start.str() << " - " << ems.current_period_end.str()
        << "\n";
    // An empty result means the current time lies in no slot.
    if (auto slot = ems._get_current_slot()) {
      out << "current slot: " << slot->str() << "\n";
    } else {
      out << "current slot: None\n";
    }
  } else if (cmd == "connection") {
    out << "host: " << ems.host << " port: " << ems.port
        << " user: " << (ems.user ? *ems.user : std::string("None"))
        << " password: " << masked(ems.password) << "\n";
  } else {
    out << "Unknown command " << cmd << " (help lists them)\n";
  }
  return true;
}

void run_inspection_shell(EMS& ems) {
  std::cout << "tavrik inspection shell; 'help' lists the commands, 'quit' goes on.\n";
  while (true) {
    // readline returns null at end of input. Otherwise its buffer is copied into a string and
    // freed.
    char* raw = ::readline("tavrik> ");
    if (raw == nullptr) break;
    std::string line(raw);
    std::free(raw);
    if (!line.empty()) ::add_history(line.c_str());
    if (!inspection_command(ems, line, std::cout)) break;
  }
}

}  // namespace tavrik
