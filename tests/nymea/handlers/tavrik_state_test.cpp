// The published system state: its JSON text, notifications and batches, the
// heartbeat, and the handler's weak receivers; against the in-process fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/fake_nymea.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/records/configurations.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/nymea/tavrik_state.hpp"

using namespace tavrik;
using namespace tavrik::fakes;

namespace {

const std::string SET_STATE{nymea_methods::energy_op("set_tavrik_state").method};
constexpr double T0 = 1700000000.0;

// Thrown by the tests' own blocks; deliberately no std::exception.
struct CycleFailure {};

class TavrikStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.handshake();
    fake.clear_logs();
  }

  std::vector<WriteRecord> writes() const {
    std::vector<WriteRecord> out;
    for (const auto& w : fake.write_log())
      if (w.method == SET_STATE) out.push_back(w);
    return out;
  }
  // The published state text of the last write.
  std::string last_state_text() const {
    const auto w = writes();
    return w.empty() ? std::string() : w.back().value.at("currentState").get<std::string>();
  }

  ManualClock clock{T0};
  ScopedClock use_clock{clock};
  FakeNymea fake;
  InProcessNymeaClient client{fake};
  logging::ScopedCapture cap{"tavrik", logging::DEBUG};
  TavrikStateHandler handler{client};
  TavrikState& state = handler.state;
};

}  // namespace

TEST_F(TavrikStateTest, TheJsonTextOfANewAndOfAFullState) {
  EXPECT_EQ(handler.get_json_state(),
            R"({"forecast": null, "operating_state": 0, "runtime_exceeded_things": [], )"
            R"("switch_down_blocked_things": []})");
  EXPECT_TRUE(writes().empty());  // constructing writes nothing

  state.set_forecast(Forecast{"public", {{T0, 1.5}, {T0 + 900.0, 0.0}, {T0 + 1800.0, 2.0}}});
  state.set_operating_state(OperatingState::RUNNING);
  // Ids sorted by character code: upper case first; non-ASCII escaped.
  state.set_runtime_exceeded_things({"b", "\u00fc-id", "a", "B"});
  state.set_switch_down_blocked_things({"z"});

  const std::string expected =
      R"({"forecast": {"source": "public", "data": [[1700000000.0, 1.5], [1700000900.0, 0.0], )"
      R"([1700001800.0, 2.0]]}, "operating_state": 1, )"
      R"("runtime_exceeded_things": ["B", "a", "b", "\u00fc-id"], )"
      R"("switch_down_blocked_things": ["z"]})";
  EXPECT_EQ(handler.get_json_state(), expected);
  ASSERT_EQ(writes().size(), 4u);  // each change written at once
  EXPECT_EQ(last_state_text(), expected);
}

TEST_F(TavrikStateTest, NonFiniteForecastValuesArePublishedAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  state.set_forecast(Forecast{"Brenvolt", {{T0, nan}, {T0 + 900.0, inf}, {T0 + 1800.0, -inf}}});
  EXPECT_EQ(last_state_text(),
            R"({"forecast": {"source": "Brenvolt", "data": [[1700000000.0, null], )"
            R"([1700000900.0, null], [1700001800.0, null]]}, "operating_state": 0, )"
            R"("runtime_exceeded_things": [], "switch_down_blocked_things": []})");
}

TEST_F(TavrikStateTest, AWriteCarriesTheTextAndTheClockInTruncatedMilliseconds) {
  clock.set(1700000000.9999);
  handler.write();
  const auto w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].key, "tavrikState");
  EXPECT_EQ(w[0].value, (json{{"currentState", handler.get_json_state()},
                              {"timestamp", 1700000000999LL}}));
  EXPECT_TRUE(w[0].value["timestamp"].is_number_integer());
  EXPECT_EQ(fake.calls(SET_STATE).at(0).params, json({{"tavrikState", w[0].value}}))
      << "the params hold the state and nothing else";
  const auto debug = cap->messages(logging::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Writing tavrik state"), debug.end());
}

TEST_F(TavrikStateTest, HeartbeatWritesOnlyWhenStrictlyMoreThanFiveSecondsPassed) {
  handler.heartbeat();  // the last heartbeat is 0: writes
  EXPECT_EQ(writes().size(), 1u);
  EXPECT_EQ(handler.last_heartbeat, T0);

  clock.set(T0 + 4.9);
  handler.heartbeat();
  state.set_operating_state(OperatingState::BUSY);  // a change writes, the heartbeat time stays
  EXPECT_EQ(writes().size(), 2u);
  EXPECT_EQ(handler.last_heartbeat, T0);

  clock.set(T0 + 5.0);  // exactly 5 s: no beat
  handler.heartbeat();
  EXPECT_EQ(writes().size(), 2u);

  clock.set(T0 + 5.001);
  handler.heartbeat();
  EXPECT_EQ(writes().size(), 3u);
  EXPECT_EQ(handler.last_heartbeat, T0 + 5.001);
  const auto debug = cap->messages(logging::DEBUG);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Sending heartbeat"), 2);

  // A failed heartbeat write raises and has already moved the heartbeat time.
  fake.inject_error(SET_STATE, "nymea busy");
  clock.set(T0 + 11.0);
  EXPECT_THROW(handler.heartbeat(), NymeaRequestError);
  EXPECT_EQ(handler.last_heartbeat, T0 + 11.0);
  clock.set(T0 + 15.0);
  handler.heartbeat();
  EXPECT_EQ(writes().size(), 3u);
}

TEST_F(TavrikStateTest, OperatingStateChangesAreLoggedAndWrittenOnce) {
  state.set_operating_state(OperatingState::UNSET);  // unchanged: nothing
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(cap->entries().empty());

  state.set_operating_state(OperatingState::RUNNING);
  state.set_operating_state(OperatingState::RUNNING);
  EXPECT_EQ(writes().size(), 1u);
  EXPECT_EQ(state.get_operating_state(), OperatingState::RUNNING);
  EXPECT_EQ(state.operating_state, 1);
  EXPECT_EQ(cap->messages(logging::DEBUG).at(0),
            "TavrikState: Setting operating state from OperatingState.UNSET to "
            "OperatingState.RUNNING");

  // The receiver on operating_state_changed takes a member as sender.
  signals::operating_state_changed.send(OperatingState::ERROR);
  EXPECT_EQ(state.operating_state, 80);
  EXPECT_EQ(writes().size(), 2u);
}

TEST_F(TavrikStateTest, AValueThatIsNoMemberLogsErrorThreeAndChangesNothing) {
  state.set_operating_state(OperatingState::BUSY);
  fake.clear_logs();
  const std::vector<std::any> invalid = {
      std::any(2),  // the value of BUSY, but an integer
      std::any(),   // none
      std::any(BlockBatteryOnGridConsumption::EVCharger),
      std::any(std::string("RUNNING")),
  };
  for (const auto& v : invalid) {
    cap->clear();
    state.set_operating_state(v);
    EXPECT_TRUE(cap->has_code(3, logging::ERROR));
    EXPECT_EQ(cap->messages(logging::ERROR).at(0), "TavrikState: Invalid operating state");
  }
  cap->clear();
  state.set_operating_state(5);  // an integer goes the same way
  state.set_operating_state(static_cast<OperatingState>(5));
  signals::operating_state_changed.send(1);
  EXPECT_EQ(cap->count_code(3), 3u);
  EXPECT_EQ(state.get_operating_state(), OperatingState::BUSY);
  EXPECT_TRUE(writes().empty());
}

TEST_F(TavrikStateTest, TheSameForecastTwiceWritesTwiceAndAWrongSenderIsATypeError) {
  const Forecast f{"public", {{T0, 1.0}}};
  signals::forecast_changed.send(f);
  signals::forecast_changed.send(f);
  EXPECT_EQ(writes().size(), 2u);
  EXPECT_EQ(state.forecast, f);
  EXPECT_THROW(signals::forecast_changed.send(std::string("not a forecast")), TypeError);
  EXPECT_EQ(writes().size(), 2u);
}

TEST_F(TavrikStateTest, EqualSetsWriteNothingAndABatchWritesOnceAtItsEnd) {
  state.set_runtime_exceeded_things({});
  EXPECT_TRUE(writes().empty());
  {
    auto batch = state.batch_changes();
    state.set_runtime_exceeded_things({"hp-1"});
    state.set_switch_down_blocked_things({"sw-1", "sw-2"});
    state.set_operating_state(OperatingState::BUSY);
    EXPECT_TRUE(writes().empty());
  }
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_NE(last_state_text().find(R"("switch_down_blocked_things": ["sw-1", "sw-2"])"),
            std::string::npos);

  {
    auto batch = state.batch_changes();  // no change: no write
    state.set_runtime_exceeded_things({"hp-1"});
  }
  EXPECT_EQ(writes().size(), 1u);
  EXPECT_FALSE(state._batching);
}

TEST_F(TavrikStateTest, ABatchLeftByAnExceptionWritesOnceAndTheExceptionGoesOn) {
  EXPECT_THROW(
      {
        auto batch = state.batch_changes();
        state.set_runtime_exceeded_things({"hp-1"});
        state.set_switch_down_blocked_things({"sw-1"});
        throw CycleFailure{};
      },
      CycleFailure);
  EXPECT_EQ(writes().size(), 1u);
  EXPECT_FALSE(state._batching);
  EXPECT_FALSE(state._pending_change);

  // A block left by an exception without a change writes nothing.
  EXPECT_THROW(
      {
        auto batch = state.batch_changes();
        throw CycleFailure{};
      },
      CycleFailure);
  EXPECT_EQ(writes().size(), 1u);
}

TEST_F(TavrikStateTest, AFailedWriteAtTheEndOfABatch) {
  // Without an exception in flight the write's error leaves the block; the new
  // value is stored and the flags are reset.
  fake.inject_error(SET_STATE, "nymea busy");
  EXPECT_THROW(
      {
        auto batch = state.batch_changes();
        state.set_runtime_exceeded_things({"hp-1"});
      },
      NymeaRequestError);
  EXPECT_EQ(state.runtime_exceeded_things(), std::set<std::string>{"hp-1"});
  EXPECT_FALSE(state._batching);
  EXPECT_FALSE(state._pending_change);

  // With an exception in flight that exception goes on, and the failed write
  // is logged.
  fake.inject_error(SET_STATE, "nymea busy");
  EXPECT_THROW(
      {
        auto batch = state.batch_changes();
        state.set_runtime_exceeded_things({"hp-2"});
        throw CycleFailure{};
      },
      CycleFailure);
  EXPECT_TRUE(cap->has_code(4, logging::ERROR));
  EXPECT_TRUE(writes().empty());

  handler.write();  // the next write carries the current state
  EXPECT_NE(last_state_text().find(R"(["hp-2"])"), std::string::npos);
}

TEST_F(TavrikStateTest, ANestedGuardKeepsTheOuterChangeAndEndsBatching) {
  {
    auto outer = state.batch_changes();
    state.set_runtime_exceeded_things({"hp-1"});
    {
      auto inner = state.batch_changes();  // no change of its own
    }
    // The outer change was not dropped: written when the inner guard closed.
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_NE(last_state_text().find(R"(["hp-1"])"), std::string::npos);
    // Batching has ended: a later change is written at once.
    state.set_switch_down_blocked_things({"sw-1"});
    EXPECT_EQ(writes().size(), 2u);
  }
  EXPECT_EQ(writes().size(), 2u);  // the outer close writes nothing
}

TEST(TavrikStateHandlerReceivers, EndWhenTheHandlerIsDestroyed) {
  FakeNymea fake;
  InProcessNymeaClient client(fake);
  client.handshake();
  const std::size_t before = signals::all_signals_receivers();

  auto first = std::make_unique<TavrikStateHandler>(client);
  EXPECT_EQ(signals::all_signals_receivers(), before + 3);
  EXPECT_EQ(signals::forecast_changed.receivers(), 1u);
  EXPECT_EQ(signals::operating_state_changed.receivers(), 1u);
  EXPECT_EQ(signals::tavrikstate_changed.receivers(), 1u);
  first.reset();  // no cleanup call
  EXPECT_EQ(signals::all_signals_receivers(), before);

  // A later forecast reaches only the current handler, which writes once.
  TavrikStateHandler current(client);
  fake.clear_logs();
  signals::forecast_changed.send(Forecast{"public", {{T0, 0.5}}});
  EXPECT_EQ(fake.write_log().size(), 1u);
  EXPECT_TRUE(current.state.forecast.has_value());
}
