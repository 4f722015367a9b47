// The demand answers of the cloud optimizer: the standard load profile and
// the floor heating demand (legacy mode), each answered with the input.
#include "fuzz_support.hpp"

using namespace tavrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::AnsweringServices services;
  services.answer(fuzz::text_of(data, size));
  auto client = services.client();
  client->gen_slots();
  client->e_demand_conf.set_slots(client->slots_forecast());
  fuzz::refusal_allowed([&] { client->update_electric_demand(); });
  client->legacy_endpoint = true;
  fuzz::refusal_allowed([&] { client->update_thermal_demand(); });
  return 0;
}
