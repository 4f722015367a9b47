/*
 * Exercises the signal registry and its receivers: signal(name) gives one shared Signal per name,
 * and receivers are member operations of a Trackable owner held weakly, keyed callables of an
 * owner, or strong callables reached through handles. The tests check connection identity, expiry
 * with the owner, and connecting, disconnecting and sending during a delivery. They also cover how
 * a receiver's error travels back to the sender, how StatefulSignal replays its last data to new
 * receivers, and the table of sixteen named signals. The registry is process-wide, so each test
 * uses its own names and ends its connections, keeping later receiver counts at zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrik/core/signals.hpp"

using namespace tavrik;

namespace {

// An owner whose operations are connected weakly; records what it receives.
struct Listener : Trackable {
  std::string label;
  // Optional log shared by several listeners, so the order in which they were called can be read
  // from one vector.
  std::vector<std::string>* journal = nullptr;
  // Sender and payload stay std::any, so a test can any_cast each back to the exact type it sent.
  std::vector<std::any> senders;
  std::vector<std::any> payloads;
  int bare_calls = 0;

  explicit Listener(std::string l = "", std::vector<std::string>* j = nullptr)
      : label(std::move(l)), journal(j) {}

  void on(const std::any& sender, const std::any& payload) {
    senders.push_back(sender);
    payloads.push_back(payload);
    if (journal) journal->push_back(label);
  }
  void on_sender(const std::any& sender) { senders.push_back(sender); }
  void on_nothing() { ++bare_calls; }
  // Counts only calls of on, the one operation that records a payload.
  std::size_t calls() const { return payloads.size(); }
};

// Throws std::bad_any_cast when the payload holds anything but an int.
int as_int(const std::any& a) { return std::any_cast<int>(a); }

}  // namespace

TEST(Signals, RegistryGivesOneSignalPerNameSharedByAllSenders) {
  Signal& a = signal("test.assigned_changed");
  Signal& b = signal(std::string("test.assigned_") + "changed");
  // A name built at run time resolves to the same registry entry as the literal.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.name(), "test.assigned_changed");
  EXPECT_NE(&a, &signal("test.other_changed"));

  // Two "devices" send on the shared signal; the receiver tells them apart by sender.
  Listener l;
  a.connect(&l, &Listener::on);
  int hp1 = 1, hp2 = 2;
  // The sender comes first and the payload second; both reach the receiver as std::any.
  b.send(&hp1, true);
  a.send(&hp2, false);
  ASSERT_EQ(l.calls(), 2u);
  EXPECT_EQ(std::any_cast<int*>(l.senders[0]), &hp1);
  EXPECT_EQ(std::any_cast<int*>(l.senders[1]), &hp2);
  EXPECT_FALSE(std::any_cast<bool>(l.payloads[1]));
  // Ending the connection leaves the registry signal empty for any later use of the same name.
  a.disconnect(&l, &Listener::on);
}

TEST(Signals, WeakReceiverEndsWithItsOwnerWithoutDisconnect) {
  Signal& s = signal("test.weak_expiry");
  auto owner = std::make_unique<Listener>();
  Listener* raw = owner.get();
  s.connect(owner.get(), &Listener::on);
  s.send({}, 1);
  EXPECT_EQ(raw->calls(), 1u);
  EXPECT_EQ(s.receivers(), 1u);

  owner.reset();
  EXPECT_EQ(s.receivers(), 0u);  // counted exactly, before any send purges it
  s.send({}, 2);                 // would touch freed memory if still called
  EXPECT_EQ(s.receivers(), 0u);

  // A new owner at possibly the same address starts afresh.
  auto again = std::make_unique<Listener>();
  s.connect(again.get(), &Listener::on);
  s.send({}, 3);
  EXPECT_EQ(again->calls(), 1u);
  EXPECT_EQ(s.receivers(), 1u);
}

TEST(Signals, ConnectionIdentifiedByOwnerAndOperation) {
  Signal& s = signal("test.identity");
  Listener a, b;
  s.connect(&a, &Listener::on);
  s.connect(&a, &Listener::on);  // again: still one connection
  s.connect(&a, &Listener::on_nothing);
  s.connect(&b, &Listener::on);
  // Three connections: a's on, counted once despite two connects, a's on_nothing, and b's on.
  EXPECT_EQ(s.receivers(), 3u);
  s.send({}, 1);
  EXPECT_EQ(a.calls(), 1u);
  EXPECT_EQ(a.bare_calls, 1);

  // A separately spelled `&Listener::on` ends exactly a's connection of it.
  auto op = &Listener::on;
  EXPECT_TRUE(s.disconnect(&a, op));
  EXPECT_EQ(s.receivers(), 2u);
  s.send({}, 2);
  EXPECT_EQ(a.calls(), 1u);
  EXPECT_EQ(a.bare_calls, 2);
  EXPECT_EQ(b.calls(), 2u);

  // Ending what is not connected does nothing.
  EXPECT_FALSE(s.disconnect(&a, &Listener::on));
  EXPECT_FALSE(signal("test.never_connected").disconnect(&a, &Listener::on));
  // A default ConnectionHandle refers to no connection.
  EXPECT_FALSE(s.disconnect(ConnectionHandle{}));

  // Keyed lambdas of an owner, and ending all of an owner's connections.
  int keyed = 0;
  s.connect(a, "relay", [&](const std::any&, const std::any&) { ++keyed; });
  s.connect(a, "relay", [&](const std::any&, const std::any&) { keyed += 10; });  // replaces
  // send with no arguments passes empty sender and payload; only the replacing lambda runs, so
  // keyed is 10, not 11.
  s.send();
  EXPECT_EQ(keyed, 10);
  // a still holds on_nothing and the relay, which makes 2; b holds only on.
  EXPECT_EQ(s.disconnect_all(a), 2u);
  EXPECT_EQ(s.disconnect_all(b), 1u);
  EXPECT_EQ(s.receivers(), 0u);
}

TEST(Signals, MemberReceiversMayTakeSenderPayloadSenderOnlyOrNothing) {
  Signal& s = signal("test.shapes");
  Listener l;
  // on_sender receives just the sender and on_nothing receives nothing, so the 42 reaches neither
  // and payloads stays empty.
  s.connect(&l, &Listener::on_sender);
  s.connect(&l, &Listener::on_nothing);
  s.send(std::string("me"), 42);
  ASSERT_EQ(l.senders.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(l.senders[0]), "me");
  EXPECT_EQ(l.bare_calls, 1);
  // end_connections from Trackable removes every connection this owner holds.
  l.end_connections();
  EXPECT_EQ(s.receivers(), 0u);
}

TEST(Signals, StrongCallableOutlivesItsConnector) {
  Signal& s = signal("test.strong");
  std::weak_ptr<int> watch;
  ConnectionHandle handle;
  {
    // The connector makes a relay that nothing else holds, then goes away.
    struct Connector : Trackable {
      ConnectionHandle relay(Signal& sig, std::weak_ptr<int>& w) {
        auto count = std::make_shared<int>(0);
        w = count;
        // The signal keeps this callable, and with it the shared count, alive after the Connector
        // is destroyed; the weak_ptr shows when the signal lets go.
        return sig.connect([count](const std::any& sender, const std::any&) {
          *count += std::any_cast<int>(sender);
        });
      }
    };
    auto connector = std::make_unique<Connector>();
    handle = connector->relay(s, watch);
  }
  ASSERT_FALSE(watch.expired());
  // The sender is the int itself here, so the count sums 5 and 7 to 12.
  s.send(5);
  s.send(7);
  EXPECT_EQ(*watch.lock(), 12);
  EXPECT_EQ(s.receivers(), 1u);
  EXPECT_TRUE(s.disconnect(handle));
  EXPECT_TRUE(watch.expired());  // the signal let go of the callable
  EXPECT_EQ(s.receivers(), 0u);
}

TEST(Signals, ScopedConnectionEndsWithItsScope) {
  Signal& s = signal("test.scoped");
  int calls = 0;
  {
    ScopedConnection c = s.connect_scoped([&](const std::any&, const std::any&) { ++calls; });
    // Moving leaves the source unconnected, so only moved ends the connection when the block
    // closes; the send inside the block counts and the one after it does not.
    ScopedConnection moved = std::move(c);
    EXPECT_FALSE(c.connected());
    EXPECT_TRUE(moved.connected());
    s.send();
  }
  s.send();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.receivers(), 0u);
}

TEST(Signals, ConnectAndDisconnectDuringSendDoNotDisturbTheDelivery) {
  Signal& s = signal("test.reentrant");
  std::vector<std::string> journal;
  Listener later("later", &journal), added("added", &journal);
  ConnectionHandle self;
  // First receiver: ends itself (a strong callable that must survive its own
  // disconnect), ends `later` before its turn and connects `added`.
  self = s.connect([&](const std::any&, const std::any&) {
    journal.push_back("first");
    s.disconnect(self);
    s.disconnect(&later, &Listener::on);
    s.connect(&added, &Listener::on);
    journal.push_back("first done");
  });
  s.connect(&later, &Listener::on);
  // later, disconnected before its turn, is not called, and added, connected during this send, is
  // not called until the next one.
  s.send();
  EXPECT_EQ(journal, (std::vector<std::string>{"first", "first done"}));
  journal.clear();
  s.send();
  // first ended itself, so only added remains.
  EXPECT_EQ(journal, (std::vector<std::string>{"added"}));
}

TEST(Signals, OwnerDestroyedDuringDeliveryIsNotCalled) {
  Signal& s = signal("test.destroyed_midway");
  auto victim = std::make_unique<Listener>();
  Listener killer;
  int killed = 0;
  // Registered before victim, this lambda runs first and destroys victim, whose connection is then
  // skipped rather than called on freed memory.
  s.connect(killer, "kill", [&](const std::any&, const std::any&) {
    victim.reset();
    ++killed;
  });
  s.connect(victim.get(), &Listener::on);
  s.send();
  EXPECT_EQ(killed, 1);
  // Victim's connection is gone from the count, leaving only killer's.
  EXPECT_EQ(s.receivers(), 1u);
  s.disconnect_all(killer);
}

TEST(Signals, NestedSendsRunToTheirEndInsideTheOuterOne) {
  Signal& outer = signal("test.nested_outer");
  Signal& inner = signal("test.nested_inner");
  std::vector<std::string> journal;
  Listener l1, l2("inner", &journal), l3("last", &journal);
  outer.connect(l1, "relay", [&](const std::any&, const std::any& p) {
    const int n = as_int(p);
    journal.push_back("outer " + std::to_string(n));
    inner.send({}, n);
    if (n == 1) outer.send({}, 2);  // the same signal again, nested once
    journal.push_back("outer done " + std::to_string(n));
  });
  inner.connect(&l2, &Listener::on);
  outer.connect(&l3, &Listener::on);
  outer.send({}, 1);
  // Each nested send runs to its end before the outer delivery continues, so last receives payload
  // 2 from the nested send before payload 1 from the outer one.
  EXPECT_EQ(journal, (std::vector<std::string>{"outer 1", "inner", "outer 2", "inner",
                                               "outer done 2", "last", "outer done 1", "last"}));
  EXPECT_EQ(as_int(l3.payloads[0]), 2);
  EXPECT_EQ(as_int(l3.payloads[1]), 1);
}

TEST(Signals, ReceiverErrorEndsTheDeliveryAndReachesTheSender) {
  Signal& s = signal("test.throwing");
  Listener thrower, after;
  s.connect(thrower, "boom", [](const std::any&, const std::any&) {
    throw DeviceAddedRemovedError("device set changed");
  });
  s.connect(&after, &Listener::on);
  // The throw ends delivery at the thrower and leaves send, so after is never reached.
  EXPECT_THROW(s.send({}, 1), DeviceAddedRemovedError);
  EXPECT_EQ(after.calls(), 0u);
  // The signal stays usable and its connections stay.
  EXPECT_EQ(s.receivers(), 2u);
  s.disconnect_all(thrower);
  s.send({}, 2);
  EXPECT_EQ(after.calls(), 1u);
}

TEST(StatefulSignal, ReplaysTheLastDataToANewReceiverOnly) {
  StatefulSignal st("test.stateful_replay");
  EXPECT_EQ(&st.inner_signal(), &signal("test.stateful_replay"));
  Listener f, g, h;
  st.connect(&f, &Listener::on);  // nothing stored: no call
  EXPECT_EQ(f.calls(), 0u);

  int s = 0;
  // send stores 5 and delivers it to f with the real sender.
  st.send(&s, 5);
  ASSERT_EQ(f.calls(), 1u);
  EXPECT_EQ(std::any_cast<int*>(f.senders[0]), &s);
  EXPECT_EQ(as_int(f.payloads[0]), 5);

  st.connect(&g, &Listener::on);
  ASSERT_EQ(g.calls(), 1u);
  // The replay's sender is the stateful signal itself, not the original sender.
  EXPECT_EQ(std::any_cast<const StatefulSignal*>(g.senders[0]), &st);
  EXPECT_EQ(as_int(g.payloads[0]), 5);
  EXPECT_EQ(f.calls(), 1u);  // the others are not called by a replay

  // Passing false skips the replay even though data is stored.
  st.connect(&h, &Listener::on, /*replay_last=*/false);
  EXPECT_EQ(h.calls(), 0u);
  EXPECT_EQ(st.receivers(), 3u);
  EXPECT_TRUE(st.disconnect(&h, &Listener::on));
  f.end_connections();
  g.end_connections();
  EXPECT_EQ(st.receivers(), 0u);
}

TEST(StatefulSignal, OnlyNoneIsNotReplayed) {
  StatefulSignal st("test.stateful_none");
  // Every one of these falsy values is still stored and replayed, with its type kept.
  const std::vector<std::any> falsy = {false, 0, 0.0, std::vector<int>{}, std::string()};
  for (const auto& data : falsy) {
    st.send({}, data);
    Listener l;
    st.connect(&l, &Listener::on);
    ASSERT_EQ(l.calls(), 1u) << "a falsy value is replayed";
    EXPECT_EQ(l.payloads[0].type(), data.type());
  }
  st.send({}, 5);
  st.send({}, std::any{});  // none turns the replay off
  // After none is sent, last_value is an empty std::any.
  EXPECT_FALSE(st.last_value().has_value());
  Listener l;
  st.connect(&l, &Listener::on);
  EXPECT_EQ(l.calls(), 0u);
}

TEST(StatefulSignal, ValueIsStoredBeforeAThrowingReceiverAndThenReplayed) {
  StatefulSignal st("test.stateful_throw");
  Listener thrower;
  int seen_stored = -1;
  st.connect(thrower, "boom", [&](const std::any&, const std::any& data) {
    seen_stored = as_int(st.last_value());  // stored before any receiver runs
    if (as_int(data) == 7) throw std::runtime_error("receiver failed");
  });
  EXPECT_THROW(st.send({}, 7), std::runtime_error);
  EXPECT_EQ(seen_stored, 7);

  Listener g;
  st.connect(&g, &Listener::on);
  ASSERT_EQ(g.calls(), 1u);
  EXPECT_EQ(as_int(g.payloads[0]), 7);

  // An error in the replay leaves connect; the connection stays.
  Listener late;
  // The replay of 7 throws out of connect, yet the connection is kept, giving three receivers:
  // thrower, g and late.
  EXPECT_THROW(st.connect(late, "boom", [](const std::any&, const std::any&) {
    throw std::runtime_error("replay failed");
  }),
               std::runtime_error);
  EXPECT_EQ(st.receivers(), 3u);
  thrower.end_connections();
  late.end_connections();
  g.end_connections();
}

TEST(StatefulSignal, ReceiverThatSendsDuringReplayDoesNotCorruptItsData) {
  StatefulSignal st("test.stateful_resend");
  st.send({}, std::vector<int>{1, 2, 3});
  Listener l;
  std::vector<int> got;
  st.connect(l, "resend", [&](const std::any&, const std::any& data) {
    if (got.empty()) {
      got = std::any_cast<const std::vector<int>&>(data);
      // The replayed data must stay valid after this send replaces the stored value: reading it
      // again still gives 1 from the old vector, not 9.
      st.send({}, std::vector<int>{9});  // replaces the stored data mid-replay
      got.push_back(std::any_cast<const std::vector<int>&>(data).at(0));
    }
  });
  // got is filled before the nested send, so when that send reaches this receiver the guard fails
  // and got stays as the replayed 1, 2, 3 plus the re-read 1.
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 1}));
}

TEST(NamedSignals, SixteenInTableOrderSharingTheRegistry) {
  const char* names[] = {"evcharging_state_changed",
                         "evpluggedin_state_changed",
                         "forecast_changed",
                         "tavrikstate_changed",
                         "operating_state_changed",
                         "slot_changed",
                         "pv_surplus_priolist_changed",
                         "limit_priolist_changed",
                         "default_pv_surplus_priolist_changed",
                         "default_limit_priolist_changed",
                         "pv_surplus_priolist_updated",
                         "dev_config_pv_surplus_changed",
                         "battery_config_changed",
                         "device_added",
                         "device_removed",
                         "ems_initialized"};
  // Positions in names of the entries that are StatefulSignal; every other entry is plain.
  const std::vector<int> stateful = {6, 7, 8, 9, 10, 11, 12, 15};
  ASSERT_EQ(signals::all_signals.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    const auto& entry = signals::all_signals[i];
    EXPECT_EQ(entry.name(), names[i]);
    const bool is_stateful = std::find(stateful.begin(), stateful.end(), int(i)) != stateful.end();
    EXPECT_EQ(entry.stateful != nullptr, is_stateful) << names[i];
    // Whether plain or wrapped in a StatefulSignal, the inner Signal is the registry's signal of
    // that name.
    Signal& inner = entry.plain ? *entry.plain : entry.stateful->inner_signal();
    EXPECT_EQ(&inner, &signal(names[i])) << names[i];
  }
  EXPECT_EQ(&signals::forecast_changed, &signal("forecast_changed"));
}

TEST(NamedSignals, ReceiverCountOverAllSignalsFallsBackToZero) {
  // Holds only if every earlier test ended its connections on the named signals.
  ASSERT_EQ(signals::all_signals_receivers(), 0u);
  struct Handler : Listener {};
  auto handler = std::make_unique<Handler>();  // held weakly, never disconnected
  Listener manager;
  signals::forecast_changed.connect(handler.get(), &Listener::on);
  signals::tavrikstate_changed.connect(handler.get(), &Listener::on_nothing);
  signals::pv_surplus_priolist_changed.connect(&manager, &Listener::on);
  signals::ems_initialized.connect(&manager, &Listener::on);
  signals::device_added.connect(&manager, &Listener::on);
  // A device change signal is not among the named ones.
  Listener controller;
  signal("test.currentPower_changed").connect(&controller, &Listener::on);
  // Five connections on named signals, two from handler and three from manager; controller's
  // connection is on a signal outside the table and is not counted.
  EXPECT_EQ(signals::all_signals_receivers(), 5u);
  // Index 2 is forecast_changed, which holds only handler's connection.
  EXPECT_EQ(signals::all_signals[2].receivers(), 1u);

  signals::pv_surplus_priolist_changed.disconnect(&manager, &Listener::on);
  signals::ems_initialized.disconnect(&manager, &Listener::on);
  signals::device_added.disconnect(&manager, &Listener::on);
  EXPECT_EQ(signals::all_signals_receivers(), 2u);
  handler.reset();
  // Destroying handler ends both its weak connections without a disconnect.
  EXPECT_EQ(signals::all_signals_receivers(), 0u);
  // The signal outside the table keeps controller's connection, since controller still exists.
  EXPECT_EQ(signal("test.currentPower_changed").receivers(), 1u);
}

TEST(Signals, SignalValueNamesWhatWasWrong) {
  EXPECT_EQ(signal_value<int>(std::any(3), "data"), 3);
  // An empty any throws TypeError just as a wrong type does, and the message carries the given
  // description.
  EXPECT_THROW(signal_value<int>(std::any(), "data"), TypeError);
  try {
    signal_value<int>(std::any(std::string("x")), "battery_config_changed data");
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("battery_config_changed data"), std::string::npos);
  }
}
