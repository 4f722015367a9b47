// Scenario files and traces: reading and checking them, events firing at
// their times in the plant model, and the trace's rows.
#include "sim/scenario.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "fakes/scratch_dir.hpp"
#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "sim/plant_model.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"

using namespace tavrik;
using namespace tavrik::fakes;

namespace {

// The household whose fake backs the plant-model fixture below.
const std::string SIM = tavrik::sim::households_dir() + "/household_sim.json";
const std::string SCENARIOS = tavrik::sim::source_dir() + "/sim/scenarios";

// Zero-pads n to twelve digits to form a thing id, e.g. thing(4) gives the id ending in
// "000000000004"; the ids named in this file are built this way.
std::string thing(int n) { return fmt::format("b0000000-0000-4000-a000-{:012d}", n); }

// A folder of its own for files a test writes; removed afterwards.
class TempDir {
 public:
  // The folder name depends only on the process id, so every TempDir in this process names the
  // same folder; each test here holds one at a time, and the destructor removes the folder with
  // everything written into it.
  TempDir() : path_(std::filesystem::temp_directory_path() / fmt::format("scenario-test-{}", ::getpid())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // The temporary ofstream is flushed and closed at the end of its full expression, so the text is
  // on disk before the path is returned to a reader; an existing file of that name is overwritten.
  std::string write(const std::string& name, const std::string& text) const {
    const auto p = path_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

TEST(Series, InterpolatesAndHoldsItsEnds) {
  // Two points share time 10: before it the series runs toward 200, from it on it starts at 500.
  // So t = 5 gives 150, t = 10 gives 500, t = 15 gives 250, and times outside 0..20 hold the end
  // values 100 and 0.
  const Series s = Series::from_points({{0, 100}, {10, 200}, {10, 500}, {20, 0}});
  const std::vector<std::pair<double, double>> cases = {
      {-5, 100}, {0, 100}, {5, 150}, {10, 500}, {15, 250}, {20, 0}, {99, 0}};
  for (const auto& [t, v] : cases) EXPECT_DOUBLE_EQ(s.at(t), v) << t;
  // An empty series reads 0 everywhere; a constant reads its value at any time.
  EXPECT_DOUBLE_EQ(Series().at(3), 0.0);
  EXPECT_DOUBLE_EQ(Series::constant(42).at(1e9), 42.0);
  // Times must not fall, and no value may be NaN; either is a ValueError when the series is built,
  // not when it is read.
  EXPECT_THROW(Series::from_points({{5, 1}, {4, 1}}), ValueError);
  EXPECT_THROW(Series::from_points({{0, NAN}}), ValueError);
}

TEST(Series, ReadsCsvTraces) {
  TempDir dir;
  // Comment lines, a header, a CR before the newline, blank lines and spaces around fields are all
  // accepted, leaving three points; t = 15 is halfway from 1000 to 200, so 600.
  const auto good = dir.write("clouds.csv", "# a cloud\ntime,W\r\n0,1000\n\n 30 , 200\n60,1000.5\n");
  const Series s = Series::from_csv_file(good);
  ASSERT_EQ(s.points().size(), 3u);
  EXPECT_DOUBLE_EQ(s.at(15), 600.0);
  EXPECT_DOUBLE_EQ(s.at(60), 1000.5);
  // Refused: a header with no rows, a word where a number belongs, three columns, and times that
  // fall.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"empty.csv", "time,W\n"},
           {"words.csv", "time,W\n0,100\nten,200\n"},
           {"three.csv", "0,1,2\n"},
           {"backwards.csv", "10,1\n5,1\n"}}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Series::from_csv_file(dir.write(name, text)), ValueError);
  }
  // A missing file is reported as ValueError, like bad content, so callers catch one type.
  EXPECT_THROW(Series::from_csv_file(dir.path() + "/missing.csv"), ValueError);
}

TEST(Scenario, ReadsAFileWithPathsRelativeToIt) {
  TempDir dir;
  dir.write("clouds.csv", "0,3000\n60,500\n");
  // The events are deliberately out of time order, and the trace file and household are relative
  // names.
  const auto path = dir.write("s.json", R"({
    "description": "test", "household": "h.json", "startTime": "10:30", "duration": 120,
    "events": [
      {"at": 60, "type": "importLimit", "active": true, "value": 4200},
      {"at": 0, "type": "pv", "traceFile": "clouds.csv"},
      {"at": 60, "type": "car", "plugged": true, "soc": 35},
      {"at": 0, "type": "energyRecord", "key": "chargingConfigurations", "set": {"optimizationMode": 0}}
    ]})");
  const Scenario s = Scenario::from_file(path);
  EXPECT_EQ(s.description, "test");
  // The household is resolved against the scenario file's own folder, not the working directory.
  EXPECT_EQ(s.household, dir.path() + "/h.json");
  // "10:30" gives 10.5 h, 37800 s after midnight.
  EXPECT_EQ(s.start_time_of_day_s, 10.5 * 3600);
  EXPECT_EQ(s.duration_s, 120);
  // In time order, file order among equal times.
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.events[0].type, ScenarioEventType::PV);
  // The trace runs from 3000 W at 0 to 500 W at 60 in clouds.csv, so at 30 s it reads 1750.
  EXPECT_DOUBLE_EQ(s.events[0].trace->at(30), 1750.0);
  // At time 0 the pv event comes before energyRecord and at 60 importLimit before car, matching
  // their order in the file: the sort keeps file order among equal times.
  EXPECT_EQ(s.events[1].type, ScenarioEventType::ENERGY_RECORD);
  EXPECT_EQ(s.events[2].type, ScenarioEventType::IMPORT_LIMIT);
  EXPECT_EQ(s.events[3].type, ScenarioEventType::CAR);
  EXPECT_EQ(s.events[3].value, 35.0);
  // Without "startTime" the start stays unset rather than defaulting to midnight.
  EXPECT_FALSE(Scenario::from_json(json::object()).start_time_of_day_s.has_value());
}

TEST(Scenario, HostileFilesAreRefusedWithTheFileNamed) {
  tavrik::testing::ScratchDir dir("tavrik-scenario");
  // deep(n) nests n arrays, so its depth is n; inside the outer object the depth is n + 1.
  auto deep = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  // The object plus 63 arrays is exactly 64 levels and parses, so the error comes from the later
  // key check; one more level is refused by the depth limit, as are 100,000 levels without a stack
  // overflow. The NUL case needs the explicit length 3, since the literal alone would stop at the
  // NUL, and byte 2 counts from zero.
  const std::vector<Case> cases = {
      {"64 levels: read, then checked", "{\"evnts\": " + deep(63) + "}", "unknown key 'evnts'"},
      {"65 levels", "{\"events\": " + deep(64) + "}", "nested deeper than 64 levels"},
      {"100,000 levels", deep(100000), "nested deeper than 64 levels"},
      {"NUL", std::string("{}\0", 3), "not JSON at byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("scenario.json", c.text);
    // try/catch instead of EXPECT_THROW so the message can be checked for the expected text; a
    // scenario that reads is a failure.
    try {
      Scenario::from_file(path);
      ADD_FAILURE() << "read";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(Scenario, MalformedOnesAreRefused) {
  // Each case breaks one rule of the format; the rest of its object is valid, so the rule named is
  // what makes from_json throw.
  const std::vector<std::pair<std::string, json>> cases = {
      {"not an object", json::array()},
      {"unknown key", {{"evnts", json::array()}}},
      {"bad start time", {{"startTime", "25:00"}}},
      {"start time not a text", {{"startTime", 600}}},
      {"negative duration", {{"duration", -1}}},
      {"events not a list", {{"events", {{"at", 0}}}}},
      {"no type", {{"events", {{{"at", 0}}}}}},
      {"unknown type", {{"events", {{{"at", 0}, {"type", "earthquake"}}}}}},
      {"no time", {{"events", {{{"type", "baseLoad"}, {"power", 300}}}}}},
      {"negative time", {{"events", {{{"at", -1}, {"type", "baseLoad"}, {"power", 300}}}}}},
      {"unknown key in an event", {{"events", {{{"at", 0}, {"type", "baseLoad"}, {"watts", 300}}}}}},
      {"no source", {{"events", {{{"at", 0}, {"type", "pv"}}}}}},
      {"two sources", {{"events", {{{"at", 0}, {"type", "pv"}, {"power", 1}, {"clearSky", true}}}}}},
      {"peak without clear sky", {{"events", {{{"at", 0}, {"type", "pv"}, {"power", 1}, {"peak", 9}}}}}},
      {"clear sky for a load", {{"events", {{{"at", 0}, {"type", "baseLoad"}, {"clearSky", true}}}}}},
      {"bad trace", {{"events", {{{"at", 0}, {"type", "baseLoad"}, {"trace", {1, 2}}}}}}},
      {"missing trace file", {{"events", {{{"at", 0}, {"type", "baseLoad"}, {"traceFile", "/nonexistent.csv"}}}}}},
      {"active limit without value", {{"events", {{{"at", 0}, {"type", "importLimit"}, {"active", true}}}}}},
      {"limit flag not a bool", {{"events", {{{"at", 0}, {"type", "exportLimit"}, {"active", 1}, {"value", 5}}}}}},
      {"car soc above 100", {{"events", {{{"at", 0}, {"type", "car"}, {"plugged", true}, {"soc", 120}}}}}},
      {"battery without soc", {{"events", {{{"at", 0}, {"type", "battery"}}}}}},
      {"use case without name", {{"events", {{{"at", 0}, {"type", "useCase"}, {"enabled", true}}}}}},
      {"state without thing", {{"events", {{{"at", 0}, {"type", "state"}, {"state", "power"}, {"value", true}}}}}},
      {"record with value and set",
       {{"events", {{{"at", 0}, {"type", "energyRecord"}, {"key", "k"}, {"value", 1}, {"set", json::object()}}}}}},
      {"record index with value",
       {{"events", {{{"at", 0}, {"type", "energyRecord"}, {"key", "k"}, {"value", 1}, {"index", 0}}}}}},
  };
  for (const auto& [name, j] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Scenario::from_json(j), ValueError);
  }
  // An unreadable path and a truncated JSON text both end as ValueError.
  EXPECT_THROW(Scenario::from_file("/nonexistent/scenario.json"), ValueError);
  TempDir dir;
  EXPECT_THROW(Scenario::from_file(dir.write("bad.json", "{\"events\": [")), ValueError);
}

// The shipped scenarios read, and load on the household they name.
TEST(Scenario, ShippedScenariosLoad) {
  int count = 0;
  // Only .json files count as scenarios; other files in the folder are skipped.
  for (const auto& entry : std::filesystem::directory_iterator(SCENARIOS)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().string());
    ++count;
    const Scenario s = Scenario::from_file(entry.path().string());
    EXPECT_FALSE(s.description.empty());
    EXPECT_GT(s.duration_s, 0);
    ASSERT_FALSE(s.household.empty());
    // A fresh clock, fake and plant per file, so one scenario's events cannot carry into the next
    // one's check.
    ManualClock clock{1700000000.0};
    ScopedClock scoped{clock};
    FakeNymea fake = FakeNymea::from_household_file(s.household);
    PlantModel plant(fake, PlantModel::plant_section(s.household));
    EXPECT_NO_THROW(plant.load_scenario(s));
  }
  // Guards against the folder path being wrong and the loop silently running zero times.
  EXPECT_GE(count, 5);
}

namespace {

class ScenarioPlantTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the clock and its scope exist before the fake
  // and plant are built.
  ManualClock clock{1700000000.0};
  ScopedClock scoped{clock};
  FakeNymea fake = FakeNymea::from_household_file(SIM);
  // No lag; a battery that stays idle unless forced keeps the sums plain.
  PlantModel plant{fake, json{{"lagTime", 0.0},
                              {"baseLoad", 400.0},
                              {"things", {{thing(4), {{"selfConsumption", false}}}}}}};

  // Steps in `cycle` increments and shortens the last one so the total is exactly `seconds`; the
  // 1e-9 keeps accumulated rounding (ten additions of 0.1 fall just short of 1.0) from adding an
  // extra near-zero step. run(9.5) is 19 steps of 0.5.
  void run(double seconds, double cycle = 0.5) {
    for (double t = 0; t < seconds - 1e-9; t += cycle) {
      clock.advance(std::min(cycle, seconds - t));
      plant.step();
    }
  }
};

}  // namespace

// Each event changes the household at its time, not before.
TEST_F(ScenarioPlantTest, EventsFireAtTheirTimes) {
  // The control box, car, wallbox and pool pump of the simulated household.
  const std::string box = thing(11), car = thing(10), wallbox = thing(9), pool = thing(7);
  plant.load_scenario(Scenario::from_json(
      {{"startTime", "12:00"},
       {"events",
        {{{"at", 0}, {"type", "pv"}, {"power", 1000}},
         {{"at", 10}, {"type", "importLimit"}, {"active", true}, {"value", 4200}},
         {{"at", 20.3}, {"type", "car"}, {"plugged", true}, {"soc", 30}},
         {{"at", 30}, {"type", "useCase"}, {"useCase", "HemsUseCaseCharging"}, {"enabled", false}},
         {{"at", 30}, {"type", "useCase"}, {"useCase", "HemsUseCaseDynamicEPricing"}, {"enabled", true}},
         {{"at", 40}, {"type", "energyRecord"}, {"key", "chargingConfigurations"}, {"set", {{"optimizationMode", 0}}}},
         {{"at", 50}, {"type", "state"}, {"thing", "Pool pump"}, {"state", "power"}, {"value", true}},
         {{"at", 60}, {"type", "baseLoad"}, {"trace", {{0, 400}, {10, 1400}}}},
         {{"at", 70}, {"type", "battery"}, {"soc", 90}},
         {{"at", 80}, {"type", "importLimit"}, {"active", false}},
         {{"at", 90}, {"type", "energyRecord"}, {"key", "housholdPhaseLimit"}, {"value", nullptr}}}}}));
  // Loading applies the event at time 0 at once: 400 + 600 drawn against 1000 W of PV leaves the
  // grid at 0 before any step.
  EXPECT_DOUBLE_EQ(plant.grid_power(), 400 + 600 - 1000);  // the event at 0 at once
  const json use_cases_before = *fake.energy_record("availableUseCases");

  // At 9.5 s the limit due at 10 has not fired; the next half-second step reaches 10 and fires it.
  run(9.5);
  EXPECT_EQ(fake.state_value(box, "isLpcActive"), json(false));
  run(0.5);
  EXPECT_EQ(fake.state_value(box, "isLpcActive"), json(true));
  EXPECT_EQ(fake.state_value(box, "lpcValue"), json(4200.0));

  // Steps land on 20.0 and 20.5, so the car event at 20.3 fires in the step that passes its time,
  // not earlier.
  run(10);  // t = 20: the car comes at 20.3
  EXPECT_EQ(fake.state_value(car, "pluggedIn"), json(false));
  run(0.5);
  EXPECT_EQ(fake.state_value(car, "pluggedIn"), json(true));
  EXPECT_EQ(fake.state_value(wallbox, "pluggedIn"), json(true));
  EXPECT_EQ(fake.state_value(car, "batteryLevel"), json(30));

  run(9.5);  // t = 30
  json use_cases = *fake.energy_record("availableUseCases");
  EXPECT_EQ(std::count(use_cases.begin(), use_cases.end(), "HemsUseCaseCharging"), 0);
  EXPECT_EQ(std::count(use_cases.begin(), use_cases.end(), "HemsUseCaseDynamicEPricing"), 1);
  // One use case removed and one added leave the list the same length.
  EXPECT_EQ(use_cases.size(), use_cases_before.size());

  run(10);  // t = 40: one field merged, the rest of the record kept
  const json charging = (*fake.energy_record("chargingConfigurations"))[0];
  EXPECT_EQ(charging["optimizationMode"], 0);
  EXPECT_EQ(charging["carThingId"], car);

  EXPECT_EQ(fake.state_value(pool, "power"), json(false));
  run(10);  // t = 50
  EXPECT_EQ(fake.state_value(pool, "power"), json(true));
  // The state event flips the switch's state at 50; the plant reads it in its next step, so the
  // pump's 1000 W appears half a second later.
  run(0.5);  // the pump follows in the next sub-step
  EXPECT_DOUBLE_EQ(plant.power(pool), 1000.0);

  // The base-load trace starts at the event's time, 60: at 65 it is halfway from 400 to 1400, 900
  // W, so the grid is 900 + 600 + 1000 (pump) - 1000 (PV) = 1500.
  run(14.5);  // t = 65: the base-load trace is halfway
  EXPECT_NEAR(plant.grid_power(), 900 + 600 + 1000 - 1000, 1e-6);
  // With self-consumption off the battery stays at 50 % until the battery event at 70 forces 90 %,
  // which the fake also reports as an integer level.
  EXPECT_DOUBLE_EQ(plant.soc(thing(4)), 50.0);
  run(20);  // t = 85
  EXPECT_DOUBLE_EQ(plant.soc(thing(4)), 90.0);
  EXPECT_EQ(fake.state_value(thing(4), "batteryLevel"), json(90));
  EXPECT_EQ(fake.state_value(box, "isLpcActive"), json(false));
  // Turning the limit off without a value keeps the last value in the box.
  EXPECT_EQ(fake.state_value(box, "lpcValue"), json(4200.0));  // kept when not given
  // A null value removes the record, but only when its event at 90 fires, so it is still there at
  // 85.
  EXPECT_TRUE(fake.energy_record("housholdPhaseLimit").has_value());
  run(5);
  EXPECT_FALSE(fake.energy_record("housholdPhaseLimit").has_value());
  EXPECT_FALSE(plant.finished());  // no duration: open-ended
}

// Names in events must exist and be of the kind the event needs; a record
// merge that does not fit is skipped with an error in the log.
TEST_F(ScenarioPlantTest, EventsNamingWhatIsNotThereAreRefused) {
  // Each of these fails in load_scenario, not in from_json: the thing named is missing or of the
  // wrong kind, which only the household can tell.
  const std::vector<std::pair<std::string, json>> cases = {
      {"unknown PV", {{"at", 0}, {"type", "pv"}, {"thing", "PV moon"}, {"power", 1}}},
      {"PV that is a switch", {{"at", 0}, {"type", "pv"}, {"thing", "Pool pump"}, {"power", 1}}},
      {"car that is a battery", {{"at", 0}, {"type", "car"}, {"thing", thing(4)}, {"plugged", true}}},
      {"battery that is a switch", {{"at", 0}, {"type", "battery"}, {"thing", "Pool pump"}, {"soc", 10}}},
      {"state of an unknown thing", {{"at", 0}, {"type", "state"}, {"thing", "Sauna"}, {"state", "power"}, {"value", true}}},
      {"unknown state", {{"at", 0}, {"type", "state"}, {"thing", "Pool pump"}, {"state", "speed"}, {"value", 3}}},
  };
  for (const auto& [name, event] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(plant.load_scenario(Scenario::from_json({{"events", json::array({event})}})), ValueError);
  }
  // A state of a thing the model does not model is fine (the tariff).
  EXPECT_NO_THROW(plant.load_scenario(Scenario::from_json(
      {{"events", json::array({{{"at", 0}, {"type", "state"}, {"thing", "Dynamic tariff"},
                                {"state", "currentTotalCost"}, {"value", 12.5}}})}})));
  // The tariff's state is set on the fake directly; here thing(12) is the "Dynamic tariff" named
  // in the event.
  EXPECT_EQ(fake.state_value(thing(12), "currentTotalCost"), json(12.5));
  // Merging into element 5 of a one-element list: skipped.
  const json before = *fake.energy_record("chargingConfigurations");
  // Index 5 is out of range for the one-element list: the merge is skipped without an exception,
  // and the record stays as it was.
  plant.load_scenario(Scenario::from_json(
      {{"events", json::array({{{"at", 0}, {"type", "energyRecord"}, {"key", "chargingConfigurations"},
                                {"index", 5}, {"set", {{"optimizationMode", 0}}}}})}}));
  EXPECT_EQ(*fake.energy_record("chargingConfigurations"), before);
  // Without a control box, limits cannot be switched.
  FakeNymea pv_only = FakeNymea::from_household_file(tavrik::sim::households_dir() + "/household_pv_only.json");
  // Built without a plant section; this household has no control box, so a limit event cannot be
  // loaded.
  PlantModel small(pv_only);
  EXPECT_THROW(small.load_scenario(Scenario::from_json(
                   {{"events", json::array({{{"at", 0}, {"type", "importLimit"}, {"active", false}}})}})),
               ValueError);
}

// One row per simulated second, whatever the step size; the CSV and the sink
// carry the same values; limits are empty while inactive.
TEST_F(ScenarioPlantTest, TraceRowsPerSimulatedSecond) {
  std::vector<std::vector<double>> rows;
  std::ostringstream csv;
  // The sink and the CSV stream are both attached before loading, so the row for second 0 reaches
  // both.
  plant.set_trace_sink([&](const std::vector<double>& r) { rows.push_back(r); });
  plant.write_trace(csv);
  plant.load_scenario(Scenario::from_json(
      {{"startTime", "12:00"},
       {"duration", 12},
       {"events",
        {{{"at", 0}, {"type", "pv"}, {"power", 2000}},
         {{"at", 4}, {"type", "exportLimit"}, {"active", true}, {"value", 5400}}}}}));
  // 0.3 + 0.3 + 0.4 + 2.7 + 7.3 = 11 s; the 7.3 s step, from 3.7 to 11.0, still yields one row for
  // each second 4 through 11.
  for (double step : {0.3, 0.3, 0.4, 2.7, 7.3}) {
    clock.advance(step);
    plant.step();
  }
  // Ten 0.1 s steps bring the total to 12, the scenario's duration, which makes it finished.
  run(1.0, 0.1);
  EXPECT_NEAR(plant.elapsed(), 12.0, 1e-5);
  EXPECT_TRUE(plant.finished());

  const auto& cols = plant.trace_columns();
  ASSERT_GE(cols.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(cols.begin(), cols.begin() + 5),
            (std::vector<std::string>{"time", "grid", "import_limit", "export_limit", "base_load"}));
  for (const char* c : {"pv_roof.production", "pv_roof.setpoint", "home_battery.power", "home_battery.soc",
                        "wallbox.power", "wallbox.phases", "wallbox.current", "car.soc", "heat_pump.level",
                        "pool_pump.power", "dehumidifier.setpoint", "heating_rod.power"})
    EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << c;
  EXPECT_EQ(std::find(cols.begin(), cols.end(), "car.power"), cols.end());
  EXPECT_EQ(std::find(cols.begin(), cols.end(), "pv_roof.power"), cols.end());

  // Seconds 0 through 12 inclusive, so 13 rows, each carrying its whole second in column 0.
  ASSERT_EQ(rows.size(), 13u);  // t = 0 .. 12
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), cols.size());
    EXPECT_DOUBLE_EQ(rows[i][0], double(i));
  }
  // Inactive limits are NaN in the sink; the export limit fires at 4, inside the 7.3 s step, and
  // row 4 already carries it.
  EXPECT_TRUE(std::isnan(rows[3][2]));   // no import limit
  EXPECT_TRUE(std::isnan(rows[3][3]));   // export limit not yet
  EXPECT_DOUBLE_EQ(rows[4][3], 5400.0);  // from its second on
  // Base load 400 + 600 against 2000 W of PV: -1000.
  EXPECT_NEAR(rows[12][1], 400 + 600 - 2000, 1e-6);

  std::istringstream in(csv.str());
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 14u);  // header and 13 rows
  std::string header;
  for (std::size_t i = 0; i < cols.size(); ++i) header += (i ? "," : "") + cols[i];
  EXPECT_EQ(lines[0], header);
  // lines[0] is the header, so lines[4] is second 3: the time as an integer, powers with one
  // decimal, and NaN limits as empty fields.
  EXPECT_EQ(lines[4].substr(0, 12), "3,-1000.0,,,");  // time, grid, two empty limits
  // Empty fields still keep their commas, so every row has one field per column.
  EXPECT_EQ(std::count(lines[5].begin(), lines[5].end(), ','), long(cols.size() - 1));
  EXPECT_EQ(lines[5].substr(0, 17), "4,-1000.0,,5400.0");

  // A trace file: the header now, rows as time passes.
  TempDir dir;
  const std::string path = dir.path() + "/trace.csv";
  // Writes the header at once; plant.elapsed() is already past the duration, yet steps still
  // append rows.
  plant.write_trace_file(path);
  run(2);
  std::ifstream file(path);
  int n = 0;
  while (std::getline(file, line)) ++n;
  // The header plus rows for the two seconds run: 13 and 14.
  EXPECT_EQ(n, 3);
  // A folder that does not exist makes opening the file fail with ValueError, raised at the call
  // rather than later on a step.
  EXPECT_THROW(plant.write_trace_file(dir.path() + "/no/such/dir/trace.csv"), ValueError);
}
