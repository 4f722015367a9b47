// What the end-to-end tests share: the built programs run as child processes
// (the standalone fake nymea and the daemon), a client for the fake's control
// namespace, and waits in real time with a deadline.
//
// Every child gets a scratch directory as HOME (fakes/child_process.hpp).
// Only 127.0.0.1 (and ::1, for a fake started with "--listen ::1") is ever
// contacted.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/child_process.hpp"
#include "fakes/scratch_dir.hpp"
#include "sim/paths.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/nymea/ws_nymea_client.hpp"

namespace tavrik::e2e {

inline std::string fake_nymea_path() { return sim::binary_dir() + "/fake-nymea"; }
inline std::string tavrikd_path() { return sim::binary_dir() + "/tavrikd"; }
inline std::string household(const std::string& name) {
  return sim::households_dir() + "/household_" + name + ".json";
}

using Clock = std::chrono::steady_clock;

// Polls `done` every 50 ms until it holds or `seconds` pass. A nymea error
// (the fake refusing connections for a while) counts as not yet.
inline bool wait_until(const std::function<bool()>& done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  auto holds = [&] {
    try {
      return done();
    } catch (const NymeaError&) {
      return false;
    }
  };
  while (Clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return holds();
}

using testing::read_file;

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

using testing::ScratchDir;

using Child = testing::ChildProcess;

// A client of the fake's control namespace over the websocket (`host` with
// its scheme; with the fake's credentials when it has some). It reconnects
// when its connection broke (the fake drops every connection on request) or
// its token was refused (the fake forgot it).
class Control {
 public:
  explicit Control(int port, std::string host = "ws://127.0.0.1",
                   std::optional<std::string> user = std::nullopt,
                   std::optional<std::string> password = std::nullopt)
      : port_(port), host_(std::move(host)), user_(std::move(user)), password_(std::move(password)) {}

  json call(const std::string& method, const json& params = json::object()) {
    for (int attempt = 0;; ++attempt) {
      try {
        if (!client_) {
          client_ = std::make_unique<WsNymeaClient>(host_, port_, user_, password_, 5.0);
          client_->handshake();
        }
        return client_->call(method, params);
      } catch (const NymeaRequestError& e) {
        if (e.status != "unauthorized" || attempt == 2) throw;
        client_.reset();
      } catch (const NymeaError&) {
        client_.reset();
        if (attempt == 2) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  json calls(const std::string& method) { return call("FakeNymea.GetCallLog", {{"method", method}})["calls"]; }
  json actions() { return call("FakeNymea.GetActionLog")["actions"]; }
  json writes() { return call("FakeNymea.GetWriteLog")["writes"]; }
  json state(const std::string& thing, const std::string& name) {
    return call("FakeNymea.GetStateValue", {{"thingId", thing}, {"stateName", name}})["value"];
  }
  void set_state(const std::string& thing, const std::string& name, const json& value) {
    call("FakeNymea.SetStateValue", {{"thingId", thing}, {"stateName", name}, {"value", value}});
  }
  json record(const std::string& key) { return call("FakeNymea.GetEnergyRecord", {{"key", key}})["value"]; }
  void set_record(const std::string& key, const json& value) {
    call("FakeNymea.SetEnergyRecord", {{"key", key}, {"value", value}});
  }

  // The connections the daemon made: those that read the thing classes (the
  // energy manager does so once per run; this client never does).
  std::set<std::int64_t> daemon_connections() {
    std::set<std::int64_t> ids;
    for (const auto& c : calls("Integrations.GetThingClasses")) ids.insert(c["connection"].get<std::int64_t>());
    return ids;
  }
  // The daemon's JSONRPC.Hello calls: one per run that got as far as the
  // thing classes.
  std::size_t daemon_hellos() {
    const auto ids = daemon_connections();
    std::size_t n = 0;
    for (const auto& c : calls("JSONRPC.Hello")) n += ids.count(c["connection"].get<std::int64_t>());
    return n;
  }
  // The operating state the daemon published last (none before its first).
  std::optional<int> operating_state() {
    const json rec = record("tavrikState");
    if (!rec.is_object() || !rec.contains("currentState") || !rec["currentState"].is_string())
      return std::nullopt;
    const json state = json::parse(rec["currentState"].get<std::string>(), nullptr, false);
    if (!state.is_object() || !state.contains("operating_state")) return std::nullopt;
    return state["operating_state"].get<int>();
  }

 private:
  int port_;
  std::string host_;
  std::optional<std::string> user_, password_;
  std::unique_ptr<WsNymeaClient> client_;
};

// The fake nymea serving a household on a free port of 127.0.0.1 (wss://
// with "--tls" among the arguments, ::1 with "--listen ::1").
// `user`/`password`: the household's credentials, for the control client.
class FakeNymeaProcess {
 public:
  FakeNymeaProcess(const ScratchDir& dir, std::vector<std::string> args,
                   std::optional<std::string> user = std::nullopt,
                   std::optional<std::string> password = std::nullopt)
      : tls_(std::find(args.begin(), args.end(), "--tls") != args.end()),
        host_(std::search(args.begin(), args.end(), IPV6.begin(), IPV6.end()) != args.end()
                  ? "[::1]"
                  : "127.0.0.1"),
        child_(fake_nymea_path(), with_port(std::move(args)), dir, "fake-nymea") {
    const std::string mark = "listening on ";
    wait_until([&] { return child_.out().find(mark) != std::string::npos || !child_.running(); }, 10.0);
    wait_until([&] { return child_.out().ends_with('\n') || !child_.running(); }, 10.0);
    const std::string out = child_.out();
    const auto at = out.find(mark);
    if (at == std::string::npos || (at != 0 && out[at - 1] != '\n'))
      throw std::runtime_error("fake-nymea did not start: " + out + child_.err());
    port_ = std::stoi(out.substr(at + mark.size()));
    const std::string fp_mark = "certificate sha256 ";
    if (const auto fp = out.find(fp_mark); fp != std::string::npos)
      certificate_sha256_ = out.substr(fp + fp_mark.size(), out.find('\n', fp) - fp - fp_mark.size());
    control_ = std::make_unique<Control>(port_, (tls_ ? "wss://" : "ws://") + host_, user, password);
  }

  int port() const { return port_; }
  // With --tls: the fingerprint the fake printed ("AB:CD:...").
  const std::string& certificate_sha256() const { return certificate_sha256_; }
  Control& control() { return *control_; }
  Child& child() { return child_; }

 private:
  static std::vector<std::string> with_port(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", "0"});
    return args;
  }
  static inline const std::vector<std::string> IPV6 = {"--listen", "::1"};
  bool tls_;
  std::string host_;  // the address it listens on, as in a URL
  Child child_;
  int port_ = 0;
  std::string certificate_sha256_;
  std::unique_ptr<Control> control_;
};

}  // namespace tavrik::e2e
