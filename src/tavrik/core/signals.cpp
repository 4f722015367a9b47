#include "tavrik/core/signals.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace tavrik {

// One connection. A delivery holds its own references to the slots it is going
// to call, so a strong callable survives being disconnected while it runs, and
// `connected` tells a pending delivery that the connection has ended.
struct Signal::Slot {
  Receiver receiver;
  bool weak = false;
  std::weak_ptr<const void> alive;  // weak connections: the owner's token
  const void* owner = nullptr;      // weak connections: identity of the owner
  std::string key;                  // weak connections: identity of the operation
  std::uint64_t id = 0;             // strong connections: the handle
  bool connected = true;

  bool live() const { return connected && (!weak || !alive.expired()); }
};

namespace {

std::uint64_t next_connection_id() {
  static std::uint64_t last = 0;
  return ++last;
}

}  // namespace

Signal::Signal(std::string name) : name_(std::move(name)) {}

void Signal::purge_expired() {
  std::erase_if(slots_, [](const std::shared_ptr<Slot>& s) { return !s->live(); });
}

void Signal::add(std::shared_ptr<Slot> slot) {
  purge_expired();
  slots_.push_back(std::move(slot));
}

void Signal::connect(const Trackable& owner, std::string key, Receiver receiver) {
  check(static_cast<bool>(receiver), "Signal.connect: empty receiver");
  purge_expired();
  auto slot = std::make_shared<Slot>();
  slot->receiver = std::move(receiver);
  slot->weak = true;
  slot->alive = owner.alive_token();
  slot->owner = &owner;
  slot->key = std::move(key);
  for (auto& existing : slots_) {
    if (existing->weak && existing->owner == slot->owner && existing->key == slot->key) {
      // Same identity: the new callable takes the old one's place. The old slot
      // stays alive in any delivery that holds it, but is no longer called.
      existing->connected = false;
      existing = std::move(slot);
      return;
    }
  }
  slots_.push_back(std::move(slot));
}

ConnectionHandle Signal::connect(Receiver receiver) {
  check(static_cast<bool>(receiver), "Signal.connect: empty receiver");
  auto slot = std::make_shared<Slot>();
  slot->receiver = std::move(receiver);
  slot->id = next_connection_id();
  const ConnectionHandle handle{slot->id};
  add(std::move(slot));
  return handle;
}

ScopedConnection Signal::connect_scoped(Receiver receiver) {
  return ScopedConnection(*this, connect(std::move(receiver)));
}

bool Signal::disconnect(const Trackable& owner, std::string_view key) {
  const void* id = &owner;
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const std::shared_ptr<Slot>& s) {
    return s->live() && s->weak && s->owner == id && s->key == key;
  });
  if (it == slots_.end()) return false;
  (*it)->connected = false;
  slots_.erase(it);
  return true;
}

bool Signal::disconnect(ConnectionHandle handle) {
  if (!handle) return false;
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const std::shared_ptr<Slot>& s) {
    return !s->weak && s->id == handle.id;
  });
  if (it == slots_.end()) return false;
  (*it)->connected = false;
  slots_.erase(it);
  return true;
}

std::size_t Signal::disconnect_all(const Trackable& owner) {
  const void* id = &owner;
  std::size_t ended = 0;
  std::erase_if(slots_, [&](const std::shared_ptr<Slot>& s) {
    if (!s->weak || s->owner != id || !s->live()) return false;
    s->connected = false;
    ++ended;
    return true;
  });
  return ended;
}

void Signal::send(const std::any& sender, const std::any& payload) {
  if (slots_.empty()) return;
  purge_expired();
  // The snapshot: connections made during this delivery are not called by it.
  const std::vector<std::shared_ptr<Slot>> snapshot = slots_;
  for (const auto& slot : snapshot) {
    // Ended, or the owner gone, since the delivery started: skip.
    if (!slot->live()) continue;
    slot->receiver(sender, payload);
  }
}

std::size_t Signal::receivers() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const std::shared_ptr<Slot>& s) { return s->live(); }));
}

ScopedConnection::ScopedConnection(ScopedConnection&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), handle_(std::exchange(other.handle_, {})) {}

ScopedConnection& ScopedConnection::operator=(ScopedConnection&& other) noexcept {
  if (this != &other) {
    disconnect();
    signal_ = std::exchange(other.signal_, nullptr);
    handle_ = std::exchange(other.handle_, {});
  }
  return *this;
}

void ScopedConnection::disconnect() {
  if (signal_ != nullptr && handle_) signal_->disconnect(handle_);
  signal_ = nullptr;
  handle_ = {};
}

ConnectionHandle ScopedConnection::release() {
  signal_ = nullptr;
  return std::exchange(handle_, {});
}

Signal& signal(std::string_view name) {
  // Never destroyed: signals live until the process ends, and objects destroyed
  // at exit may still disconnect from them.
  static auto* registry = new std::map<std::string, std::unique_ptr<Signal>, std::less<>>();
  auto it = registry->find(name);
  if (it == registry->end()) {
    it = registry->emplace(std::string(name), std::unique_ptr<Signal>(new Signal(std::string(name)))).first;
  }
  return *it->second;
}

StatefulSignal::StatefulSignal(std::string_view name) : signal_(&signal(name)) {}

void StatefulSignal::connect(const Trackable& owner, std::string key, Receiver callback,
                             bool replay_last) {
  Receiver replay = replay_last ? callback : Receiver{};
  signal_->connect(owner, std::move(key), std::move(callback));
  if (replay_last && last_value_.has_value()) {
    // A copy: the receiver may send on this signal and replace the stored data.
    const std::any data = last_value_;
    replay(std::any(static_cast<const StatefulSignal*>(this)), data);
  }
}

void StatefulSignal::send(const std::any& sender, std::any data) {
  last_value_ = data;
  signal_->send(sender, data);
}

namespace signals {

Signal& evcharging_state_changed = signal("evcharging_state_changed");
Signal& evpluggedin_state_changed = signal("evpluggedin_state_changed");
Signal& forecast_changed = signal("forecast_changed");
Signal& tavrikstate_changed = signal("tavrikstate_changed");
Signal& operating_state_changed = signal("operating_state_changed");
Signal& slot_changed = signal("slot_changed");
StatefulSignal pv_surplus_priolist_changed("pv_surplus_priolist_changed");
StatefulSignal limit_priolist_changed("limit_priolist_changed");
StatefulSignal default_pv_surplus_priolist_changed("default_pv_surplus_priolist_changed");
StatefulSignal default_limit_priolist_changed("default_limit_priolist_changed");
StatefulSignal pv_surplus_priolist_updated("pv_surplus_priolist_updated");
StatefulSignal dev_config_pv_surplus_changed("dev_config_pv_surplus_changed");
StatefulSignal battery_config_changed("battery_config_changed");
Signal& device_added = signal("device_added");
Signal& device_removed = signal("device_removed");
StatefulSignal ems_initialized("ems_initialized");

const std::array<NamedSignal, 16> all_signals = {{
    {&evcharging_state_changed, nullptr},
    {&evpluggedin_state_changed, nullptr},
    {&forecast_changed, nullptr},
    {&tavrikstate_changed, nullptr},
    {&operating_state_changed, nullptr},
    {&slot_changed, nullptr},
    {nullptr, &pv_surplus_priolist_changed},
    {nullptr, &limit_priolist_changed},
    {nullptr, &default_pv_surplus_priolist_changed},
    {nullptr, &default_limit_priolist_changed},
    {nullptr, &pv_surplus_priolist_updated},
    {nullptr, &dev_config_pv_surplus_changed},
    {nullptr, &battery_config_changed},
    {&device_added, nullptr},
    {&device_removed, nullptr},
    {nullptr, &ems_initialized},
}};

std::size_t all_signals_receivers() {
  std::size_t total = 0;
  for (const auto& s : all_signals) total += s.receivers();
  return total;
}

}  // namespace signals

}  // namespace tavrik
