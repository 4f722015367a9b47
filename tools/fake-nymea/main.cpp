// fake-nymea: serves a household of the fake nymea over websocket JSON-RPC on
// 127.0.0.1 (--listen ::1: on the IPv6 loopback) until SIGINT or SIGTERM.
//
//   fake-nymea --port 0 --household sim/households/household_full.json
//   listening on 41377
//
// With --tls it serves wss:// with a self-signed certificate made at start
// (as nymea's default server does) and also prints "certificate sha256 FP".
// --handshake-timeout S: the real seconds a connection has to complete TLS
// and the websocket upgrade (nymea's 10 s by default; a TLS hello on the
// plain port is held unanswered that long). --without-energy-plugin: nymea
// without the energy plug-in (every TavrikEnergy method: "No such namespace").
// Prints "listening on PORT" (flushed) once connections are accepted. Exit
// status: 0 after a signal, 2 for bad arguments or an unreadable or invalid
// household, scenario or plant section, 1 when the port cannot be bound.
//
// With --scenario S (or --plant) the plant model (sim/plant_model.hpp) runs
// in real time behind the server, stepped every 0.1 s: the household answers
// the daemon's set-points like real devices and S's events fire as time
// passes. --trace FILE writes its trace (CSV, one row per second).
//
// Without --household it serves the simulated household
// (sim/households/household_sim.json) on the demo scenario
// (sim/demo/scenario.json: a sunny noon whose PV surplus the daemon shares
// among the loads), with the plant model running.
//
// --print-actions writes a line per action that gives a state a new value
// (the daemon repeats many set-points every cycle: a repeat of the value last
// shown is left out) and per refused action, within 0.1 s of its arrival, to
// standard output:
//   action Pool pump: power = true
//   action Wallbox: maxChargingCurrent = 40 (refused: ThingErrorInvalidParameter)
#include <CLI/CLI.hpp>

#include <csignal>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "sim/fake_nymea.hpp"
#include "sim/fake_nymea_server.hpp"
#include "sim/paths.hpp"
#include "sim/plant_model.hpp"
#include "tools/common/command_line.hpp"

namespace {

// Prints the actions from the `from`-th on, each that sets a thing's state to
// another value than the last one printed for it (the daemon repeats many
// set-points every cycle) and every refused one; returns the next index.
class ActionPrinter {
 public:
  explicit ActionPrinter(const tavrik::fakes::FakeNymea& model) : model_(model) {}

  void print_new() {
    const auto actions = model_.action_log();
    if (actions.size() <= next_) return;
    std::map<std::string, std::string> names;
    for (const auto& t : model_.things()) names[t.value("id", std::string())] = t.value("name", std::string());
    for (; next_ < actions.size(); ++next_) {
      const auto& a = actions[next_];
      const std::string state = a.state_name.empty() ? a.action_type_id : a.state_name;
      if (a.accepted) {
        auto [it, added] = last_.try_emplace(a.thing_id + "\n" + state, a.value);
        if (!added && it->second == a.value) continue;
        it->second = a.value;
      }
      const auto name = names.find(a.thing_id);
      std::cout << "action " << (name != names.end() ? name->second : a.thing_id) << ": " << state
                << " = " << a.value.dump();
      if (!a.accepted) std::cout << " (refused: " << a.thing_error << ")";
      std::cout << "\n";
    }
    std::cout << std::flush;
  }

 private:
  const tavrik::fakes::FakeNymea& model_;
  std::size_t next_ = 0;
  std::map<std::string, tavrik::json> last_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Serves a fake nymea household over websocket JSON-RPC on 127.0.0.1 (or ::1).",
               "fake-nymea"};
  int port = 0;
  std::string household;
  app.add_option("--port", port, "TCP port; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  std::string address = "127.0.0.1";
  app.add_option("--listen", address, "loopback address to listen on (127.0.0.1 or ::1)")
      ->check(CLI::IsMember({"127.0.0.1", "::1"}));
  app.add_option("--household", household,
                 "household fixture (JSON); default: the simulated household on the demo scenario");
  std::string scenario, trace;
  bool plant_only = false, show_actions = false;
  app.add_flag("--print-actions", show_actions, "print every action received");
  app.add_option("--scenario", scenario, "scenario of timed events (JSON); runs the plant model");
  app.add_flag("--plant", plant_only, "run the plant model without a scenario");
  app.add_option("--trace", trace, "write the plant model's trace (CSV) to this file");
  bool tls = false;
  app.add_flag("--tls", tls, "serve wss:// with a self-signed certificate");
  double handshake_timeout = tavrik::fakes::FakeNymeaServer::HANDSHAKE_TIMEOUT_S;
  app.add_option("--handshake-timeout", handshake_timeout,
                 "seconds a connection has to complete TLS and the websocket upgrade")
      ->check(CLI::PositiveNumber);
  bool without_energy_plugin = false;
  app.add_flag("--without-energy-plugin", without_energy_plugin,
               "serve no TavrikEnergy namespace (nymea without the energy plug-in)");
  if (const auto status = tavrik::tools::parse_command_line(app, argc, argv)) return *status;

  if (household.empty()) {
    household = tavrik::sim::households_dir() + "/household_sim.json";
    if (scenario.empty()) scenario = tavrik::sim::source_dir() + "/sim/demo/scenario.json";
  }

  tavrik::fakes::FakeNymea model;
  try {
    model = tavrik::fakes::FakeNymea::from_household_file(household);
  } catch (const std::exception& e) {
    std::cerr << "fake-nymea: cannot load household " << household << ": " << e.what() << "\n";
    return 2;
  }

  model.set_energy_plugin(!without_energy_plugin);

  std::unique_ptr<tavrik::fakes::PlantModel> plant;
  if (!scenario.empty() || plant_only || !trace.empty()) {
    try {
      plant = std::make_unique<tavrik::fakes::PlantModel>(
          model, tavrik::fakes::PlantModel::plant_section(household));
      if (!scenario.empty()) plant->load_scenario(tavrik::fakes::Scenario::from_file(scenario));
      if (!trace.empty()) plant->write_trace_file(trace);
    } catch (const std::exception& e) {
      std::cerr << "fake-nymea: " << e.what() << "\n";
      return 2;
    }
  }

  // Block the signals before the server thread starts, so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    tavrik::fakes::FakeNymeaServer server(
        model, port,
        tls ? tavrik::fakes::FakeNymeaServer::Tls::On : tavrik::fakes::FakeNymeaServer::Tls::Off,
        address);
    server.set_handshake_timeout(handshake_timeout);
    if (tls) std::cout << "certificate sha256 " << server.certificate_sha256() << "\n";
    std::cout << "listening on " << server.port() << std::endl;
    ActionPrinter printer(model);
    const timespec tick{0, 100'000'000};
    while (sigtimedwait(&signals, nullptr, &tick) < 0) {
      if (plant) {
        try {
          plant->step();
        } catch (const std::exception& e) {  // a thing removed under it, say: keep serving
          std::cerr << "fake-nymea: plant model: " << e.what() << "\n";
        }
      }
      if (show_actions) printer.print_new();
    }
    server.stop();
    if (show_actions) printer.print_new();
  } catch (const std::exception& e) {
    std::cerr << "fake-nymea: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
