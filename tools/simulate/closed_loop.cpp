#include "closed_loop.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "sim/fake_nymea.hpp"
#include "sim/plant_model.hpp"
#include "sim/scenario.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/thing_id.hpp"
#include "tavrik/daemon/runner.hpp"
#include "tavrik/nymea/nymea_client.hpp"
#include "tavrik/records/configurations.hpp"

namespace tavrik::simulate {

namespace {

// Where the optimizer and the PV forecast service are "reached": nobody
// listens on port 1 of the loopback, so every request is refused at once.
constexpr const char* NOWHERE_URL = "http://127.0.0.1:1/";
// The fake's logs are emptied this often (simulated s).
constexpr double LOG_CLEAR_INTERVAL_S = 60.0;
// Pause before a crashed energy manager is started again (s), as a service
// manager restarting the daemon would take.
constexpr double RESTART_PAUSE_S = 5.0;
// Distinct log messages kept for the report.
constexpr std::size_t KEPT_MESSAGES = 12;

// Counts the records at WARNING and above, keeps the first distinct ones and
// passes lines on to standard error at the chosen level.
class CountingHandler : public logging::Handler {
 public:
  explicit CountingHandler(std::optional<int> echo_level) : echo_level_(echo_level) {}

  std::size_t warnings = 0;
  std::size_t errors = 0;
  std::map<std::string, std::size_t> kept;
  double start = 0.0;  // epoch s of the scenario start

 protected:
  void emit(const logging::LogRecord& record, const std::string& line) override {
    if (echo_level_ && record.levelno >= *echo_level_) {
      // Simulated seconds since the start ahead of the line.
      fmt::print(stderr, "{:9.1f} {} {}\n", record.created - start, record.name, line);
    }
    if (record.levelno < logging::WARNING) return;
    (record.levelno >= logging::ERROR ? errors : warnings) += 1;
    const std::string key = fmt::format("{} {}", record.levelname, record.message);
    auto it = kept.find(key);
    if (it != kept.end()) {
      ++it->second;
    } else if (kept.size() < KEPT_MESSAGES) {
      kept.emplace(key, 1);
    }
  }

 private:
  std::optional<int> echo_level_;
};

// Installs the counting handler on "tavrik" for the life of the run.
class LogCounter {
 public:
  explicit LogCounter(std::optional<int> echo_level)
      : logger_(logging::get_logger("tavrik")),
        old_level_(logger_.level()),
        handler_(std::make_shared<CountingHandler>(echo_level)) {
    int level = logging::WARNING;
    if (echo_level) level = std::min(level, *echo_level);
    logger_.set_level(level);
    logger_.set_propagate(false);
    logger_.add_handler(handler_);
  }
  ~LogCounter() {
    logger_.remove_handler(handler_);
    logger_.set_level(old_level_);
    logger_.set_propagate(true);
  }
  LogCounter(const LogCounter&) = delete;
  LogCounter& operator=(const LogCounter&) = delete;
  CountingHandler& operator*() { return *handler_; }

 private:
  logging::Logger& logger_;
  int old_level_;
  std::shared_ptr<CountingHandler> handler_;
};

// A private folder for the optimizer's files, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrik-sim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw Error("cannot make a temporary folder");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// Epoch s of SIM_DATE at the local time of day (s after midnight).
double local_start(double time_of_day_s) {
  std::tm tm{};
  if (std::sscanf(SIM_DATE, "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3) {
    throw ValueError("bad simulation date");
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const long whole = static_cast<long>(std::floor(time_of_day_s));
  tm.tm_hour = static_cast<int>(whole / 3600);
  tm.tm_min = static_cast<int>(whole % 3600 / 60);
  tm.tm_sec = static_cast<int>(whole % 60);
  const std::time_t t = std::mktime(&tm);
  if (t == -1) throw ValueError("bad simulation start time");
  return static_cast<double>(t) + (time_of_day_s - static_cast<double>(whole));
}

bool truly(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// The record of a list whose `key` names the thing, or nullptr.
const json* record_for(const std::optional<json>& list, const char* key, const std::string& id) {
  if (!list || !list->is_array()) return nullptr;
  for (const json& record : *list) {
    if (!record.is_object()) continue;
    const auto it = record.find(key);
    if (it != record.end() && it->is_string() && same_thing_id(it->get<std::string>(), id)) {
      return &record;
    }
  }
  return nullptr;
}

template <class F>
double seconds(const F& field) {
  return field.has_value() ? static_cast<double>(field.value()) : 0.0;
}

// What the figures watch, read from the household's energy records after the
// scenario's first events: the managed loads with their minimum times, the
// controllable local systems, the charge point.
struct Watched {
  std::vector<LoadWatch> loads;
  std::vector<std::string> cls;
  std::string charge_point;     // trace name
  std::string charge_point_id;  // thing id
};

Watched watched(const fakes::FakeNymea& fake, const fakes::PlantModel& plant) {
  Watched out;
  const auto use_cases = fake.energy_record("availableUseCases");
  // The energy manager registers a device only with its use case enabled.
  const auto enabled = [&](const char* use_case) {
    if (!use_cases || !use_cases->is_array()) return false;
    for (const json& u : *use_cases) {
      if (u == use_case) return true;
    }
    return false;
  };
  const auto switches = fake.energy_record("switchConfigurations");
  const auto heating = fake.energy_record("heatingConfigurations");
  const auto charging = fake.energy_record("chargingConfigurations");
  const auto charging_opt = fake.energy_record("chargingOptimizationConfigurations");
  const auto rods = fake.energy_record("heatingRodConfigurations");
  const auto batteries = fake.energy_record("batteryConfigurations");
  for (const json& thing : fake.things()) {
    const std::string id = thing.value("id", "");
    const std::string kind = plant.kind(id);
    const std::string name = plant.trace_name(id);
    if (name.empty()) continue;
    if (kind == "switch" && enabled("HemsUseCaseSwitch")) {
      if (const json* r = record_for(switches, "switchThingId", id)) {
        const SwitchConfiguration c = SwitchConfiguration::from_nymea_record(*r);
        out.loads.push_back({name, LoadWatch::Kind::SWITCH, seconds(c.durationMinAfterTurnOn)});
      }
    } else if ((kind == "sgReadyHeatPump" || kind == "pvSurplusHeatPump") &&
               enabled("HemsUseCaseHeating")) {
      if (const json* r = record_for(heating, "heatPumpThingId", id)) {
        if (kind == "sgReadyHeatPump") {
          const HeatingConfiguration c = HeatingConfiguration::from_json(*r);
          out.loads.push_back({name, LoadWatch::Kind::SG_HEAT_PUMP,
                               seconds(c.durationMinAfterTurnOn), seconds(c.durationMinDwell)});
        }
        if (truly(*r, "controllableLocalSystem")) out.cls.push_back(name);
      }
    } else if (kind == "chargePoint" && enabled("HemsUseCaseCharging")) {
      if (out.charge_point.empty()) {
        out.charge_point = name;
        out.charge_point_id = id;
      }
      if (const json* r = record_for(charging, "evChargerThingId", id)) {
        const ChargingConfiguration c = ChargingConfiguration::from_json(*r);
        out.loads.push_back(
            {name, LoadWatch::Kind::CHARGE_POINT, seconds(c.durationMinAfterTurnOn)});
      }
      if (const json* r = record_for(charging_opt, "evChargerThingId", id)) {
        if (truly(*r, "controllableLocalSystem")) out.cls.push_back(name);
      }
    } else if (kind == "heatingRod" && enabled("HemsUseCaseHeatingRod")) {
      if (const json* r = record_for(rods, "heatingRodThingId", id)) {
        if (truly(*r, "controllableLocalSystem")) out.cls.push_back(name);
      }
    } else if (kind == "battery" && enabled("HemsUseCaseBattery")) {
      if (const json* r = record_for(batteries, "batteryThingId", id)) {
        if (truly(*r, "controllableLocalSystem")) out.cls.push_back(name);
      }
    }
  }
  return out;
}

// The energy manager's nymea client in the simulation: requests go to the
// fake as built objects (no text encoding in between, as the fake's own
// in-process client does for the sake of its tests), and the replies to
// Integrations.GetThings and Integrations.GetStateTypes, which cannot change
// while a scenario runs (no event adds or removes a thing), are answered
// again from the first reply, pruned as the client reads them. The call still
// reaches the client's reply checks every time.
class SimNymeaClient : public JsonRpcNymeaClient {
 public:
  SimNymeaClient(fakes::FakeNymea& fake, std::string user, std::string password)
      : JsonRpcNymeaClient(std::move(user), std::move(password)), fake_(fake) {}

 protected:
  json transact(const json& request, const ReplyFilter& keep) override {
    const auto method = request.find("method");
    const bool cached = method != request.end() && method->is_string() &&
                        (*method == "Integrations.GetThings" || *method == "Integrations.GetStateTypes");
    std::string key;
    if (cached) {
      key = method->get<std::string>() + request.value("params", json::object()).dump();
      const auto it = cache_.find(key);
      if (it != cache_.end()) {
        json reply = it->second;
        reply["id"] = request["id"];
        return reply;
      }
    }
    fakes::FakeResponse r = fake_.handle(request, session_);
    if (!r.reply) throw NymeaTimeout("the fake nymea sent no reply");
    keep.apply(*r.reply);
    if (cached && r.reply->value("status", "") == "success") cache_.emplace(key, *r.reply);
    return std::move(*r.reply);
  }

 private:
  fakes::FakeNymea& fake_;
  fakes::FakeSession session_;
  std::map<std::string, json> cache_;
};

bool is_transport_failure(const std::exception& e) {
  return dynamic_cast<const NymeaConnectionRefused*>(&e) != nullptr ||
         dynamic_cast<const NymeaConnectionLost*>(&e) != nullptr ||
         dynamic_cast<const NymeaTimeout*>(&e) != nullptr;
}

// A new energy manager as the daemon's runner builds one: a set-up ended by a
// changed device set starts over at once, one ended by the connection after
// 5 s; anything else reaches the caller.
std::unique_ptr<EMS> build_ems(const DaemonOptions& args, const RunnerEnv& env) {
  while (true) {
    try {
      return set_up_ems(args, env);
    } catch (const DeviceAddedRemovedError&) {
      continue;
    } catch (const std::exception& e) {
      if (!is_transport_failure(e)) throw;
      active_clock().sleep(5.0);
    }
  }
}

std::string stem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

std::string seconds_text(double s) {
  return std::isinf(s) ? std::string("never") : fmt::format("{:.0f}", s);
}

}  // namespace

long long resident_kB() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

ClosedLoopResult run_closed_loop(const ClosedLoopOptions& options) {
  const auto wall_start = std::chrono::steady_clock::now();
  ClosedLoopResult result;
  result.name = stem(options.scenario);
  LogCounter counter(options.log_level);

  // The inputs: everything that fails here is the caller's to mend.
  fakes::Scenario scenario;
  fakes::FakeNymea fake;
  std::unique_ptr<fakes::PlantModel> plant_owner;
  ManualClock clock;
  std::optional<ScopedClock> scoped;
  double duration = 0.0;
  try {
    scenario = fakes::Scenario::from_file(options.scenario);
    if (scenario.household.empty()) {
      throw ValueError(fmt::format("scenario {} names no household", options.scenario));
    }
    duration = options.duration_s.value_or(scenario.duration_s);
    if (!(duration > 0.0)) {
      throw ValueError(fmt::format("scenario {} is open-ended: give a length", options.scenario));
    }
    clock.set(local_start(scenario.start_time_of_day_s.value_or(0.0)));
    scoped.emplace(clock);
    fake = fakes::FakeNymea::from_household_file(scenario.household);
    plant_owner = std::make_unique<fakes::PlantModel>(
        fake, fakes::PlantModel::plant_section(scenario.household));
    if (!options.trace.empty()) plant_owner->write_trace_file(options.trace);
    plant_owner->load_scenario(scenario);
  } catch (const std::exception& e) {
    throw SetupError(e.what());
  }
  fakes::PlantModel& plant = *plant_owner;
  (*counter).start = clock.now();

  const Watched w = watched(fake, plant);
  result.figures = TraceFigures(plant.trace_columns(), w.loads, w.cls, w.charge_point);
  plant.set_trace_sink([&](const std::vector<double>& row) {
    bool plugged = false;
    if (!w.charge_point_id.empty()) {
      try {
        const json v = fake.state_value(w.charge_point_id, "pluggedIn");
        plugged = v.is_boolean() && v.get<bool>();
      } catch (const KeyError&) {
        // A charger without the state: no sessions to count.
      }
    }
    result.figures.add_row(row, plugged);
  });

  TempDir files;
  DaemonOptions args;
  args.host = "127.0.0.1";
  RunnerEnv env;
  env.client_factory = [&fake](const NymeaConnectOptions& o) -> std::unique_ptr<NymeaClient> {
    return std::make_unique<SimNymeaClient>(fake, o.user.value_or(""), o.password.value_or(""));
  };
  env.ems_options.opti_url = NOWHERE_URL;
  env.ems_options.tavopt_options.public_pv_url = NOWHERE_URL;
  env.ems_options.files_dir = files.path;

  std::unique_ptr<EMS> ems = build_ems(args, env);
  result.runs = 1;
  double next_log_clear = LOG_CLEAR_INTERVAL_S;
  while (plant.elapsed() < duration) {
    ++result.cycles;
    bool go_on = true;
    try {
      go_on = ems->cycle();
    } catch (const std::exception& e) {
      // The daemon would end here with status 1. As its supervisor would, put
      // the devices back to neutral, start a new one after a pause and count
      // the crash.
      ++result.crashes;
      if (result.crash_message.empty()) {
        result.crash_message = fmt::format("t={:.0f} s: {}", plant.elapsed(), e.what());
      }
      try {
        ems->cleanup_controllers();  // logs its own failures
      } catch (const std::exception&) {
      }
      ems.reset();
      clock.advance(RESTART_PAUSE_S);
      ems = build_ems(args, env);
      ++result.runs;
      go_on = true;
    }
    if (!go_on) {
      ems->cleanup();
      ems.reset();
      ems = build_ems(args, env);
      ++result.runs;
    }
    plant.step();
    if (result.cycles == 1) result.rss_start_kB = resident_kB();
    if (result.rss_hour_kB == 0 && plant.elapsed() >= 3600.0) result.rss_hour_kB = resident_kB();
    if (plant.elapsed() >= next_log_clear) {
      fake.clear_logs();
      next_log_clear += LOG_CLEAR_INTERVAL_S;
    }
  }
  result.rss_end_kB = resident_kB();
  ems->cleanup();
  ems.reset();
  plant.set_trace_sink(nullptr);
  result.simulated_s = plant.elapsed();
  plant_owner.reset();
  result.figures.finish();

  result.warnings = (*counter).warnings;
  result.errors = (*counter).errors;
  for (const auto& [text, count] : (*counter).kept) result.messages.emplace_back(text, count);
  result.wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return result;
}

std::string ClosedLoopResult::summary_line() const {
  std::string line = fmt::format("{} simulated_s={:.0f} cycles={} runs={} wall_s={:.2f}", name,
                                 simulated_s, cycles, runs, wall_s);
  const auto limit = [&](const char* key, const LimitFigures& f) {
    if (f.activations == 0) return;
    line += fmt::format(" {0}_reach_s={1} {0}_settle_s={2} {0}_overshoot_W={3:.0f} {0}_above_s={4:.0f}",
                        key, seconds_text(f.reach_s), seconds_text(f.settle_s), f.overshoot_W,
                        f.above_s);
  };
  const TraceFigures& f = figures;
  limit("import", f.import_grid);
  limit("import_cls", f.import_cls);
  limit("export", f.export_grid);
  if (f.surplus_kWh > 0.0) {
    line += fmt::format(" surplus_kWh={:.2f} surplus_used_pct={:.1f} import_in_surplus_kWh={:.2f}",
                        f.surplus_kWh, f.surplus_used_pct(), f.import_in_surplus_kWh);
  }
  for (const LoadWatch& load : f.loads) {
    line += fmt::format(" {0}_on={1} {0}_early_off={2} {0}_forced_off={3}", load.name,
                        load.switch_ons, load.early_offs, load.forced_offs);
    if (load.kind == LoadWatch::Kind::SG_HEAT_PUMP) {
      line += fmt::format(" {}_dwell_breaks={}", load.name, load.dwell_breaks);
    }
  }
  if (!f.ev_sessions.empty()) {
    int total = 0, most = 0;
    double shortest = NEVER;
    for (const EvSession& s : f.ev_sessions) {
      total += s.phase_switches;
      most = std::max(most, s.phase_switches);
      shortest = std::min(shortest, s.shortest_phase_interval_s);
    }
    line += fmt::format(
        " ev_sessions={} ev_phase_switches={} ev_phase_switches_max={} ev_phase_interval_min_s={}",
        f.ev_sessions.size(), total, most, seconds_text(shortest));
    if (f.import_grid.activations > 0) {
      line += fmt::format(" ev_setpoint_above_limit_s={:.0f}", f.ev_setpoint_above_limit_s);
    }
  }
  line += fmt::format(" rss_start_kB={}", rss_start_kB);
  if (rss_hour_kB > 0) line += fmt::format(" rss_1h_kB={}", rss_hour_kB);
  line += fmt::format(" rss_end_kB={} crashes={} warnings={} errors={}", rss_end_kB, crashes,
                      warnings, errors);
  return line;
}

}  // namespace tavrik::simulate
