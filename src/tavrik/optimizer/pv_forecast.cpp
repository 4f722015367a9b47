// The PV forecast of the optimizer client: public PV service with its disk
// cache, the cloud's expected-peak fallback, and the published record.
#include <cmath>
#include <cstdio>
#include <string>
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/private_file.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/optimizer/interpolation.hpp"
#include "tavrik/optimizer/slot_time.hpp"
#include "tavrik/optimizer/tav_opt.hpp"

namespace tavrik::optimizer {

namespace {

// Builds the optimizer client's PV forecast in kW, one value per forecast slot. update_pv_forecast
// first tries the test loader or the public service. update_pv_forecast_public takes each
// configuration's answer from its disk cache or fetches it anew, reads result.watts with the
// streaming WattsReader and folds repeated times. It then sums the answers on the first answer's
// times and interpolates at the slot starts. If that path throws, update_pv_forecast_brenv posts
// one expected-peak request per configuration and sums the values scaled by each kwPeak; both
// paths set pv_conf.forecast and pv_forecast_origin, and each success is published through
// forecast_changed as a record tagged with its source.
logging::Logger& log() { return logging::get_logger("tavrik.optimizer"); }

// Samples are extended by this much, holding the first and last value.
constexpr double SAMPLE_EXTENSION_S = 14400.0;

// To the nearest tenth, halves to even on the exact binary value; an
// integer stays an integer.
Numeric round1(const Numeric& v) {
  // An integer-kind value comes back unchanged; otherwise the double goes through printf's %.1f
  // and is read back, so 0.25 and 0.75 (exact binary halves) give 0.2 and 0.8, and 13.46 gives
  // 13.5.
  if (v.is_integer()) return v;
  // Infinities and NaN are refused before formatting, so only finite numbers reach the rounding.
  if (!std::isfinite(v.value())) throw ValueError("cannot round a non-finite number");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v.value());
  return Numeric(std::strtod(buf, nullptr));
}

// Accepts any JSON number, integer or float, as a double; any other kind throws TypeError naming
// `what` and the value's text.
double number_of(const ordered_json& v, std::string_view what) {
  if (!v.is_number()) throw TypeError(fmt::format("{} is not a number: {}", what, json_text(v)));
  return v.get<double>();
}

// Collects `result.watts` of an answer while the whole text is parsed.
class WattsReader : public nlohmann::json_sax<ordered_json> {
 public:
  // Every scalar event goes through scalar(): only numbers can become samples, and the kind text
  // names what a non-number was in the error.
  bool null() override { return scalar(false, 0.0, "null"); }
  bool boolean(bool) override { return scalar(false, 0.0, "a truth value"); }
  bool number_integer(number_integer_t v) override { return scalar(true, static_cast<double>(v), ""); }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(true, static_cast<double>(v), "");
  }
  bool number_float(number_float_t v, const string_t&) override { return scalar(true, v, ""); }
  bool string(string_t&) override { return scalar(false, 0.0, "a text"); }
  bool binary(binary_t&) override { return scalar(false, 0.0, "binary data"); }
  // Objects and arrays both push a level and end_object/end_array pop it, so stack_.back() is the
  // container the next key or value belongs to.
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // The last key seen; a value or container that follows is judged by this key together with the
  // level on top of the stack.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  // Records the error text at the byte position and stops the parse; read_pv_watts reports it only
  // when no type_error was set.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    syntax_error = json_syntax_error_text(position);
    return false;
  }

  // The samples so far; reset whenever a result.watts object opens, so a repeated 'watts' key
  // replaces the earlier samples.
  PvWatts watts;
  // root_object tells whether the document is an object; seen_result and seen_watts are set when
  // the key is met at its level even if its value has the wrong kind, so read_pv_watts can tell a
  // missing key from a wrong shape.
  bool root_object = false;
  bool seen_result = false;
  bool seen_watts = false;
  // type_error is set by the first failing callback and syntax_error by parse_error; returning
  // false at either stops the parse.
  std::string type_error;
  std::string syntax_error;

 private:
  // Root is the top object, Result the object under its 'result', Watts the object under
  // result.watts, Other anything else, including a top-level array.
  enum class Where { Root, Result, Watts, Other };

  // The first container fixes the document kind; a top-level array is marked Other, so nothing
  // inside it is read. Below that, any container inside Watts fails, and 'result' and 'watts' must
  // be objects at their own levels; keys of those names deeper down are ignored.
  bool open(bool object) {
    if (stack_.empty()) {
      root_object = object;
      stack_.push_back(object ? Where::Root : Where::Other);
      return true;
    }
    const Where top = stack_.back();
    if (top == Where::Watts) return fail(object ? "an object" : "a list");
    Where next = Where::Other;
    if (top == Where::Root && key_ == "result") {
      seen_result = true;
      if (!object) return fail_shape("'result' is not an object");
      next = Where::Result;
    } else if (top == Where::Result && key_ == "watts") {
      seen_watts = true;
      if (!object) return fail_shape("'watts' is not an object");
      watts = PvWatts{};
      next = Where::Watts;
    }
    stack_.push_back(next);
    return true;
  }

  // A bare scalar document passes here and is refused later because root_object stays false. A
  // scalar under 'result' or 'watts' is a shape error; inside Watts a number becomes a sample
  // keyed by its time text, in answer order, and any other kind fails.
  bool scalar(bool number, double v, const char* kind) {
    if (stack_.empty()) return true;  // a bare scalar document
    const Where top = stack_.back();
    if (top == Where::Root && key_ == "result") {
      seen_result = true;
      return fail_shape("'result' is not an object");
    }
    if (top == Where::Result && key_ == "watts") {
      seen_watts = true;
      return fail_shape("'watts' is not an object");
    }
    if (top != Where::Watts) return true;
    if (!number) return fail(kind);
    // The key text is moved out; the next key() event sets key_ again before it is read.
    watts.times.push_back(std::move(key_));
    watts.watts.push_back(v);
    return true;
  }

  bool fail(const char* kind) {
    type_error = fmt::format("PV forecast sample '{}' is {}, not a number", key_, kind);
    return false;
  }
  bool fail_shape(const char* what) {
    type_error = fmt::format("PV forecast {}", what);
    return false;
  }

  std::vector<Where> stack_;
  std::string key_;
};

// A repeated sample time keeps its first place and takes the last value.
void fold_repeated_times(PvWatts& w) {
  // Indices are sorted by time text with a stable sort, so equal times keep answer order; the
  // first of a run keeps its place and takes the run's last value, and the rest are dropped.
  // Example: times A, B, A with watts 1, 2, 3 give A, B with 3, 2.
  const std::size_t n = w.times.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return w.times[a] < w.times[b]; });
  bool repeated = false;
  for (std::size_t i = 1; i < n && !repeated; ++i) repeated = w.times[order[i]] == w.times[order[i - 1]];
  // Without any repeat the lists are left as they are, skipping the rebuild.
  if (!repeated) return;
  std::vector<bool> drop(n, false);
  // Walks each run of equal times in sorted order; j ends on the run's last index.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j + 1 < n && w.times[order[j + 1]] == w.times[order[i]]) ++j;
    if (j > i) {
      w.watts[order[i]] = w.watts[order[j]];
      for (std::size_t k = i + 1; k <= j; ++k) drop[order[k]] = true;
    }
    i = j + 1;
  }
  // Rebuilds both lists in their original order without the dropped entries.
  PvWatts kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (drop[i]) continue;
    kept.times.push_back(std::move(w.times[i]));
    kept.watts.push_back(w.watts[i]);
  }
  w = std::move(kept);
}

}  // namespace

// One cache file per configuration index, so the pairing of files and configurations follows the
// order of photovoltaic_confs.
std::string TavOpt::pv_cache_path(std::size_t index) const {
  return join_path(options_.files_dir, fmt::format("pv_forecast_cached_{}.json", index));
}

// Pairs each slot timestamp with the forecast value of the same index; if the lists differ in
// length the record is cut to the shorter.
Forecast TavOpt::forecast_record(std::string_view source) const {
  Forecast record;
  record.source = std::string(source);
  const std::vector<double> ts = slots_forecast_ts();
  const std::size_t n = std::min(ts.size(), pv_conf.forecast.size());
  record.data.reserve(n);
  for (std::size_t k = 0; k < n; ++k) record.data.emplace_back(ts[k], pv_conf.forecast[k]);
  return record;
}

void TavOpt::update_pv_forecast() {
  // Without a need for PV the forecast is all zeros, one per slot, and no record is published.
  if (!_needs_pv_forecast()) {
    pv_conf.forecast.assign(slots_forecast_dt.size(), 0.0);
    pv_forecast_origin = period_origin();
    return;
  }
  bool primary_failed = false;
  // The primary path includes publishing, so a std::exception from the loader, the service or a
  // signal receiver moves on to the fallback; an exception from the fallback itself leaves this
  // method and nothing is published.
  try {
    if (test_forecast) {
      _load_test_forecast_from_file();
    } else {
      update_pv_forecast_public();
    }
    signals::forecast_changed.send(std::any(forecast_record(PUBLIC_PV_SOURCE_LABEL)));
  } catch (const std::exception& e) {
    log().warning(logging::Code(34), "Fetching PV forecast from {} failed: {}",
                  PUBLIC_PV_SOURCE_LABEL, e.what());
    primary_failed = true;
  }
  if (!primary_failed) return;
  log().warning(logging::Code(35), "Using Brenvolt fallback for PV forecast");
  update_pv_forecast_brenv();
  signals::forecast_changed.send(std::any(forecast_record(FALLBACK_PV_SOURCE_LABEL)));
}

void TavOpt::update_pv_forecast_public() {
  log().debug("Fetching PV forecast from {}...", PUBLIC_PV_SOURCE_LABEL);
  const std::vector<std::string> slots = slots_forecast();
  std::vector<PvWatts> answers;
  answers.reserve(photovoltaic_confs.size());

  // Cache pass: usable only when every configuration's file covers the period.
  if (use_cached_pv_forecast) {
    // Each configuration's cache must hold its first sample strictly before the first slot and its
    // last sample strictly after the last slot, taken in answer order; any miss or read error
    // turns the cache off, and the fetch pass below then discards the answers read so far and
    // fetches every configuration.
    for (std::size_t i = 0; i < photovoltaic_confs.size(); ++i) {
      log().debug("Loading cached PV forecast...");
      try {
        PvWatts cached = read_pv_watts(read_private_file(pv_cache_path(i), MAX_PV_CACHE_BYTES));
        if (cached.times.empty()) throw ValueError("cached PV forecast holds no sample");
        if (slots.empty()) throw IndexError("no slots to cover");
        const DateTime first = parse_sample_text(cached.times.front());
        const DateTime last = parse_sample_text(cached.times.back());
        const DateTime first_slot = parse_slot_text(slots.front());
        const DateTime last_slot = parse_slot_text(slots.back());
        // With slots 14:00 to 23:45, a cache running 05:00 to 21:00 fails, and so does one that
        // starts exactly at 14:00, since both comparisons are strict.
        if (first < first_slot && last > last_slot) {
          answers.push_back(std::move(cached));
        } else {
          log().debug("Forecast out of date.");
          use_cached_pv_forecast = false;
        }
      } catch (const std::exception& e) {
        log().warning(logging::Code(33), "Failed to load cached PV forecast: {}", e.what());
        use_cached_pv_forecast = false;
      }
    }
  }

  // Fetch pass: all configurations anew. The cache file holds the whole
  // answer as the service sent it, once it proved to be JSON.
  std::vector<std::string> fetched;
  // Runs when the cache was off on entry or any configuration's cache failed above.
  if (!use_cached_pv_forecast) {
    answers.clear();
    for (std::size_t i = 0; i < photovoltaic_confs.size(); ++i) {
      const PhotovoltaicConf& conf = photovoltaic_confs[i];
      // Latitude and longitude go out rounded to a tenth; tilt, alignment and peak go as
      // configured.
      const HttpResponse response = fetch_public_pv_forecast(
          round1(pv_number(conf, "latitude")), round1(pv_number(conf, "longitude")),
          pv_number(conf, "roofPitch"), pv_number(conf, "alignment"), pv_number(conf, "kwPeak"),
          options_.public_pv_url, options_.get_timeout_s);
      // A body that is not JSON throws before its cache file is written, so that file keeps its
      // old content; files already written for earlier configurations stay.
      if (const std::string fault = json_fault(response.body); !fault.empty()) {
        throw ValueError("Malformed PV forecast answer: " + fault);
      }
      // The file is written before result.watts is checked, so a JSON answer of the wrong shape is
      // cached too, fails the next cache pass and causes a new fetch.
      write_private_file(pv_cache_path(i), response.body);
      log().debug("{} response: {}", PUBLIC_PV_SOURCE_LABEL, response.body);
      fetched.push_back(response.body);
    }
  }

  // Merge, convert to kW and interpolate at the slot starts.
  try {
    // Fetched bodies are parsed only after all fetches succeeded; answers from the cache pass are
    // already parsed.
    for (const std::string& body : fetched) answers.push_back(read_pv_watts(body));
    // The merged times are those of the first configuration's answer.
    const PvWatts merged = merge_pv_forecasts(answers);
    if (merged.times.empty()) throw ValueError("PV forecast holds no sample");
    const std::size_t n = merged.times.size();
    std::vector<double> xs;
    std::vector<double> ys;
    xs.reserve(n + 2);
    ys.reserve(n + 2);
    // Index 0 is a placeholder for the leading hold point, filled once the first sample is known.
    xs.push_back(0.0);
    ys.push_back(0.0);
    for (std::size_t i = 0; i < n; ++i) {
      xs.push_back(parse_sample_text(merged.times[i]).timestamp());
      // Watts to kW: 1500 W becomes 1.5.
      ys.push_back(merged.watts[i] * 0.001);
    }
    // Held 4 h before the first and after the last sample (answer order).
    xs[0] = xs[1] - SAMPLE_EXTENSION_S;
    ys[0] = ys[1];
    xs.push_back(xs[n] + SAMPLE_EXTENSION_S);
    ys.push_back(ys[n]);
    const LinearInterpolator interpolate(std::move(xs), std::move(ys));
    std::vector<double> forecast;
    forecast.reserve(slots.size());
    // Slot and sample texts are both parsed as naive wall-clock times, so their timestamps share
    // one scale.
    for (const auto& slot : slots) forecast.push_back(interpolate(parse_slot_text(slot).timestamp()));
    pv_conf.forecast = std::move(forecast);
    pv_forecast_origin = period_origin();
    // Success turns the cache pass back on, so later updates read the files written above until a
    // cache check fails.
    use_cached_pv_forecast = true;
  } catch (const std::exception& e) {
    // Rethrows so update_pv_forecast can switch to the fallback.
    log().error("{}: fetching the PV forecast from {} failed", e.what(), PUBLIC_PV_SOURCE_LABEL);
    throw;
  }
}

HttpResponse TavOpt::fetch_public_pv_forecast(Numeric lat, Numeric lon, Numeric tilt,
                                              Numeric alignment, Numeric kwp,
                                              std::string_view base_url, double timeout_s) {
  log().debug("Fetching new forecast...");
  const double a = alignment.value();
  // The cast below is undefined for non-finite or out-of-range doubles, so alignment is bounded
  // first.
  if (!std::isfinite(a) || std::fabs(a) > 1e9) throw ValueError("alignment out of range");
  // Truncates toward zero, then subtracts 180: alignment 180 gives azimuth 0, 90.7 gives -90, 270
  // gives 90.
  const long long azimuth = static_cast<long long>(std::trunc(a)) - 180;
  HttpRequest request;
  request.method = "GET";
  // No separator is added before "estimate", so base_url must end with its own slash.
  request.url = fmt::format("{}estimate/{}/{}/{}/{}/{}", base_url, lat.repr(), lon.repr(),
                            tilt.repr(), azimuth, kwp.repr());
  request.timeout_s = timeout_s;
  log().debug("URL: {}", request.url);
  return http_request(request);
}

// A ValueError from the parse itself is rewrapped; afterwards the document must be an object with
// result and result.watts present.
PvWatts TavOpt::read_pv_watts(std::string_view answer_text) {
  WattsReader reader;
  bool ok = false;
  try {
    ok = sax_parse_json<ordered_json>(answer_text, reader);
  } catch (const ValueError& e) {  // nested too deep, or a NUL byte
    throw ValueError(fmt::format("Malformed PV forecast answer: {}", e.what()));
  }
  // Checked before ok because a failing callback also makes the parse return false.
  if (!reader.type_error.empty()) throw TypeError(reader.type_error);
  if (!ok) {
    throw ValueError(fmt::format("Malformed PV forecast answer: {}",
                                 reader.syntax_error.empty() ? "parse error" : reader.syntax_error));
  }
  if (!reader.root_object) throw TypeError("PV forecast answer is not an object");
  if (!reader.seen_result) throw KeyError("'result'");
  if (!reader.seen_watts) throw KeyError("'watts'");
  fold_repeated_times(reader.watts);
  return std::move(reader.watts);
}

// Starts from a copy of the first answer and adds each later answer's value at the same time text;
// times missing from the first answer are dropped. Example: first {10:00: 100, 10:15: 200} and
// second {10:00: 50, 10:30: 70} give {10:00: 150, 10:15: 200}.
PvWatts TavOpt::merge_pv_forecasts(const std::vector<PvWatts>& forecasts) {
  if (forecasts.empty()) throw ValueError("No PV forecasts to merge");
  PvWatts merged = forecasts.front();
  const std::size_t rows = merged.times.size();
  // The views point into merged.times, which keeps its size from here on, so they stay valid;
  // repeated times were already folded, so each time text maps to one row.
  std::unordered_map<std::string_view, std::size_t> row_of;
  row_of.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) row_of.emplace(merged.times[r], r);

  // Cells per answer, for the debug table only.
  const bool debug = log().is_enabled_for(logging::DEBUG);
  // table[r][k] holds answer k's value at row r, empty where that answer lacks the time, and is
  // printed as NaN.
  std::vector<std::vector<std::optional<double>>> table;
  if (debug) {
    table.assign(rows, std::vector<std::optional<double>>(forecasts.size()));
    for (std::size_t r = 0; r < rows; ++r) table[r][0] = merged.watts[r];
  }
  for (std::size_t k = 1; k < forecasts.size(); ++k) {
    const PvWatts& other = forecasts[k];
    for (std::size_t i = 0; i < other.times.size(); ++i) {
      const auto row = row_of.find(other.times[i]);
      if (row == row_of.end()) continue;
      merged.watts[row->second] += other.watts[i];
      if (debug) table[row->second][k] = other.watts[i];
    }
  }
  if (debug) {
    log().debug("Merging the following PV forecasts:");
    std::string text;
    for (std::size_t r = 0; r < rows; ++r) {
      if (r) text += "\n";
      text += merged.times[r];
      for (const auto& cell : table[r]) text += "  " + (cell ? repr(*cell) : std::string("NaN"));
    }
    log().debug("{}", text);
  }
  return merged;
}

void TavOpt::update_pv_forecast_brenv() {
  const std::vector<std::string> slots = slots_forecast();
  // slot_length is in seconds: 900 gives 15-minute slots and the frequency text "00:15:00".
  const long long slot_minutes = slot_length / 60;
  std::vector<std::vector<double>> per_conf;
  per_conf.reserve(photovoltaic_confs.size());
  for (const PhotovoltaicConf& conf : photovoltaic_confs) {
    // pv_forecast_conf is rebuilt for each configuration, so after the loop it holds the last
    // configuration's request.
    pv_forecast_conf.emplace();
    PVForecastConf& request = *pv_forecast_conf;
    request.latitude = round1(pv_number(conf, "latitude"));
    request.longitude = round1(pv_number(conf, "longitude"));
    request.tilt = pv_number(conf, "roofPitch");
    // Azimuth goes out as 0 for every configuration; alignment is not sent, and kwPeak scales the
    // answer below.
    request.azimuth = Numeric(0);
    if (slots.empty()) throw IndexError("list index out of range");
    // Start is the first slot and end the last slot plus one slot length, both moved back by the
    // current UTC offset: with an offset of 7200 s a 14:00 slot is sent as 12:00, still labelled
    // +00:00.
    request.start = slot_text(add_wall_seconds(parse_slot_text(slots.front()), -get_utc_offset()));
    request.end = slot_text(add_wall_seconds(
        add_wall_minutes(parse_slot_text(slots.back()), slot_minutes), -get_utc_offset()));
    request.freq = fmt::format("00:{}:00", slot_minutes);
    try {
      // A new uuid per request: the answer is never asked for again and is
      // not kept in the result cache.
      const std::optional<ordered_json> answer =
          POST(TavOptUrls::EXPECTED_PV_PEAK, json_text(record_json(request)), true);
      check(answer.has_value(), "");
      if (!answer->is_object()) throw TypeError("expected-peak answer is not an object");
      const double kw_peak = pv_number(conf, "kwPeak").value();
      std::vector<double> values;
      values.reserve(answer->size());
      // Values are taken in the answer object's received key order, which ordered_json keeps, each
      // times the configuration's kwPeak; a non-number throws TypeError.
      for (const auto& v : *answer) values.push_back(number_of(v, "expected-peak value") * kw_peak);
      log().debug("Brenvolt response: {}", py(values));
      per_conf.push_back(std::move(values));
    } catch (const std::exception&) {
      log().error("Failed to fetch PV forecast from Brenvolt.");
      throw;
    }
  }
  // Sums the configurations slot by slot over the shortest answer: answers of 96 and 94 values
  // give 94. With no configurations the forecast is empty.
  std::size_t n = per_conf.empty() ? 0 : per_conf.front().size();
  for (const auto& values : per_conf) n = std::min(n, values.size());
  std::vector<double> forecast(n, 0.0);
  for (const auto& values : per_conf) {
    for (std::size_t k = 0; k < n; ++k) forecast[k] += values[k];
  }
  pv_conf.forecast = std::move(forecast);
  pv_forecast_origin = period_origin();
  log().debug("Updated PV forecast");
}

}  // namespace tavrik::optimizer
