// The plot-trace program, run as a child process on a trace the plant model
// wrote: a PNG comes out, paths and titles never reach a shell or gnuplot's
// command line, and bad input ends with a clear status.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/child_process.hpp"
#include "fakes/scratch_dir.hpp"
#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "sim/plant_model.hpp"
#include "tavrik/core/clock.hpp"

using namespace tavrik;
using namespace tavrik::fakes;

namespace {

const std::string TOOL = tavrik::sim::binary_dir() + "/plot-trace";
const std::string SIM = tavrik::sim::households_dir() + "/household_sim.json";

bool gnuplot_installed() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/gnuplot").c_str(), X_OK) == 0) return true;
  return false;
}

// Runs the tool to its end; its exit status, standard error in `err`.
int run_tool(std::vector<std::string> args, std::string& err) {
  const tavrik::testing::ScratchDir out("plot-trace-run");
  tavrik::testing::ChildProcess tool(TOOL, std::move(args), out, "plot-trace");
  const int status = tool.wait();
  err = tool.err();
  return status;
}

class PlotTraceTool : public ::testing::Test {
 protected:
  // A folder whose name carries quotes, a backquote command and a $( ): a
  // shell or a gnuplot command line given the path would run them.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              fmt::format("plot `touch INJECTED` $(touch INJECTED2) 'q\" {}", ::getpid());

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(TOOL)) << TOOL << " is missing: build the plot-trace target";
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A minute of the simulated household with an import limit, as CSV.
  std::string write_trace(const std::string& name) {
    ManualClock clock{1700000000.0};
    ScopedClock scoped{clock};
    FakeNymea fake = FakeNymea::from_household_file(SIM);
    PlantModel plant(fake, PlantModel::plant_section(SIM));
    const std::string path = (dir / name).string();
    plant.write_trace_file(path);
    plant.load_scenario(Scenario::from_json(
        {{"startTime", "12:00"},
         {"events",
          {{{"at", 0}, {"type", "pv"}, {"power", 6000}},
           {{"at", 20}, {"type", "importLimit"}, {"active", true}, {"value", 4200}}}}}));
    fake.set_state_value("b0000000-0000-4000-a000-000000000007", "power", true);
    for (int i = 0; i < 120; ++i) {
      clock.advance(0.5);
      plant.step();
    }
    return path;
  }

  static std::string head(const std::string& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
  }
};

}  // namespace

TEST_F(PlotTraceTool, DrawsATraceWithoutPassingPathsToAShell) {
  if (!gnuplot_installed()) GTEST_SKIP() << "gnuplot is not installed";
  const std::string trace = write_trace("trace `touch INJECTED3`.csv");
  const std::string png = (dir / "out $(touch INJECTED4).png").string();
  std::string err;
  EXPECT_EQ(run_tool({trace, png, "--title", "a `touch INJECTED5` title"}, err), 0) << err;
  EXPECT_EQ(head(png, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  for (const auto& where : {dir, std::filesystem::current_path()})
    for (const auto& entry : std::filesystem::directory_iterator(where))
      EXPECT_EQ(entry.path().filename().string().rfind("INJECTED", 0), std::string::npos) << entry.path();
}

TEST_F(PlotTraceTool, BadInputEndsWithAStatus) {
  const auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream((dir / name).string()) << text;
    return (dir / name).string();
  };
  const std::string png = (dir / "out.png").string();
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 2},
      {{(dir / "only-one-argument.csv").string()}, 2},
      {{(dir / "missing.csv").string(), png}, 2},
      {{file("empty.csv", ""), png}, 2},
      {{file("other.csv", "a,b\n1,2\n"), png}, 2},
      {{file("header-only.csv", "time,grid,import_limit\n"), png}, 2},
      {{file("bad-time.csv", "time,grid\n0,1\nlater,2\n"), png}, 2},
  };
  for (const auto& [args, status] : cases) {
    SCOPED_TRACE(args.empty() ? std::string("no arguments") : args[0]);
    std::string err;
    EXPECT_EQ(run_tool(args, err), status);
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(std::filesystem::exists(png));
  }
  if (!gnuplot_installed()) GTEST_SKIP() << "gnuplot is not installed";
  // gnuplot itself fails: a folder that does not exist for the picture.
  std::string err;
  EXPECT_EQ(run_tool({write_trace("t.csv"), (dir / "no" / "out.png").string()}, err), 1);
  EXPECT_NE(err.find("plot-trace: gnuplot failed"), std::string::npos) << err;
}
