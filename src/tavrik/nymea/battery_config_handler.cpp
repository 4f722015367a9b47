#include "tavrik/nymea/battery_config_handler.hpp"

#include <string>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik {

namespace {

logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("tavrik.nymea_plugin_interface");
  return l;
}

// The records under `key` of a getter's reply. An absent key (or null) is an
// empty list; anything else that is not a list is logged and counts as empty.
const json& record_list(const json& reply, std::string_view key) {
  static const json empty = json::array();
  if (!reply.is_object()) return empty;
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return empty;
  if (!it->is_array()) {
    log().error(logging::Code(15), "nymea sent \"{}\" as {}, not as a list; ignoring it", key,
                json_type_name(*it));
    return empty;
  }
  return *it;
}

// The first record of `list` when it is a JSON object; a first element of
// another kind is logged and ignored (the held record stays).
std::optional<json> first_record(const json& list, std::string_view key) {
  if (list.empty()) return std::nullopt;
  const json& first = list.front();
  if (!first.is_object()) {
    log().error(logging::Code(15), "nymea sent a \"{}\" entry that is {}, not a record; ignoring it",
                key, json_type_name(first));
    return std::nullopt;
  }
  return first;
}

void require_map(const json& data, std::string_view who) {
  if (!data.is_object())
    throw TypeError(std::string(who) + ": a key-value map is needed, got " + json_type_name(data));
}

void merge_into(json& record, const json& data) {
  for (auto it = data.begin(); it != data.end(); ++it) record[it.key()] = it.value();
}

}  // namespace

// --- BatteryConfigHandler -------------------------------------------------------

BatteryConfigHandler::BatteryConfigHandler(NymeaClient& client) : nycli(client) {
  read_battery_config();
}

void BatteryConfigHandler::set_data(const json& data) {
  require_map(data, "BatteryConfigHandler.set_data");
  if (data.empty()) return;
  if (!data_raw)
    throw MissingValueError("No battery configuration was read from nymea; nothing to change");
  merge_into(*data_raw, data);
}

bool BatteryConfigHandler::read_battery_config() {
  static constexpr std::string_view KEY = "batteryConfigurations";
  const json reply = nycli.get_battery_configs();
  const json& list = record_list(reply, KEY);
  if (list.size() > 1) {
    log().warning(logging::Code(14),
                  "Multiple battery configurations setup in nymea. Using first configuration. "
                  "Multiple batteries are not supported.");
  }
  auto first = first_record(list, KEY);
  if (!first) return false;
  data_raw = std::move(*first);
  return true;
}

void BatteryConfigHandler::write_battery_config() {
  if (!data_raw)
    throw MissingValueError("No battery configuration was read from nymea; nothing to write");
  nycli.set_battery_config(json{{"batteryConfiguration", *data_raw}});
}

void BatteryConfigHandler::read_modify_write(std::string_view key, json value) {
  if (!read_battery_config()) {
    // The user deleted the record (or nymea never had one): writing the one
    // held would bring it back.
    log().info("No battery configuration in nymea; \"{}\" is not written.", key);
    return;
  }
  (*data_raw)[std::string(key)] = std::move(value);
  write_battery_config();
}

void BatteryConfigHandler::set_charge_once(bool value) { read_modify_write("chargeOnce", value); }

void BatteryConfigHandler::set_avoid_zero_feed_in_active(bool value) {
  read_modify_write("avoidZeroFeedInActive", value);
}

void BatteryConfigHandler::set_avoid_zero_feed_in_enabled(bool value) {
  read_modify_write("avoidZeroFeedInEnabled", value);
}

void BatteryConfigHandler::set_optimization_enabled(bool value) {
  read_modify_write("optimizationEnabled", value);
}

void BatteryConfigHandler::set_price_threshold(double value) {
  read_modify_write("priceThreshold", value);
}

// --- ChargingSessionConfigHandler ---------------------------------------------------

ChargingSessionConfigHandler::ChargingSessionConfigHandler(NymeaClient& client) : nycli(client) {
  read_charging_session();
}

json& ChargingSessionConfigHandler::record() {
  if (!data_raw) {
    // nymea keeps no session record yet: the session still reaches nymea,
    // starting from an empty record.
    log().info("No charging session record in nymea; starting from an empty record");
    data_raw = json::object();
  }
  return *data_raw;
}

void ChargingSessionConfigHandler::set_data(const json& data) {
  require_map(data, "ChargingSessionConfigHandler.set_data");
  if (data.empty()) return;
  merge_into(record(), data);
}

void ChargingSessionConfigHandler::read_charging_session() {
  static constexpr std::string_view KEY = "chargingSessionConfigurations";
  const json reply = nycli.get_charging_sessions();
  if (auto first = first_record(record_list(reply, KEY), KEY)) data_raw = std::move(*first);
}

void ChargingSessionConfigHandler::write_charging_session() {
  nycli.set_charging_session(json{{"chargingSessionConfiguration", record()}});
}

}  // namespace tavrik
