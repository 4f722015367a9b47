// nymea's replies: the input as the reply message to one client operation
// (chosen by the first byte), read by the websocket client's reply reader
// with that method's reply filter and checked by the operation; and as the
// reply to every request of the configuration handler's first poll.
#include "fuzz_support.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"

using namespace tavrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::fixed_time();
  if (size == 0) return 0;
  static fuzz::TextNymeaClient nymea;
  nymea.other = std::string(fuzz::text_of(data + 1, size - 1));
  fuzz::refusal_allowed([&] {
    switch (data[0] % 8) {
      case 0: nymea.handshake(); break;
      case 1: nymea.get_thing_classes(); break;
      case 2: nymea.get_things(); break;
      case 3: nymea.get_state_types("a0000000-0000-4000-a000-000000000001"); break;
      case 4: nymea.get_state_vals("a0000000-0000-4000-a000-000000000002"); break;
      case 5: nymea.get_charging_sessions(); break;
      case 6: nymea.get_thing_power_logs({"a0000000-0000-4000-a000-000000000002"}, 0.0, 900.0, "SampleRate15Mins"); break;
      default: {
        BrenvoltEnergyConfigHandler handler(nymea);
        break;
      }
    }
  });
  return 0;
}
