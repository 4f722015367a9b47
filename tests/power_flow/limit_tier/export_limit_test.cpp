// The export limit (LPP): set-point, the export-limiting inverter, production
// limits changed one device per cycle, the 250 W band and the maximum PV power.
#include <gtest/gtest.h>

#include "power_flow/limit_tier/support.hpp"

namespace tavrik::limit_tier_test {
namespace {

using power_flow::LimitTier;
using std::nullopt;
using std::optional;

// Builds one PV config. A discarded json value leaves its key out, while nullptr writes the key
// with a null value, which the rows treat as a missing number.
json pv_config(const std::string& id, json cls, json kw_peak) {
  json c = {{"pvThingId", id}, {"latitude", 48.1}, {"longitude", 11.6}};
  if (!cls.is_discarded()) c["controllableLocalSystem"] = std::move(cls);
  if (!kw_peak.is_discarded()) c["kwPeak"] = std::move(kw_peak);
  return c;
}
const json ABSENT = json::value_t::discarded;

class ExportTest : public TierTest {
 protected:
  // One export pass whose controller answers `output`.
  void export_pass(optional<double> output) {
    // The scripted controller answers once per pass; nullopt means it gives no output.
    script->outputs = {output};
    tier->update_lpp_limits();
  }
};

TEST_F(ExportTest, SetpointAddsThePlantsTheOperatorCannotLimit) {
  add_pv("cls", -1000.0, 8000.0);
  add_pv("free", -1000.0);
  add_pv("unflagged", -1000.0);
  add_pv("no-peak", -1000.0);
  set_grid(false, 4200.0, true, 5000.0);
  make_tier();
  struct Case {
    const char* what;
    std::vector<json> configs;
    double lpp_limit;
  };
  // The set-point is 99 % of the last set_grid figure (5000 gives 4950). Each registered plant
  // that is flagged not controllable, or has no flag, adds 1000 W per kWp: 4950 + 3 × 1000 = 7950.
  const std::vector<Case> cases{
      {"controllable only", {pv_config("cls", true, 10)}, 4950.0},
      {"plus a 3 kWp plant that is not controllable",
       {pv_config("cls", true, 10), pv_config("free", false, 3)},
       7950.0},
      {"a plant without flag counts as not controllable",
       {pv_config("unflagged", ABSENT, 3)},
       7950.0},
      {"without kwPeak it adds nothing", {pv_config("no-peak", false, nullptr)}, 4950.0},
      {"without pvThingId, or not registered: ignored",
       {json{{"kwPeak", 3}, {"controllableLocalSystem", false}}, pv_config("ghost", false, 3)},
       4950.0},
  };
  // The configs are swapped on the same tier, so each row's set-point is worked out afresh from
  // them alone.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    handler->pv_configs = k.configs;
    EXPECT_EQ(tier->_get_lpp_limit(), k.lpp_limit);
  }
  EXPECT_TRUE(cap->has_code(2, logging::WARNING));
  EXPECT_TRUE(cap->has_code(0, logging::ERROR));
  // The config without pvThingId is reported with code 0 and with the config itself in the
  // message.
  EXPECT_EQ(cap->messages(logging::ERROR).back(),
            "No pvThingID in pv config: {'controllableLocalSystem': False, 'kwPeak': 3}");
}

TEST_F(ExportTest, ControllerIsFedEveryCycleAndRebuiltOnANewLimit) {
  auto& pa = add_pv("pa", -6000.0, 8000.0, {"limitableproducer"});
  handler->pv_configs = {pv_config("pa", true, 10)};
  set_meter(-3000.0);
  make_tier();

  // Inactive: the device is unlimited, the controller is still fed.
  pa.lpp_pv_limit = 1000.0;
  // With only a meter reading, the export limit is inactive. pa's earlier limit is cleared, yet
  // the controller still runs, with the 3000 W export as input and 4950 as set-point.
  export_pass(-1000.0);
  EXPECT_EQ(pa.lpp_pv_limit, nullopt);
  EXPECT_TRUE(logged(logging::DEBUG, "LPP is unrestricted or device is no cls, no limits applied."));
  ASSERT_EQ(script->calls.size(), 1u);
  EXPECT_EQ(script->calls[0].input, 3000.0);
  EXPECT_EQ(script->calls[0].setpoint, 4950.0);
  EXPECT_EQ(script->made, 1);
  EXPECT_EQ(tier->current_lpp, 4950.0);
  EXPECT_TRUE(logged(logging::DEBUG,
                     "Updating current LimitTier Controller due new lpp Value 4950.0 (old 22000)"));

  // The same limit keeps the controller; a new one replaces it.
  set_grid(false, 4200.0, true, 5000.0);
  // Now active with the same 4950, so no new controller. pa, unlimited and so counted at its 8000
  // W maximum, drops by the output to 7000.
  export_pass(-1000.0);
  EXPECT_EQ(script->made, 1);
  EXPECT_EQ(pa.lpp_pv_limit, 7000.0);
  set_grid(false, 4200.0, true, 6000.0);
  // A 6000 figure gives 5940, a changed set-point, so a second controller is made. pa goes from
  // 6000 + 1000 to 7000 - 1000 = 6000.
  export_pass(-1000.0);
  EXPECT_EQ(script->made, 2);
  EXPECT_EQ(tier->current_lpp, 5940.0);
  EXPECT_TRUE(logged(logging::DEBUG,
                     "Updating current LimitTier Controller due new lpp Value 5940.0 (old 4950.0)"));
  EXPECT_EQ(script->calls.back().setpoint, 5940.0);
  EXPECT_EQ(pa.lpp_pv_limit, 6000.0);

  // A non-controllable plant that appears raises the limit: a new controller.
  add_pv("free", -500.0);
  handler->pv_configs.push_back(pv_config("free", false, 2));
  // The new 2 kWp plant that is not controllable adds 2000 W: 5940 + 2000 = 7940, which brings a
  // third controller.
  export_pass(0.0);
  EXPECT_EQ(script->made, 3);
  EXPECT_EQ(tier->current_lpp, 7940.0);

  // No output: warning 57 and the pass ends.
  export_pass(nullopt);
  EXPECT_TRUE(cap->has_code(57, logging::WARNING));
  // Without an output, warning 57 ends the pass before pa is touched, so it keeps its 6000.
  EXPECT_EQ(pa.lpp_pv_limit, 6000.0);
}

TEST_F(ExportTest, ProductionLimitsChangeOneDevicePerCycle) {
  // Export-limiting inverter (not producing), then two production-limited
  // plants: 8000 W (inverter 8000, 10 kWp) and 5000 W (inverter 5000, 6 kWp).
  auto& inv = add_pv("inv", 0.0, nullopt, {"solarinverter", "limitgridexport"});
  auto& pa = add_pv("pa", -6000.0, 8000.0, {"limitableproducer"});
  auto& pb = add_pv("pb", -3000.0, 5000.0, {"limitableproducer"});
  handler->pv_configs = {pv_config("inv", true, 10), pv_config("pa", true, 10),
                         pv_config("pb", true, 6)};
  set_grid(false, 4200.0, true, 5000.0);
  make_tier();

  struct Cycle {
    double output;
    optional<double> pa_production;  // a new reading before the cycle
    optional<double> pa, pb;
  };
  // When lowering, pa, unlimited at 8000, goes to 7400 and then down by 2000 per cycle, clamped at
  // 0 from 1400. Only then is pb started from its 5000 maximum.
  const std::vector<Cycle> cycles{
      // Lowering goes through the list in order, each device down to 0.
      {-600, nullopt, 7400.0, nullopt},
      {-2000, nullopt, 5400.0, nullopt},
      {-2000, nullopt, 3400.0, nullopt},
      {-2000, nullopt, 1400.0, nullopt},
      {-2000, nullopt, 0.0, nullopt},
      {-2000, nullopt, 0.0, 3000.0},
      {-2000, nullopt, 0.0, 1000.0},
      // Raising starts from the front too.
      {1500, nullopt, 1500.0, 1000.0},
      {1000, -500.0, 2500.0, 1000.0},
      // pa's limit is now 2000 W above its production: pb is raised instead.
      {1000, nullopt, 2500.0, 2000.0},
      {2000, nullopt, 2500.0, 4000.0},
      // At its maximum the limit is lifted.
      {1500, nullopt, 2500.0, nullopt},
      {1500, nullopt, 2500.0, nullopt},
  };
  int n = 0;
  for (const Cycle& c : cycles) {
    SCOPED_TRACE(::testing::Message() << "cycle " << ++n);
    // A reading fed here stays for later cycles. Once pa produces 500 W, its 2500 limit lies 2000
    // above production, so raising moves on to pb: 1000, 2000, 4000, and at 4000 + 1500 ≥ 5000 the
    // limit is lifted.
    if (c.pa_production) feed(pa, pv_states(*c.pa_production, 8000.0));
    export_pass(c.output);
    EXPECT_EQ(pa.lpp_pv_limit, c.pa);
    EXPECT_EQ(pb.lpp_pv_limit, c.pb);
    // The export-limiting inverter always gets the whole export limit.
    EXPECT_EQ(inv.lpp_pv_limit, 4950.0);
  }
  // The logged control power is the controller's output of that cycle, -600 in the first and 1500
  // in the eighth.
  EXPECT_TRUE(logged(logging::DEBUG, "LPP Limit reached, enforcing limits with controll_power -600.0."));
  EXPECT_TRUE(logged(logging::DEBUG, "LPP Limit not reached, relaxing limits with controll_power 1500.0."));
  EXPECT_TRUE(logged(logging::DEBUG, "LPP_Status is True, lpp_limit: 4950.0"));

  // Output 0 with the inverter idle: an unlimited device gets its maximum.
  pa.lpp_pv_limit.reset();
  // As in the single steps, an output of 0 sets an unlimited device to its maximum, 8000 for pa.
  export_pass(0.0);
  EXPECT_EQ(pa.lpp_pv_limit, 8000.0);
  EXPECT_EQ(inv.lpp_pv_limit, 4950.0);
}

TEST_F(ExportTest, BandWhileTheExportLimitingInverterRegulates) {
  auto& inv = add_pv("inv", -4000.0, nullopt, {"solarinverter", "limitgridexport"});
  auto& pa = add_pv("pa", -6000.0, 8000.0, {"limitableproducer"});
  auto& pb = add_pv("pb", -3000.0, 5000.0, {"limitableproducer"});
  handler->pv_configs = {pv_config("inv", true, 10), pv_config("pa", true, 10),
                         pv_config("pb", true, 6)};
  set_grid(false, 4200.0, true, 5000.0);
  make_tier();
  pa.lpp_pv_limit = 3000.0;
  struct Cycle {
    double output;
    optional<double> pa;
  };
  // While the inverter produces and is a controllable local system, outputs within ±250 W are
  // ignored. -251 lowers pa to 2749, and +251 brings it back to 3000.
  const std::vector<Cycle> cycles{
      {200, 3000.0}, {-250, 3000.0}, {250, 3000.0}, {-251, 2749.0}, {251, 3000.0},
  };
  for (const Cycle& c : cycles) {
    SCOPED_TRACE(c.output);
    export_pass(c.output);
    EXPECT_EQ(pa.lpp_pv_limit, c.pa);
    EXPECT_EQ(pb.lpp_pv_limit, nullopt);
    EXPECT_EQ(inv.lpp_pv_limit, 4950.0);
  }
  EXPECT_FALSE(tier->_hybrid_inverter_not_in_controll());

  // An inverter that does not produce, or is no controllable local system,
  // does not regulate: every output counts again.
  feed(inv, pv_states(0.0));
  // An inverter producing nothing counts as not in control.
  EXPECT_TRUE(tier->_hybrid_inverter_not_in_controll());
  feed(inv, pv_states(-4000.0));
  handler->pv_configs[0]["controllableLocalSystem"] = false;
  EXPECT_TRUE(tier->_hybrid_inverter_not_in_controll());
  // Once the inverter is no longer a controllable local system, 200 W moves pa from 3000 to 3200
  // and the inverter's own limit is cleared.
  export_pass(200);
  EXPECT_EQ(pa.lpp_pv_limit, 3200.0);
  EXPECT_EQ(inv.lpp_pv_limit, nullopt);
}

TEST_F(ExportTest, MaximumPvPower) {
  auto& with_plc = add_pv("plc", -1000.0, 5000.0);
  auto& without = add_pv("bare", -1000.0);
  make_tier();
  struct Case {
    const char* what;
    devices::PV* pv;
    json kw_peak;
    optional<double> max;
    bool error79;
  };
  // The maximum is the smaller of kwPeak × 1000 and the inverter maximum. A missing or non-numeric
  // kwPeak falls back to the inverter maximum with error 79; with neither, there is no maximum.
  const std::vector<Case> cases{
      {"kwPeak above the inverter maximum", &with_plc, 6, 5000.0, false},
      {"kwPeak below it", &with_plc, 4.5, 4500.0, false},
      {"kwPeak missing", &with_plc, ABSENT, 5000.0, true},
      {"kwPeak not a number", &with_plc, "6", 5000.0, true},
      {"no inverter maximum: the peak power", &without, 4, 4000.0, false},
      {"neither", &without, nullptr, nullopt, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cap->clear();
    EXPECT_EQ(tier->_max_pv_power(*k.pv, pv_config(k.pv->nymea_thing_id, true, k.kw_peak)), k.max);
    EXPECT_EQ(cap->has_code(79, logging::ERROR), k.error79);
  }
  EXPECT_EQ(cap->messages(logging::ERROR).back(), "No kwPeak configured for pvThingID: bare");
}

TEST_F(ExportTest, SingleSteps) {
  auto& pv = add_pv("pv", -7000.0, 8000.0);
  make_tier();
  const json config = pv_config("pv", true, 10);
  struct Case {
    const char* what;
    bool relax;
    double production, output;
    optional<double> limit, after;
  };
  // Relaxing adds the output and lifts the limit once it reaches the maximum (7000 + 1500 ≥ 8000),
  // but leaves a limit lying 2000 W above production. Enforcing starts an unlimited or
  // over-maximum device from 8000 and clamps at 0.
  const std::vector<Case> cases{
      {"relax: reaching the maximum lifts", true, -7000, 1500, 7000.0, nullopt},
      {"relax: raised by the output", true, -5000, 1500, 5000.0, 6500.0},
      {"relax: 2000 W above production stays", true, -1000, 1500, 3000.0, 3000.0},
      {"relax: unlimited stays", true, -1000, 1500, nullopt, nullopt},
      {"enforce: unlimited", false, -7000, -600, nullopt, 7400.0},
      {"enforce: never below 0", false, -7000, -2000, 300.0, 0.0},
      {"enforce: above the maximum counts as the maximum", false, -7000, -500, 9000.0, 7500.0},
      {"enforce: output 0 on an unlimited device", false, -7000, 0, nullopt, 8000.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    feed(pv, pv_states(k.production, 8000.0));
    pv.lpp_pv_limit = k.limit;
    // Both steps report true in every row, whether or not the limit moved.
    EXPECT_TRUE(k.relax ? tier->_relax_lpp_limits(k.output, pv, config)
                        : tier->_enforce_lpp_limits(k.output, pv, config));
    EXPECT_EQ(pv.lpp_pv_limit, k.after);
  }
}

TEST_F(ExportTest, PeakPowerFallbackAndPlantsWithoutAnyMaximum) {
  // "bare" has neither an inverter maximum nor kwPeak; "peak" only kwPeak.
  auto& bare = add_pv("bare", -3000.0, nullopt, {"solarinverter"});
  auto& peak = add_pv("peak", -3400.0, nullopt, {"solarinverter"});
  handler->pv_configs = {pv_config("bare", true, nullptr), pv_config("peak", true, 4)};
  set_grid(false, 4200.0, true, 5000.0);
  make_tier();

  // A plant that cannot be moved does not block the others.
  export_pass(-600);
  EXPECT_EQ(bare.lpp_pv_limit, nullopt);
  EXPECT_EQ(peak.lpp_pv_limit, 3400.0);
  EXPECT_TRUE(cap->has_code(79, logging::ERROR));
  export_pass(-600);
  EXPECT_EQ(peak.lpp_pv_limit, 2800.0);
  export_pass(1000);
  EXPECT_EQ(peak.lpp_pv_limit, 3800.0);
  export_pass(1000);
  EXPECT_EQ(peak.lpp_pv_limit, nullopt);  // reached 4 kWp: lifted

  // With a limit set by hand, "bare" can still not be moved without maximum.
  bare.lpp_pv_limit = 1000.0;
  // Even with a limit set, bare is not raised from 1000, since no maximum is known for it.
  export_pass(1000);
  EXPECT_EQ(bare.lpp_pv_limit, 1000.0);
}

TEST_F(ExportTest, BrokenConfigurationsAreSkipped) {
  auto& pa = add_pv("pa", -6000.0, 8000.0, {"limitableproducer"});
  handler->pv_configs = {json{{"kwPeak", 3}}, pv_config("ghost", true, 3),
                         pv_config("pa", true, 10)};
  set_grid(false, 4200.0, true, 5000.0);
  make_tier();
  // The config without pvThingId and the unregistered ghost are logged and skipped, and pa is
  // still lowered to 8000 - 600 = 7400.
  export_pass(-600);
  EXPECT_EQ(pa.lpp_pv_limit, 7400.0);
  for (int code : {0, 1, 2, 18, 19}) EXPECT_TRUE(cap->has_code(code, logging::ERROR)) << code;
  EXPECT_TRUE(logged(logging::ERROR, "No device found for pvThingID: ghost"));
  EXPECT_TRUE(logged(logging::ERROR, "No pvThingID in pv config: {'kwPeak': 3}"));
}

}  // namespace
}  // namespace tavrik::limit_tier_test
