// Construction, configuration, slots, the update pass and the transport of the
// cloud optimizer client (forecasts, optimisation and schedules live in their
// own files).
#include "tavrik/optimizer/tav_opt.hpp"

#include <time.h>

#include <atomic>
#include <list>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/helpers.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/optimizer/answer_json.hpp"
#include "tavrik/optimizer/slot_time.hpp"

namespace tavrik::optimizer {

namespace {

logging::Logger& log() { return logging::get_logger("tavrik.optimizer"); }

// Ids start at 1 and rise with each client made in the process; the atomic counter keeps them
// distinct across threads.
std::uint64_t next_client_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// The process-wide result cache of POST: answers that passed their caller's
// checks, least recently used first out, at most MAX_RESULT_CACHE_ENTRIES of
// them holding at most MAX_RESULT_CACHE_BYTES in all (an answer larger than
// that is not kept). A key names the client by its id (never by address,
// which a later client may reuse).
class ResultCache {
 public:
  // A linear search over all entries; a hit moves its entry to the front, so the back is always
  // the least recently used. The pointer refers into the list node and stays valid until that
  // entry is evicted or replaced.
  const ordered_json* find(std::uint64_t client, std::string_view path, std::string_view body) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->client == client && it->path == path && it->body == body) {
        entries_.splice(entries_.begin(), entries_, it);
        return &entries_.front().answer;
      }
    }
    return nullptr;
  }

  void store(std::uint64_t client, std::string_view path, std::string_view body,
             ordered_json answer) {
    // Any earlier answer under the same key is removed first, so a key has at most one entry.
    forget(client, path, body);
    // The key is charged with the entry's fixed size plus both texts, and the rest of the budget
    // is passed to answer_bytes.
    const std::size_t key_bytes = sizeof(Entry) + path.size() + body.size();
    if (key_bytes > MAX_RESULT_CACHE_BYTES) return;
    const std::size_t bytes =
        key_bytes + answer_bytes(answer, MAX_RESULT_CACHE_BYTES - key_bytes);
    // An entry that alone exceeds the budget is not stored, and the old entry for its key is
    // already gone.
    if (bytes > MAX_RESULT_CACHE_BYTES) return;
    entries_.push_front({client, std::string(path), std::string(body), std::move(answer), bytes});
    bytes_ += bytes;
    // Evicts least recently used entries from the back until both the count and the byte limits
    // hold.
    while (entries_.size() > MAX_RESULT_CACHE_ENTRIES || bytes_ > MAX_RESULT_CACHE_BYTES) {
      bytes_ -= entries_.back().bytes;
      entries_.pop_back();
    }
  }

  ResultCacheUse use() const { return {entries_.size(), bytes_}; }

 private:
  struct Entry {
    std::uint64_t client;
    std::string path;
    std::string body;
    ordered_json answer;
    std::size_t bytes;  // what the entry holds, about
  };

  void forget(std::uint64_t client, std::string_view path, std::string_view body) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->client == client && it->path == path && it->body == body) {
        bytes_ -= it->bytes;
        entries_.erase(it);
        return;
      }
    }
  }

  std::list<Entry> entries_;
  std::size_t bytes_ = 0;
};

// A function-local static: one cache shared by all clients in the process, built on first use.
ResultCache& result_cache() {
  static ResultCache cache;
  return cache;
}

[[noreturn]] void no_schedule_start() {
  throw Error("Schedule start time must be set before generating timestamps.");
}

}  // namespace

// Members are built in declaration order, so floor_heating_conf gets a ready house only if the
// class declares house first. Each client gets a fresh id, so result-cache entries never carry
// over from another client.
TavOpt::TavOpt(std::string base_url_, std::optional<std::string> user_,
               std::optional<std::string> password_, int slot_length_,
               OptimizerEmsView* ems_instance_, bool test_forecast_,
               std::string test_forecast_file_, TavOptOptions options)
    : ems_instance(ems_instance_),
      user(std::move(user_)),
      password(std::move(password_)),
      base_url(std::move(base_url_)),
      slot_length(slot_length_),
      house(),
      floor_heating_conf(house),
      test_forecast(test_forecast_),
      test_forecast_file(std::move(test_forecast_file_)),
      client_id_(next_client_id()),
      options_(std::move(options)) {}

// --- configuration ----------------------------------------------------------------

void TavOpt::set_heating_conf(const std::optional<HeatingConfiguration>& conf) {
  heating_conf = conf;
  log().debug("Heating config:\n {}", py(conf));
  if (conf) {
    // Removes every "HouseType" occurrence from the type, so "HouseTypeDetached" becomes
    // "Detached".
    std::string type = conf->houseType.value();
    const std::string_view prefix = "HouseType";
    for (std::size_t pos = type.find(prefix); pos != std::string::npos; pos = type.find(prefix, pos)) {
      type.erase(pos, prefix.size());
    }
    house.house_type = type;
    const auto& area = conf->floorHeatingArea;
    // An integer-kind area stays an integer Numeric and any other stays a float, so 120 and 120.0
    // keep their kinds; without a configuration the area is 1.
    floor_heating_conf.set_area(area.int_kind() ? Numeric(static_cast<std::int64_t>(area.value()))
                                                : Numeric(area.value()));
  } else {
    floor_heating_conf.set_area(Numeric(1));
  }
}

void TavOpt::set_charging_conf(const ChargingConfiguration& conf) {
  log().debug("Charging config:\n {}", py(conf));
  charging_conf = conf;
}

void TavOpt::set_photovoltaic_confs(std::vector<PhotovoltaicConf> configs) {
  log().debug("Photovoltaic configs:\n {}", py(configs));
  photovoltaic_confs = std::move(configs);
}

// --- slots ------------------------------------------------------------------------------

std::vector<DateTime> TavOpt::gen_timestamps(const DateTime& start, int duration, int len_intervals) {
  std::vector<DateTime> out;
  if (len_intervals <= 0) throw ValueError("len_intervals must be positive");
  // Uses whole intervals per hour, so len_intervals should divide 60: 24 h at 60 gives 24 times
  // and at 15 gives 96, while 45 gives 1 per hour and 7 gives 8.
  const int count = duration * (60 / len_intervals);
  if (count <= 0) return out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Each time is start plus i intervals, counted on the clock face.
    out.push_back(add_wall_minutes(start, static_cast<long long>(i) * len_intervals));
  }
  return out;
}

void TavOpt::gen_slots() {
  // schedule_start is required although the slots come from the energy manager; slots_history is a
  // copy of the forecast slots.
  if (!schedule_start) no_schedule_start();
  check(ems_instance != nullptr, "The optimizer client has no energy manager");
  slots_forecast_dt = ems_instance->slots();
  slots_history = slots_forecast_dt;
}

// The first forecast slot, or none before slots exist; forecast updates store it as their origin.
std::optional<DateTime> TavOpt::period_origin() const {
  if (slots_forecast_dt.empty()) return std::nullopt;
  return slots_forecast_dt.front();
}

std::vector<std::string> TavOpt::slots_forecast() const {
  std::vector<std::string> out;
  out.reserve(slots_forecast_dt.size());
  for (const auto& dt : slots_forecast_dt) out.push_back(slot_text(dt));
  return out;
}

std::vector<double> TavOpt::slots_forecast_ts() const {
  std::vector<double> out;
  out.reserve(slots_forecast_dt.size());
  for (const auto& dt : slots_forecast_dt) out.push_back(dt.timestamp());
  return out;
}

// tm_gmtoff is the local offset east of UTC in seconds at the active clock's current time, e.g.
// 7200 at +02:00.
int TavOpt::get_utc_offset() {
  const auto now = static_cast<time_t>(active_clock().now());
  struct tm local {};
  localtime_r(&now, &local);
  return static_cast<int>(local.tm_gmtoff);
}

// --- the update pass ----------------------------------------------------------------

void TavOpt::update_all() {
  // Slots come first because every forecast is laid on them, and the electric demand conf gets the
  // slot texts before its update; last_optimized_ts is set only when no step threw.
  log().debug("Fetching schedule from optimizer...");
  gen_slots();
  gen_slots_weather();
  update_pv_forecast();
  update_thermal_demand();
  e_demand_conf.set_slots(slots_forecast());
  update_electric_demand();
  prepare_confs();
  update_optimization();
  last_optimized_ts = static_cast<std::int64_t>(active_clock().now());
}

void TavOpt::gen_slots_weather() {
  if (!schedule_start) no_schedule_start();
  // Weather slots are 24 hourly times from the hour at or before schedule_start, and the history
  // is the same 24 hours a day earlier.
  const DateTime hour = round_time(*schedule_start, 3600, "down");
  slots_forecast_weather = gen_timestamps(hour, 24, 60);
  slots_history_weather = gen_timestamps(hour.add_days(-1), 24, 60);
}

// --- transport ------------------------------------------------------------------------

ResultCacheUse TavOpt::result_cache_use() { return result_cache().use(); }

void TavOpt::keep_answer(std::string_view endpoint, const std::string& data, ordered_json answer) {
  result_cache().store(client_id_, endpoint, data, std::move(answer));
}

std::optional<ordered_json> TavOpt::POST(std::string_view endpoint, const std::string& data,
                                         bool debug) {
  // A cache hit returns a copy without any request; POST never stores, only keep_answer fills the
  // cache.
  if (const ordered_json* hit = result_cache().find(client_id_, endpoint, data)) return *hit;

  const std::string url = base_url + std::string(endpoint);
  std::optional<HttpResponse> response;
  try {
    if (debug) {
      log().debug("HTTP POST URL:  {}", url);
      log().debug("data:\n{}", data);
    }
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = data;
    // Basic auth is sent only when a user is set; a missing password goes as an empty text.
    if (user) request.auth = BasicAuth{*user, password.value_or("")};
    request.timeout_s = options_.post_timeout_s;
    response = http_request(request);
    // Errors derived from Error, whether from the request or from parse_answer, are logged and
    // become nullopt; other exceptions pass through.
    return parse_answer(response->body, "optimizer answer");
  } catch (const Error& e) {
    log().error("{}: POST request failed.", e.what());
    log().debug("Data {}", data);
    // The body is logged only for answers with a status below 400.
    if (response && response->status < 400) log().debug("{}", response->body);
    return std::nullopt;
  }
}

// Works like POST but skips the cache and sends no body; it uses the same POST timeout.
std::optional<ordered_json> TavOpt::GET(std::string_view endpoint) {
  try {
    HttpRequest request;
    request.method = "GET";
    request.url = base_url + std::string(endpoint);
    if (user) request.auth = BasicAuth{*user, password.value_or("")};
    request.timeout_s = options_.post_timeout_s;
    const HttpResponse response = http_request(request);
    return parse_answer(response.body, "optimizer answer");
  } catch (const Error& e) {
    log().error("{}: GET request failed.", e.what());
    return std::nullopt;
  }
}

}  // namespace tavrik::optimizer
