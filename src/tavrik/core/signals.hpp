// Process-wide named signals.
//
// Objects of the daemon tell one another about changes through named signals.
// `signal(name)` gives the one `Signal` of that name (made on first use, never
// removed). A sender calls `send(sender, payload)`; every receiver connected
// at that moment runs at once, inside the call, on the daemon's one thread.
//
// Sender and payload are `std::any`; an empty `std::any` stands for "none".
// The daemon sends at most one payload value per send: it is the `data` of the
// stateful signals and of `device_added`/`device_removed`, and the `value` of
// the device change signals ("<state name>_changed").
//
// Receivers:
//   - An owner's operation, held weakly. The owner derives from `Trackable`;
//     when it is destroyed its connections end by themselves: they are never
//     called again and never counted. One line connects a member function:
//         signals::forecast_changed.connect(this, &TavrikState::set_forecast);
//     and the same line with `disconnect` ends exactly that connection. The
//     member function may take (sender, payload), (sender) or nothing.
//     A connection is identified by (owner, key); for a member function the
//     key is derived from the member function itself. Lambdas tied to an owner
//     use `connect(owner, "key", fn)`.
//   - A free-standing callable, held strongly: `connect(fn)` keeps `fn` (and
//     whatever it captured) alive until `disconnect(handle)`; `connect_scoped`
//     gives an RAII `ScopedConnection` that disconnects when it goes.
//
// Delivery: the live connections are taken as a snapshot when `send` starts
// and called in the order they were connected. A receiver may connect,
// disconnect (itself included) and send on any signal while it runs: a
// connection made during a delivery is not called by it; a connection ended
// during a delivery, before its turn, is not called either (nor is one whose
// owner has gone meanwhile). An exception thrown by a receiver ends the
// delivery at once and leaves `send` to reach the sender.
//
// An owner must not be destroyed by a receiver while one of its own
// operations is running. An owner that sends signals from its own destructor
// calls `end_connections()` first, so that no delivery reaches its
// half-destroyed self.
//
// Nothing here locks: signals are used from the daemon's one thread only.
// Don't use the named signals of `tavrik::signals` during static
// initialisation of other translation units.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "tavrik/core/errors.hpp"

namespace tavrik {

// A receiver: called with the sender first and the payload.
using Receiver = std::function<void(const std::any& sender, const std::any& payload)>;

// Base (or member) of every object whose operations are connected weakly.
// It holds the alive token that the owner's weak connections watch. A copy is a
// new owner without connections; assignment keeps each side's own token.
class Trackable {
 public:
  Trackable() = default;
  Trackable(const Trackable&) {}
  Trackable& operator=(const Trackable&) { return *this; }
  ~Trackable() = default;

  // Ends every weak connection of this owner, on every signal, at once. The
  // owner may connect again afterwards.
  void end_connections() { alive_ = std::make_shared<char>(); }

  // The token that this owner's weak connections watch.
  std::weak_ptr<const void> alive_token() const { return alive_; }

 private:
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// Identifies a strong connection of a free-standing callable.
struct ConnectionHandle {
  std::uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  friend bool operator==(ConnectionHandle, ConnectionHandle) = default;
};

namespace signal_detail {

// The key of a member function: its type and its bytes, so that two separate
// spellings of `&Owner::op` give the same key.
template <class T, class M>
std::string op_key(M T::*op) {
  static_assert(std::is_function_v<M>, "a receiver must be a member function");
  std::string key = typeid(op).name();
  key.push_back('#');
  key.append(reinterpret_cast<const char*>(&op), sizeof op);
  return key;
}

template <class T, class M>
Receiver bind_op(T* owner, M T::*op) {
  using Op = M T::*;
  return [owner, op](const std::any& sender, const std::any& payload) {
    if constexpr (std::is_invocable_v<Op, T*, const std::any&, const std::any&>) {
      std::invoke(op, owner, sender, payload);
    } else if constexpr (std::is_invocable_v<Op, T*, const std::any&>) {
      std::invoke(op, owner, sender);
    } else {
      static_assert(std::is_invocable_v<Op, T*>,
                    "a receiver takes (sender, payload), (sender) or nothing");
      std::invoke(op, owner);
    }
  };
}

template <class O>
const Trackable& owner_of(O* owner) {
  static_assert(std::is_base_of_v<Trackable, O>, "a weak receiver's owner derives from Trackable");
  return *static_cast<const Trackable*>(owner);
}

}  // namespace signal_detail

class ScopedConnection;
class Signal;
Signal& signal(std::string_view name);

// Made only by the registry (`signal(name)`), and never destroyed.
class Signal {
 public:
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  const std::string& name() const { return name_; }

  // Weak connection of an owner's member function. Connecting the same
  // (owner, operation) again keeps one connection.
  template <class O, class T, class M>
  void connect(O* owner, M T::*op) {
    static_assert(std::is_base_of_v<T, O>, "the operation must belong to the owner");
    connect(signal_detail::owner_of(owner), signal_detail::op_key(op),
            signal_detail::bind_op(static_cast<T*>(owner), op));
  }

  // Weak connection of a callable tied to `owner`, identified by (owner, key).
  // Connecting an identity that is connected already replaces its callable and
  // keeps its place in the order.
  void connect(const Trackable& owner, std::string key, Receiver receiver);

  // Strong connection of a free-standing callable: kept alive until
  // `disconnect(handle)`.
  ConnectionHandle connect(Receiver receiver);

  // Strong connection that ends when the returned object goes.
  [[nodiscard]] ScopedConnection connect_scoped(Receiver receiver);

  // Each ends the one matching connection and tells whether there was one;
  // ending a connection that is not there does nothing.
  template <class O, class T, class M>
  bool disconnect(O* owner, M T::*op) {
    static_assert(std::is_base_of_v<T, O>, "the operation must belong to the owner");
    return disconnect(signal_detail::owner_of(owner), signal_detail::op_key(op));
  }
  bool disconnect(const Trackable& owner, std::string_view key);
  bool disconnect(ConnectionHandle handle);

  // Ends every connection of `owner` on this signal; gives their number.
  std::size_t disconnect_all(const Trackable& owner);

  // Delivers to every live receiver (see the top of this file).
  void send(const std::any& sender = {}, const std::any& payload = {});

  // The exact number of live connections: ended ones and those whose owner
  // has gone are never counted.
  std::size_t receivers() const;

 private:
  friend Signal& signal(std::string_view name);
  explicit Signal(std::string name);

  struct Slot;
  void add(std::shared_ptr<Slot> slot);
  void purge_expired();

  std::string name_;
  std::vector<std::shared_ptr<Slot>> slots_;
};

// Strong connection ended by the destructor (or by `disconnect`).
class ScopedConnection {
 public:
  ScopedConnection() = default;
  ScopedConnection(Signal& signal, ConnectionHandle handle) : signal_(&signal), handle_(handle) {}
  ScopedConnection(ScopedConnection&& other) noexcept;
  ScopedConnection& operator=(ScopedConnection&& other) noexcept;
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;
  ~ScopedConnection() { disconnect(); }

  void disconnect();
  // Gives up ownership: the connection stays and the handle is returned.
  ConnectionHandle release();
  bool connected() const { return signal_ != nullptr && static_cast<bool>(handle_); }

 private:
  Signal* signal_ = nullptr;
  ConnectionHandle handle_;
};

// The process-wide registry: the one signal of that name, made on first use.
Signal& signal(std::string_view name);

// A signal that keeps the `data` of its last `send` and replays it to a
// receiver that connects later. Its inner signal is the registry's signal of
// the same name, shared with every other user of that name. Receivers are
// always held weakly. The replay calls only the new receiver, with this
// stateful signal as sender (`std::any` holding `const StatefulSignal*`) and
// the stored data. Only none (an empty `std::any`) is not replayed: a stored
// false, zero or empty list is.
class StatefulSignal {
 public:
  explicit StatefulSignal(std::string_view name);
  StatefulSignal(const StatefulSignal&) = delete;
  StatefulSignal& operator=(const StatefulSignal&) = delete;

  const std::string& name() const { return signal_->name(); }
  Signal& inner_signal() const { return *signal_; }

  template <class O, class T, class M>
  void connect(O* owner, M T::*op, bool replay_last = true) {
    static_assert(std::is_base_of_v<T, O>, "the operation must belong to the owner");
    connect(signal_detail::owner_of(owner), signal_detail::op_key(op),
            signal_detail::bind_op(static_cast<T*>(owner), op), replay_last);
  }
  // An error thrown by the receiver during the replay leaves `connect`; the
  // connection stays.
  void connect(const Trackable& owner, std::string key, Receiver callback, bool replay_last = true);

  template <class O, class T, class M>
  bool disconnect(O* owner, M T::*op) {
    return signal_->disconnect(owner, op);
  }
  bool disconnect(const Trackable& owner, std::string_view key) {
    return signal_->disconnect(owner, key);
  }
  std::size_t disconnect_all(const Trackable& owner) { return signal_->disconnect_all(owner); }

  // Stores `data` first (none included: none turns the replay off), then
  // delivers it. A receiver's error leaves `send`; the stored data is the new one.
  void send(const std::any& sender, std::any data);

  std::size_t receivers() const { return signal_->receivers(); }

  // The data of the last send; empty (none) before the first.
  const std::any& last_value() const { return last_value_; }

 private:
  Signal* signal_;
  std::any last_value_;
};

// A sender or payload of the expected type. Throws TypeError naming `what`
// when it is none or of another type.
template <class T>
const T& signal_value(const std::any& value, std::string_view what) {
  if (const T* p = std::any_cast<T>(&value)) return *p;
  throw TypeError(std::string(what) +
                  (value.has_value() ? ": value of an unexpected type" : ": value is None"));
}

// The named signals of the daemon.
namespace signals {

extern Signal& evcharging_state_changed;
extern Signal& evpluggedin_state_changed;
extern Signal& forecast_changed;
extern Signal& tavrikstate_changed;
extern Signal& operating_state_changed;
extern Signal& slot_changed;
extern StatefulSignal pv_surplus_priolist_changed;
extern StatefulSignal limit_priolist_changed;
extern StatefulSignal default_pv_surplus_priolist_changed;
extern StatefulSignal default_limit_priolist_changed;
extern StatefulSignal pv_surplus_priolist_updated;
extern StatefulSignal dev_config_pv_surplus_changed;
extern StatefulSignal battery_config_changed;
extern Signal& device_added;
extern Signal& device_removed;
extern StatefulSignal ems_initialized;

// One of the named signals: exactly one of the two pointers is set.
struct NamedSignal {
  Signal* plain = nullptr;
  StatefulSignal* stateful = nullptr;

  const std::string& name() const { return plain ? plain->name() : stateful->name(); }
  std::size_t receivers() const { return plain ? plain->receivers() : stateful->receivers(); }
};

// The sixteen named signals in their fixed order (the device change signals
// are not among them).
extern const std::array<NamedSignal, 16> all_signals;

// The sum of the live receivers over `all_signals`.
std::size_t all_signals_receivers();

}  // namespace signals

}  // namespace tavrik
