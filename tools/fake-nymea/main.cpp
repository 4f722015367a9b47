// fake-nymea: serves a household of the fake nymea over websocket JSON-RPC on
// 127.0.0.1 until SIGINT or SIGTERM.
//
//   fake-nymea --port 0 --household sim/households/household_full.json
//   listening on 41377
//
// With --tls it serves wss:// with a self-signed certificate made at start
// (as nymea's default server does) and also prints "certificate sha256 FP".
// Prints "listening on PORT" (flushed) once connections are accepted. Exit
// status: 0 after a signal, 2 for bad arguments or an unreadable or invalid
// household, scenario or plant section, 1 when the port cannot be bound.
//
// With --scenario S (or --plant) the plant model (sim/plant_model.hpp) runs
// in real time behind the server, stepped every 0.1 s: the household answers
// the daemon's set-points like real devices and S's events fire as time
// passes. --trace FILE writes its trace (CSV, one row per second).
#include <CLI/CLI.hpp>

#include <csignal>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "sim/fake_nymea.hpp"
#include "sim/fake_nymea_server.hpp"
#include "sim/plant_model.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Serves a fake nymea household over websocket JSON-RPC on 127.0.0.1.",
               "fake-nymea"};
  int port = 0;
  std::string household;
  app.add_option("--port", port, "TCP port; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--household", household, "household fixture (JSON)")->required();
  std::string scenario, trace;
  bool plant_only = false;
  app.add_option("--scenario", scenario, "scenario of timed events (JSON); runs the plant model");
  app.add_flag("--plant", plant_only, "run the plant model without a scenario");
  app.add_option("--trace", trace, "write the plant model's trace (CSV) to this file");
  bool tls = false;
  app.add_flag("--tls", tls, "serve wss:// with a self-signed certificate");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  tavrik::fakes::FakeNymea model;
  try {
    model = tavrik::fakes::FakeNymea::from_household_file(household);
  } catch (const std::exception& e) {
    std::cerr << "fake-nymea: cannot load household " << household << ": " << e.what() << "\n";
    return 2;
  }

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
        tls ? tavrik::fakes::FakeNymeaServer::Tls::On : tavrik::fakes::FakeNymeaServer::Tls::Off);
    if (tls) std::cout << "certificate sha256 " << server.certificate_sha256() << "\n";
    std::cout << "listening on " << server.port() << std::endl;
    int sig = 0;
    if (plant) {
      const timespec tick{0, 100'000'000};
      while (sigtimedwait(&signals, nullptr, &tick) < 0) {
        try {
          plant->step();
        } catch (const std::exception& e) {  // a thing removed under it, say: keep serving
          std::cerr << "fake-nymea: plant model: " << e.what() << "\n";
        }
      }
    } else {
      sigwait(&signals, &sig);
    }
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "fake-nymea: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
