// Demand forecasts of the optimizer client (standard load profile, legacy
// floor heating) and the test forecast file.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/private_file.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/optimizer/interpolation.hpp"
#include "tavrik/optimizer/slot_time.hpp"
#include "tavrik/optimizer/tav_opt.hpp"

namespace tavrik::optimizer {

namespace {

logging::Logger& log() { return logging::get_logger("tavrik.optimizer"); }

// The test file is a day of 15-minute rows; anything near this size is no
// such file.
constexpr std::size_t MAX_TEST_FILE_BYTES = 16 * 1024 * 1024;

// The member values of a service answer, in the answer's order.
std::vector<Numeric> answer_values(const ordered_json& answer, std::string_view what) {
  // Integers stay integers, and every other number becomes a double, in the answer's member order.
  // An empty object gives an empty list; a value that is not a number gives a TypeError.
  if (!answer.is_object()) throw TypeError(fmt::format("{} answer is not an object", what));
  std::vector<Numeric> out;
  out.reserve(answer.size());
  for (const auto& v : answer) {
    if (v.is_number_integer()) {
      out.emplace_back(v.get<std::int64_t>());
    } else if (v.is_number()) {
      out.emplace_back(v.get<double>());
    } else {
      throw TypeError(fmt::format("{} answer holds a value that is not a number: {}", what,
                                  json_text(v)));
    }
  }
  return out;
}

// Rows of a CSV text: comma-separated fields, double quotes around a field
// (a doubled quote inside stands for one), rows ended by \n, \r\n or \r. A
// blank line is a row without fields.
std::vector<std::vector<std::string>> csv_rows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool in_quotes = false;
  bool row_started = false;
  auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
  };
  auto end_row = [&] {
    // row_started tells a blank line from a row whose last field is empty: "a,\n" gives ["a", ""],
    // while "\n" gives [].
    if (row_started) end_field();
    rows.push_back(std::move(row));
    row.clear();
    row_started = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_quotes) {
      // A quote inside a quoted field ends it unless it is doubled. Text after the closing quote
      // still joins the field, so "ab"c reads as abc.
      if (ch == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field.push_back(ch);
      }
      continue;
    }
    if (ch == '\r' || ch == '\n') {
      // \r\n counts as one break, so CRLF line ends give no blank rows in between.
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_row();
      continue;
    }
    row_started = true;
    if (ch == ',') {
      end_field();
    } else if (ch == '"' && field.empty()) {
      in_quotes = true;
    } else {
      field.push_back(ch);
    }
  }
  if (in_quotes) throw ValueError("unexpected end of data inside a quoted field");
  // The last row needs no line end: "a,b\n\nc" gives [a,b], [], [c].
  if (row_started || !row.empty()) end_row();
  return rows;
}

// A decimal number as the test file writes it; ValueError otherwise.
double decimal(const std::string& text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  const std::string t = text.substr(b, e - b);
  // strtod would also read hex, "nan" and "inf". Refusing any text with x or n excludes these, and
  // isfinite drops overflow such as "1e999". Blanks are trimmed first, so " 1.5 " gives 1.5.
  bool ok = !t.empty() && t.find_first_of("xXnN") == std::string::npos;
  double v = 0.0;
  if (ok) {
    char* end = nullptr;
    errno = 0;
    v = std::strtod(t.c_str(), &end);
    ok = end == t.c_str() + t.size() && std::isfinite(v);
  }
  if (!ok) throw ValueError(fmt::format("could not convert string to float: '{}'", text));
  return v;
}

}  // namespace

void TavOpt::_load_test_forecast_from_file() {
  const DateTime now = active_clock().local_now();
  const std::vector<std::vector<std::string>> rows =
      csv_rows(read_regular_file(test_forecast_file, MAX_TEST_FILE_BYTES));
  if (rows.empty()) {
    empty_test_file_log_.report(log(), logging::WARNING, std::nullopt, "",
                                "The test forecast file '{}' holds no rows: no PV and no demand "
                                "forecast",
                                test_forecast_file);
  } else {
    empty_test_file_log_.clear(log());
  }
  std::vector<double> pv_now, demand_now, pv_before, demand_before;
  std::optional<DateTime> first_now, first_before;
  for (const auto& row : rows) {
    if (row.size() != 3) {
      throw ValueError(fmt::format("A test forecast row needs 3 fields, got {}", row.size()));
    }
    const DateTime today = active_clock().local_now();
    const std::string date = fmt::format("{:04}-{:02}-{:02}", today.year, today.month, today.day);
    // Only the time part of the first field is used, from its eleventh character on, and it is put
    // on today's date: "2020-01-01T12:15:00" becomes today at 12:15.
    const DateTime at = parse_iso_datetime(date + (row[0].size() > 10 ? row[0].substr(10) : ""));
    if (at.utc_offset_s) throw TypeError("can't compare offset-naive and offset-aware datetimes");
    const double pv = decimal(row[1]);
    const double demand = decimal(row[2]);
    // Rows at or after now come first and earlier rows follow, so the day wraps around now. With
    // rows from 00:00 to 23:45 and now at 12:05, the lists run 12:15 to 23:45, then 00:00 to
    // 12:00.
    if (at >= now) {
      if (!first_now) first_now = at;
      pv_now.push_back(pv);
      demand_now.push_back(demand);
    } else {
      if (!first_before) first_before = at;
      pv_before.push_back(pv);
      demand_before.push_back(demand);
    }
  }
  pv_now.insert(pv_now.end(), pv_before.begin(), pv_before.end());
  demand_now.insert(demand_now.end(), demand_before.begin(), demand_before.end());
  pv_conf.forecast = std::move(pv_now);
  e_demand.assign(demand_now.begin(), demand_now.end());
  // Both forecasts begin at the first row not before now. When every row is earlier, they begin at
  // the first row.
  pv_forecast_origin = first_now ? first_now : first_before;
  e_demand_origin = pv_forecast_origin;
}

void TavOpt::update_thermal_demand() {
  if (!legacy_endpoint) return;
  const std::string body = json_text(floor_heating_conf.to_dict());
  std::optional<ordered_json> answer = POST(TavOptUrls::FLOOR_HEATING, body);
  check(answer.has_value(), "");
  const std::vector<Numeric> values = answer_values(*answer, "Floor heating");
  // The n answer values are resampled linearly onto the m slots at x = k·(n−1)/(m−1). For n = 96
  // and m = 4, the points are 0, 31.67, 63.33 and 95.
  const std::size_t m = slots_forecast_dt.size();
  const std::size_t n = values.size();
  std::vector<double> xs(n), ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = static_cast<double>(i);
    ys[i] = values[i].value();
  }
  const LinearInterpolator interpolate(std::move(xs), std::move(ys));
  std::vector<double> demand;
  demand.reserve(m);
  const double last = static_cast<double>(n - 1);
  for (std::size_t k = 0; k < m; ++k) {
    double x = m == 1 ? 0.0 : static_cast<double>(k) * last / static_cast<double>(m - 1);
    // The last point is set to exactly n−1 so rounding cannot put it past the last value; a single
    // slot takes the first value.
    if (k + 1 == m) x = m == 1 ? 0.0 : last;
    demand.push_back(interpolate(x));
  }
  thermal_demand = std::move(demand);
  // keep_answer runs only after the values were read and resampled, so an answer that fails
  // answer_values never reaches it.
  keep_answer(TavOptUrls::FLOOR_HEATING, body, std::move(*answer));
  log().debug("Updated thermal demand");
}

void TavOpt::update_electric_demand() {
  // The test file takes the place of the service and sets the PV forecast as well as the demand.
  if (test_forecast) {
    _load_test_forecast_from_file();
    return;
  }
  const std::string body = json_text(e_demand_conf.to_dict());
  std::optional<ordered_json> answer = POST(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, body);
  check(answer.has_value(), "");
  e_demand = answer_values(*answer, "Standard load profile");
  keep_answer(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, body, std::move(*answer));
  e_demand_origin = period_origin();
  log().debug("Updated electric demand");
}

}  // namespace tavrik::optimizer
