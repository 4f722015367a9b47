// The charging configuration record: the input as the record in nymea's
// reply to the charging configurations, read by the configuration handler
// (through the websocket client's reply reader), shown in its text form as
// the optimizer client logs it, and given to the charge-point controller,
// which reads its mode and, in SCHEDULED mode, its weekly window.
#include "fuzz_support.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/optimizer/tav_opt.hpp"

using namespace tavrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ChargePointHome home;
  static fuzz::AnsweringServices services;
  static fuzz::TextNymeaClient nymea;
  std::string& reply = nymea.replies[std::string(nymea_methods::energy_op("get_charging_configs").method)];
  reply = R"({"id": 1, "status": "success", "params": {"chargingConfigurations": [)";
  reply.append(fuzz::text_of(data, size));
  reply += "]}}";
  fuzz::refusal_allowed([&] {
    BrenvoltEnergyConfigHandler handler(nymea);
    const ChargingConfiguration record = handler.charging_config();
    services.client()->set_charging_conf(record);
    home.controller->charging_config = record;
    fuzz::refusal_allowed([&] { home.controller->get_opti_mode(); });
    fuzz::refusal_allowed([&] { home.controller->get_opti_mode_opts(); });
    home.controller->_is_in_schedule_window();
  });
  return 0;
}
