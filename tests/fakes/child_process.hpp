// A built program run as a child process by a test.
//
// The child gets the scratch directory it is given as HOME (so a program
// reads no user configuration), TZ=Europe/Berlin and no TAVRIK_LOGLEVEL;
// standard input is /dev/null, standard output and error go to files in that
// directory, read again on every look. A child still running when its object
// goes is killed (SIGKILL) and reaped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/scratch_dir.hpp"

extern char** environ;

namespace tavrik::testing {

// The whole content of a file ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ChildProcess {
 public:
  // Starts `program` with `args`; its output goes to `name`.out and `name`.err
  // in `dir`. Throws std::runtime_error when it cannot be started.
  // The descriptors among 0, 1 and 2 named in `closed` are left closed (as
  // some supervisors start a program).
  ChildProcess(const std::string& program, std::vector<std::string> args, const ScratchDir& dir,
               const std::string& name, const std::vector<int>& closed = {})
      : out_path_(dir.path(name + ".out")), err_path_(dir.path(name + ".err")) {
    args.insert(args.begin(), program);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (kv.rfind("HOME=", 0) == 0 || kv.rfind("TZ=", 0) == 0 ||
          kv.rfind("TAVRIK_LOGLEVEL=", 0) == 0)
        continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + dir.path());
    env.push_back("TZ=Europe/Berlin");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string* paths[] = {nullptr, &out_path_, &err_path_};
    for (int fd = 0; fd <= 2; ++fd) {
      if (std::find(closed.begin(), closed.end(), fd) != closed.end())
        posix_spawn_file_actions_addclose(&actions, fd);
      else if (fd == 0)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      else
        posix_spawn_file_actions_addopen(&actions, fd, paths[fd]->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
  }
  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  void signal(int sig) const {
    if (!status_) ::kill(pid_, sig);
  }
  bool running() {
    if (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = decode(status);
    }
    return !status_.has_value();
  }
  // The exit status (128 + signal for a signal), or none after `seconds`
  // (looked for every 50 ms).
  std::optional<int> wait_exit(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running();
    return status_;
  }
  // Waits for the end; the exit status (128 + signal for a signal).
  int wait() {
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = decode(status);
    }
    return *status_;
  }

 private:
  static int decode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  std::optional<int> status_;
};

}  // namespace tavrik::testing
