// The PV forecast disk cache: the input as the cache file of the one PV
// configuration, read by the planning step's PV forecast. A refused file
// makes it ask the public service, which answers with an error here.
#include "fuzz_support.hpp"
#include "tavrik/core/private_file.hpp"

using namespace tavrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::AnsweringServices services;
  services.answer("");  // not JSON: the fetch after a refused cache fails
  auto client = services.client();
  client->set_photovoltaic_confs({fuzz::pv_config(9.8)});
  client->gen_slots();
  write_private_file(client->pv_cache_path(0), fuzz::text_of(data, size));
  fuzz::refusal_allowed([&] { client->update_pv_forecast_public(); });
  return 0;
}
