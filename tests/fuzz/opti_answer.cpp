// The cloud optimizer's optimisation answer, as the planning step reads it:
// the optimisation request answered with the input, then the charge point's
// current schedule and the heat pumps' SG-Ready schedule built from it.
#include "fuzz_support.hpp"
#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"

using namespace tavrik;

namespace {

// The configuration handler over the full household (for the phase count).
struct Household {
  Household()
      : fake(fakes::FakeNymea::from_household_file(sim::households_dir() + "/household_full.json")),
        client(fake) {
    client.handshake();
    handler = std::make_unique<BrenvoltEnergyConfigHandler>(client);
    handler->cp_phase_count = 3;
  }
  fakes::FakeNymea fake;
  fakes::InProcessNymeaClient client;
  std::unique_ptr<BrenvoltEnergyConfigHandler> handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::AnsweringServices services;
  static Household household;
  services.answer(fuzz::text_of(data, size));
  auto client = services.client();
  client->brenvolt_config = household.handler.get();
  client->gen_slots();
  client->pv_conf.forecast.assign(96, 1.0);
  client->e_demand.assign(96, Numeric(0.4));
  client->prepare_confs();
  client->update_optimization();
  fuzz::refusal_allowed([&] { client->gen_cp_schedule(); });
  fuzz::refusal_allowed([&] { client->gen_sg_ready_schedule(); });
  return 0;
}
