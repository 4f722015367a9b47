/*
 * Implements the out-of-line parts of the request records: the random uuid each record draws at
 * construction, typed reads from a PV configuration, the JSON form of a Numeric and the few record
 * methods that hold logic. Serialisation goes through record_json and each record's
 * for_each_field, so key order is fixed in the header. get_json reads the five parts through
 * pointers, so those parts must outlive the PVOptConf.
 */
#include "tavrik/optimizer/opti_confs.hpp"

#include <algorithm>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/optimizer/slot_time.hpp"

namespace tavrik::optimizer {

namespace {
logging::Logger& log() { return logging::get_logger("tavrik.optimizer"); }
}  // namespace

std::string new_uuid4() {
  // Seeded once, on the first call, from eight random_device draws; every later call continues the
  // same generator.
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::uint64_t hi = gen();
  std::uint64_t lo = gen();
  // The masks clear and the ORs set the version and variant bits, so the third group always starts
  // with 4 and the fourth with 8, 9, a or b.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                     hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFULL);
}

Numeric pv_number(const PhotovoltaicConf& conf, std::string_view key) {
  if (!conf.is_object()) throw TypeError("PV configuration is not an object");
  const auto it = conf.find(key);
  if (it == conf.end()) throw KeyError(fmt::format("'{}'", key));
  // An integer JSON value keeps its integer kind, so it is written back without a decimal point.
  if (it->is_number_integer()) return Numeric(it->get<std::int64_t>());
  if (it->is_number()) return Numeric(it->get<double>());
  throw TypeError(fmt::format("PV configuration key '{}' is not a number", key));
}

namespace detail {
ordered_json field_json(const Numeric& v) {
  if (v.is_integer()) return static_cast<std::int64_t>(v.value());
  return v.value();
}
}  // namespace detail

std::optional<int> PVConf::get_sunset_index() const {
  // For forecast {0, 2.1, 3.0, 0} this returns 2; a list that never falls to exactly zero after a
  // positive slot gives none.
  for (std::size_t i = 0; i + 1 < forecast.size(); ++i) {
    if (forecast[i] > 0 && forecast[i + 1] == 0) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::vector<DateTime> PVConf::get_timestamps_local() const {
  std::vector<DateTime> out;
  out.reserve(timestamps.size());
  for (const auto& text : timestamps) out.push_back(parse_slot_text(text));
  return out;
}

void HouseConf::set_type(std::string_view type) {
  // The check comes first, so a rejected type leaves house_type unchanged.
  if (std::find(choices.begin(), choices.end(), type) == choices.end()) throw AssertionError("");
  house_type = std::string(type);
}

ordered_json ElectricDemandConf::to_dict() const {
  ordered_json out = record_json(*this);
  out.erase("start");
  return out;
}

void FloorHeatingConf::set_area(Numeric value) {
  if (value.value() == 0) {
    log().warning(logging::Code(29),
                  "Cannot set floor heating area to 0 m². Using a default of 100 m² instead.");
    value = Numeric(100);
  }
  area = value;
}

ordered_json PVOptConf::get_json() const {
  ordered_json out = ordered_json::object();
  out["uuid"] = uuid;
  out["ntp"] = record_json(*ntp);
  out["photovoltaic"] = record_json(*photovoltaic);
  out["electric_demand"] = record_json(*electric_demand);
  out["heatpump"] = record_json(*heatpump);
  out["chargepoint"] = record_json(*chargepoint);
  return out;
}

}  // namespace tavrik::optimizer
