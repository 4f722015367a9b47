// Reading a controller's configuration fields when nymea may have sent
// nothing usable.
//
// The configuration records hold a field as absent (nymea sent null) or as a
// foreign value (a value of another JSON type) without complaint; reading
// either as its type throws. A controller that reads its record every cycle
// would then fail every cycle and restart the run over and over. The switch
// and heating-rod controllers read the fields whose emptiness has no meaning
// through `ConfigFallback`: an unusable field gives the record's default
// instead, and the controller's logger gets one warning with the controller's
// event code when the field turns unusable (not again while it stays so; again
// after it has been usable in between).
//
// Keeps only which fields are currently reported. Throws nothing.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/records/configurations.hpp"

namespace tavrik::controllers {

class ConfigFallback {
 public:
  explicit ConfigFallback(long long event_code) : code_(event_code) {}

  // The field's value, or `fallback` (with the warning) when it is absent or
  // holds a value of another type.
  template <class T, FieldKey K>
  T get(const Field<T, K>& field, const T& fallback, logging::Logger& log) {
    if (field.has_value()) {
      reported_.erase(std::string(field.key()));
      return field.value();
    }
    report(field.key(), field.repr(), repr(fallback), log);
    return fallback;
  }

  // Whether `key` is reported as unusable now (for tests and inspection).
  bool reported(std::string_view key) const { return reported_.count(std::string(key)) > 0; }

 private:
  void report(std::string_view key, const std::string& held, const std::string& used,
              logging::Logger& log) {
    if (!reported_.insert(std::string(key)).second) return;
    log.warning(logging::Code(code_), "Configuration field {} holds {}. Using {} instead.", key,
                held, used);
  }

  long long code_;
  std::set<std::string> reported_;
};

}  // namespace tavrik::controllers
