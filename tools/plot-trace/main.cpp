// plot-trace: draws a plant-model trace (the CSV of sim/plant_model.hpp) as a
// PNG with gnuplot: on top the grid power against the grid operator's import
// limit and export limit (drawn as a negative power, where the grid meter
// shows export) with the PV production; below, each load's power over time.
//
//   plot-trace TRACE.csv OUT.png [--title TEXT]
//
// The program reads the trace's header (which columns there are) and its rows
// (how long it runs, whether a limit was ever in force), writes a gnuplot script of its own to a
// private temporary file and runs gnuplot on it with execvp, no shell. The
// script holds nothing from the command line or the trace but column numbers:
// the paths and the title reach gnuplot as its script arguments ARG1..ARG3,
// which it uses as text values, and the curves' names come from the header
// through gnuplot's own columnheader().
//
// Exit status: 0 with the picture written, 2 for bad arguments or a trace
// without "time" and "grid" columns or rows, 1 when gnuplot is missing or
// fails.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/command_line.hpp"

namespace {

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  for (char c : line) {
    if (c == ',') {
      out.push_back(field);
      field.clear();
    } else if (c != '\r') {
      field += c;
    }
  }
  out.push_back(field);
  return out;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct Layout {
  int time = 0, grid = 0, import_limit = 0, export_limit = 0;  // 1-based; 0: absent
  std::vector<int> production, loads;
  double last_time = 0.0;
};

// Reads the header and the last row. Throws std::runtime_error with the reason.
Layout read_layout(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string header;
  if (!std::getline(in, header)) throw std::runtime_error(path + " is empty");
  Layout l;
  const auto names = split(header);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int col = static_cast<int>(i) + 1;
    const std::string& n = names[i];
    if (n == "time") l.time = col;
    else if (n == "grid") l.grid = col;
    else if (n == "import_limit") l.import_limit = col;
    else if (n == "export_limit") l.export_limit = col;
    else if (ends_with(n, ".production")) l.production.push_back(col);
    else if (ends_with(n, ".power")) l.loads.push_back(col);
  }
  if (l.time != 1 || !l.grid)
    throw std::runtime_error(path + ": not a plant trace (needs \"time\" first and a \"grid\" column)");
  // A limit that is never in force is left out of the picture.
  bool import_seen = false, export_seen = false;
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.empty() || line == "\r") continue;
    last = line;
    if ((l.import_limit && !import_seen) || (l.export_limit && !export_seen)) {
      const auto fields = split(line);
      auto has = [&](int col) { return col && col <= int(fields.size()) && !fields[col - 1].empty(); };
      import_seen = import_seen || has(l.import_limit);
      export_seen = export_seen || has(l.export_limit);
    }
  }
  if (!import_seen) l.import_limit = 0;
  if (!export_seen) l.export_limit = 0;
  if (last.empty()) throw std::runtime_error(path + " has no rows");
  char* end = nullptr;
  const std::string first = split(last)[0];
  l.last_time = std::strtod(first.c_str(), &end);
  if (first.empty() || *end != '\0') throw std::runtime_error(path + ": the last row has no time");
  return l;
}

// The gnuplot script: fixed text and column numbers only.
std::string script(const Layout& l) {
  double scale = 1.0;
  std::string unit = "s";
  if (l.last_time > 4 * 3600) {
    scale = 3600.0;
    unit = "h";
  } else if (l.last_time > 20 * 60) {
    scale = 60.0;
    unit = "min";
  }
  const std::string x = fmt::format("($1/{})", scale);
  std::string s;
  s += "set terminal pngcairo size 1280,960 noenhanced font ',10'\n";
  s += "set output ARG2\n";
  s += "set datafile separator comma\n";
  s += "set key autotitle columnheader\n";
  s += "set key outside right top\n";
  s += "set grid\n";
  s += fmt::format("set xlabel 'time ({})'\n", unit);
  s += "set xrange [0:*]\n";
  // Fixed margins, so the two panels share their time axis.
  s += "set lmargin at screen 0.08\n";
  s += "set rmargin at screen 0.80\n";
  s += "set multiplot layout 2,1 title ARG3\n";
  s += "set ylabel 'W (> 0: import)'\n";
  std::vector<std::string> top;
  top.push_back(fmt::format("ARG1 using {}:{} with lines lw 2 lc rgb '#1f4e9c' title 'grid'", x, l.grid));
  if (l.import_limit)
    top.push_back(fmt::format("ARG1 using {}:{} with lines lw 2 dt 2 lc rgb '#d62728' title 'import limit'", x,
                              l.import_limit));
  if (l.export_limit)
    top.push_back(fmt::format(
        "ARG1 using {}:(-column({})) with lines lw 2 dt 2 lc rgb '#ff7f0e' title 'export limit'", x, l.export_limit));
  if (!l.production.empty()) {
    std::string sum;
    for (int c : l.production) sum += (sum.empty() ? "" : "+") + fmt::format("column({})", c);
    top.push_back(fmt::format("ARG1 using {}:({}) with lines lw 1 lc rgb '#bcbd22' title 'PV'", x, sum));
  }
  s += "plot ";
  for (std::size_t i = 0; i < top.size(); ++i) s += (i ? ", \\\n     " : "") + top[i];
  s += "\n";
  s += "set ylabel 'W'\n";
  if (l.loads.empty()) {
    s += "set label 1 'no loads in the trace' at graph 0.5, 0.5 center\n";
    s += fmt::format("plot ARG1 using {}:(NaN) notitle\n", x);
  } else {
    std::string cols;
    for (int c : l.loads) cols += (cols.empty() ? "" : " ") + std::to_string(c);
    s += fmt::format("plot for [c in '{}'] ARG1 using {}:(column(int(c))) with lines lw 1.5 title columnheader(int(c))\n",
                     cols, x);
  }
  s += "unset multiplot\n";
  return s;
}

// Runs gnuplot with the arguments as they are; its exit status, 127 when it
// cannot be started.
int run_gnuplot(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Draws a plant-model trace (CSV) as a PNG with gnuplot.", "plot-trace"};
  std::string trace, out, title;
  app.add_option("trace", trace, "the trace (CSV)")->required();
  app.add_option("out", out, "the picture to write (PNG)")->required();
  app.add_option("--title", title, "title of the picture (default: the trace's file name)");
  if (const auto status = tavrik::tools::parse_command_line(app, argc, argv)) return *status;

  Layout layout;
  try {
    layout = read_layout(trace);
  } catch (const std::exception& e) {
    std::cerr << "plot-trace: " << e.what() << "\n";
    return 2;
  }
  if (title.empty()) title = std::filesystem::path(trace).filename().string();

  // The script goes to a file of our own (mode 0600, a fresh name).
  std::string path = (std::filesystem::temp_directory_path() / "plot-trace-XXXXXX.gp").string();
  const int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) {
    std::cerr << "plot-trace: cannot create a temporary script: " << std::strerror(errno) << "\n";
    return 1;
  }
  const std::string text = script(layout);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  int rc = 1;
  if (!written) {
    std::cerr << "plot-trace: cannot write the temporary script\n";
  } else {
    const int status = run_gnuplot({"gnuplot", "-c", path, trace, out, title});
    if (status == 127)
      std::cerr << "plot-trace: cannot run gnuplot (install gnuplot-nox)\n";
    else if (status != 0)
      std::cerr << "plot-trace: gnuplot failed with status " << status << "\n";
    else
      rc = 0;
  }
  ::unlink(path.c_str());
  return rc;
}
