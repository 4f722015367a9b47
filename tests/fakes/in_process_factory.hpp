// A nymea-client factory for the energy manager and the runner that connects
// to an in-process fake nymea with the credentials it is given.
#pragma once

#include <memory>

#include "sim/fake_nymea.hpp"
#include "tavrik/ems/ems.hpp"

namespace tavrik::fakes {

// `fake` must outlive every client made; `connects`, when given, counts them.
inline NymeaClientFactory in_process_factory(FakeNymea& fake, int* connects = nullptr) {
  return [&fake, connects](const NymeaConnectOptions& o) -> std::unique_ptr<NymeaClient> {
    if (connects != nullptr) ++*connects;
    return std::make_unique<InProcessNymeaClient>(fake, o.user.value_or(""), o.password.value_or(""));
  };
}

}  // namespace tavrik::fakes
