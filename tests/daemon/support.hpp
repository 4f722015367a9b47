// Shared helpers of the daemon tests: a scratch directory, argument vectors
// and a scoped environment variable.
#pragma once

#include "fakes/child_process.hpp"
#include "fakes/scratch_dir.hpp"
#include "sim/paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tavrik::testing {

// How a usage error starts on standard error.
inline const std::string USAGE = "Usage: tavrikd [OPTIONS]\ntavrikd: error: ";

// A run of the built daemon: its status (none when it had not ended in time;
// it is killed then), standard output and error.
struct DaemonRun {
  std::optional<int> status;
  std::string out, err;
};

// tavrikd with `args`, its address space capped at 1 GiB (a reader that grows
// shows as a failed case, not a stuck suite); HOME is `dir`.
inline DaemonRun run_daemon(const ScratchDir& dir, std::vector<std::string> args, double seconds = 60) {
  args.insert(args.begin(), {"-c", "ulimit -v 1048576; exec \"$@\"", "sh", sim::binary_dir() + "/tavrikd"});
  ChildProcess child("/bin/sh", args, dir, "tavrikd");
  DaemonRun r;
  r.status = child.wait_exit(seconds);
  r.out = child.out();
  r.err = child.err();
  return r;
}

// argv for a call of the daemon: "tavrikd" and the arguments.
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : args_(std::move(args)) {
    args_.insert(args_.begin(), "tavrikd");
    for (const auto& a : args_) ptrs_.push_back(a.c_str());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(args_.size()); }
  const char* const* argv() const { return ptrs_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<const char*> ptrs_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tavrik::testing
