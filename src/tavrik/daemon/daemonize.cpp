#include "tavrik/daemon/daemonize.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <system_error>

namespace tavrik {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), std::string("daemonize: ") + what);
}

// The first fork's or second fork's parent leaves at once; the child goes on.
void fork_and_leave_parent() {
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid > 0) ::_exit(0);
}

// Descriptors above 2 that are open now (read from /proc; a plain sweep up to
// the limit when /proc is not there).
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd > 2 && fd != own) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    return fds;
  }
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? std::min(max, 65536L) : 1024L); ++fd)
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) fds.push_back(static_cast<int>(fd));
  return fds;
}

}  // namespace

void daemonize(const std::vector<int>& keep) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  fork_and_leave_parent();
  if (::setsid() < 0) fail("setsid");
  fork_and_leave_parent();

  if (::chdir("/") != 0) fail("chdir /");
  ::umask(022);

  for (int fd : open_descriptors())
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);

  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) fail("open /dev/null");
  for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (::dup2(null, target) < 0) fail("dup2");
  if (null > STDERR_FILENO) ::close(null);

  std::signal(SIGTSTP, SIG_IGN);
  std::signal(SIGTTIN, SIG_IGN);
  std::signal(SIGTTOU, SIG_IGN);
}

bool open_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return false;
    if (null != fd) {
      const int ok = ::dup2(null, fd);
      ::close(null);
      if (ok < 0) return false;
    }
  }
  return true;
}

}  // namespace tavrik
