// Write-back of single records of nymea's energy configuration.
//
// Each handler holds one record exactly as nymea delivered it (a raw JSON
// object), changes only the keys it is told to change and sends the whole
// object back, so keys the daemon does not model reach nymea unchanged.
//
//   BatteryConfigHandler battery(nycli);        // reads nymea's battery record
//   battery.set_charge_once(false);             // read, set "chargeOnce", write
//
//   ChargingSessionConfigHandler session(nycli);  // reads the session record once
//   session.set_data({{"state", 2}, {"energyCharged", 1.5}});
//   session.write_charging_session();
//
// Both live as long as their owner (one run of the control loop) and are not
// shared. Every operation is synchronous; errors of the nymea client pass out
// unchanged, nothing is retried. Log messages go to the logger
// "tavrik.nymea_plugin_interface".
#pragma once

#include <optional>
#include <string_view>

#include "tavrik/core/json.hpp"
#include "tavrik/nymea/nymea_client.hpp"

namespace tavrik {

// The battery flags in nymea's battery configuration. Always works on the
// first record of nymea's list, whichever battery it belongs to.
class BatteryConfigHandler {
 public:
  // Stores the client, then reads the battery record (one request).
  explicit BatteryConfigHandler(NymeaClient& nycli);

  // Merges the pairs of the JSON object `data` into the held record; sends
  // nothing. An empty object does nothing. Throws MissingValueError when no
  // record is held and `data` is not empty, TypeError when `data` is not an
  // object.
  void set_data(const json& data);

  // One get_battery_configs request; the first record of the reply, if there
  // is one, replaces the held record. More than one record: warning 14.
  // True when the reply held a record.
  bool read_battery_config();

  // One set_battery_config request carrying the whole held record. Throws
  // MissingValueError (and sends nothing) when no record is held.
  void write_battery_config();

  // Read-modify-write of one key: a fresh read, the key set to `value` (also
  // when it already holds it), a write. Only the record nymea holds now is
  // changed: when the read finds none (the user deleted it), nothing is
  // written and an info line says so.
  void set_charge_once(bool value);                  // "chargeOnce"
  void set_avoid_zero_feed_in_active(bool value);    // "avoidZeroFeedInActive"
  void set_avoid_zero_feed_in_enabled(bool value);   // "avoidZeroFeedInEnabled"
  void set_optimization_enabled(bool value);         // "optimizationEnabled"
  void set_price_threshold(double value);            // "priceThreshold"

  NymeaClient& nycli;
  // The held record: nymea's first battery record with every change made to
  // it since; none until a read finds a record.
  std::optional<json> data_raw;

 private:
  void read_modify_write(std::string_view key, json value);
};

// nymea's record of the current charging session. Read once at construction;
// every write sends that record with all pairs merged into it since.
class ChargingSessionConfigHandler {
 public:
  // Stores the client, then reads the charging-session record (one request).
  explicit ChargingSessionConfigHandler(NymeaClient& nycli);

  // Merges the pairs of the JSON object `data` into the held record; sends
  // nothing. When nymea held no session record, a non-empty `data` starts
  // from an empty record. Throws TypeError when `data` is not an object.
  void set_data(const json& data);

  // One get_charging_sessions request; the first record of the reply, if
  // there is one, replaces the held record.
  void read_charging_session();

  // One set_charging_session request carrying the whole held record (an
  // empty record when none was ever held).
  void write_charging_session();

  NymeaClient& nycli;
  // The held record; none until a read finds one or a merge creates it.
  std::optional<json> data_raw;

 private:
  json& record();
};

}  // namespace tavrik
