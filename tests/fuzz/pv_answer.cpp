// The PV forecast answers: the public PV service's answer to the planning
// step's PV forecast (no cache), and the cloud optimizer's expected-peak
// answer of the fallback, each answered with the input.
#include "fuzz_support.hpp"

using namespace tavrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::AnsweringServices services;
  services.answer(fuzz::text_of(data, size));
  auto client = services.client();
  client->set_photovoltaic_confs({fuzz::pv_config(9.8)});
  client->gen_slots();
  client->use_cached_pv_forecast = false;
  fuzz::refusal_allowed([&] { client->update_pv_forecast_public(); });
  fuzz::refusal_allowed([&] { client->update_pv_forecast_brenv(); });
  return 0;
}
