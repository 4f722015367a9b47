/*
 * Turns SIGINT and SIGTERM into a process-wide interrupt that blocking waits can see. The handler
 * and `raise_interrupt` store the last signal, bump the count, set the flag and write one byte
 * into a non-blocking self-pipe. The waits poll the pipe's read end, alone or beside their own
 * descriptor, and call `check_interrupt` after every return, so a set flag becomes a thrown
 * KeyboardInterrupt. The pipe is made once, on first use, and all state the handler touches is
 * atomic; only installing and restoring handlers takes the mutex.
 */
#include "tavrik/core/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <system_error>

#include "tavrik/core/errors.hpp"

namespace tavrik::interrupt {

namespace {

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// Non-zero from a signal or `raise_interrupt` until `clear`; `g_count` and `g_last` go back to
// zero only in `reset`.
std::atomic<int> g_flag{0};
std::atomic<unsigned> g_count{0};
std::atomic<int> g_last{0};
// Both stay -1 until `ensure_pipe` stores the pipe; being atomic, they can be read by the handler
// and by any thread without the mutex.
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};

// Guards `g_installed` and the saved dispositions; the signal handler never takes it.
std::mutex g_install_mutex;
bool g_installed = false;
struct sigaction g_old_int, g_old_term, g_old_pipe;

// Runs inside the signal handler, so it does only an atomic load and write(2); before the pipe
// exists it does nothing, and `ensure_pipe` wakes afterwards if the flag is already up.
void wake() noexcept {
  const int fd = g_write_fd.load();
  if (fd < 0) return;
  const char byte = 'x';
  // Non-blocking: a full pipe is readable already.
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
}

// Reads until read(2) returns 0 or -1 (EAGAIN on the empty non-blocking pipe), so the loop ends
// without blocking.
void drain() noexcept {
  const int fd = g_read_fd.load();
  if (fd < 0) return;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// `call_once` makes concurrent first uses share one pipe; O_CLOEXEC keeps the descriptors out of
// programs started with exec.
void ensure_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "interrupt pipe");
    g_read_fd.store(fds[0]);
    g_write_fd.store(fds[1]);
    // An interrupt raised before the pipe existed must still wake the waits.
    if (g_flag.load()) wake();
  });
}

// The writes in `raise_interrupt` may change errno, and the interrupted code may be about to read
// it, so errno is saved and put back.
extern "C" void on_signal(int signo) {
  const int saved = errno;
  raise_interrupt(signo);
  errno = saved;
}

// Remaining time until `deadline` as a timespec (never negative).
timespec remaining(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  auto left = deadline - steady_clock::now();
  if (left < steady_clock::duration::zero()) left = steady_clock::duration::zero();
  // For example, 1.25 s left gives {1, 250000000}; a deadline already passed gives {0, 0}.
  const auto s = duration_cast<seconds>(left);
  const auto ns = duration_cast<nanoseconds>(left - s);
  return timespec{static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
  using namespace std::chrono;
  // Far-future sleeps are capped at a year: the arithmetic stays finite.
  const double capped = std::min(seconds, 365.0 * 86400.0);
  return steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(capped));
}

}  // namespace

// The pipe is made before any handler can run, so `wake` always has a descriptor; the mask keeps
// SIGINT and SIGTERM from interrupting each other's handler.
void install_handlers() {
  ensure_pipe();
  std::lock_guard lock(g_install_mutex);
  if (g_installed) return;
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  // Restart plain blocking calls (stdio, connect); the daemon's own waits
  // watch the pipe and need no EINTR.
  sa.sa_flags = SA_RESTART;
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (::sigaction(SIGINT, &sa, &g_old_int) != 0 || ::sigaction(SIGTERM, &sa, &g_old_term) != 0 ||
      ::sigaction(SIGPIPE, &ign, &g_old_pipe) != 0)
    throw std::system_error(errno, std::generic_category(), "installing signal handlers");
  g_installed = true;
}

// Only restores after a successful install, and leaves `install_handlers` free to install again.
void restore_handlers() {
  std::lock_guard lock(g_install_mutex);
  if (!g_installed) return;
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  ::sigaction(SIGPIPE, &g_old_pipe, nullptr);
  g_installed = false;
}

bool interrupted() noexcept { return g_flag.load() != 0; }
int last_signal() noexcept { return g_last.load(); }
unsigned count() noexcept { return g_count.load(); }

void check_interrupt() {
  if (interrupted()) throw KeyboardInterrupt{};
}

// The flag is raised after the count and signal number, and the pipe is written last, so a wait
// woken by the byte finds the flag already set.
void raise_interrupt(int signo) noexcept {
  g_last.store(signo);
  g_count.fetch_add(1);
  g_flag.store(1);
  wake();
}

int wake_fd() {
  ensure_pipe();
  return g_read_fd.load();
}

std::array<int, 2> pipe_fds() noexcept { return {g_read_fd.load(), g_write_fd.load()}; }

void clear() noexcept {
  // Flag first, then drain: a signal in between leaves the flag set and the
  // pipe possibly empty, which every wait handles by testing the flag before
  // it polls; the re-check puts the byte back for fd-only waiters.
  g_flag.store(0);
  drain();
  if (g_flag.load()) wake();
}

void reset() noexcept {
  clear();
  g_count.store(0);
  g_last.store(0);
}

void interruptible_sleep(double seconds) {
  check_interrupt();
  if (!(seconds > 0)) return;
  const auto deadline = deadline_after(seconds);
  pollfd p{wake_fd(), POLLIN, 0};
  for (;;) {
    const timespec left = remaining(deadline);
    // The deadline has passed: the sleep is over without an interrupt.
    if (left.tv_sec == 0 && left.tv_nsec == 0) break;
    const int rc = ::ppoll(&p, 1, &left, nullptr);
    // Tested after every return of ppoll, EINTR from another signal included, so an interrupt
    // during the sleep is never swallowed.
    check_interrupt();
    if (rc < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "sleep");
    // A return of 0 means ppoll used up the whole time-out.
    if (rc == 0) break;
  }
}

short wait_ready(int fd, short events, double timeout_s) {
  check_interrupt();
  // With a negative time-out the deadline goes unused and ppoll gets a null timespec, blocking
  // until the descriptor or the pipe is ready; a time-out of 0 polls once.
  const bool forever = timeout_s < 0;
  const auto deadline = deadline_after(forever ? 0.0 : timeout_s);
  pollfd p[2] = {{fd, events, 0}, {wake_fd(), POLLIN, 0}};
  for (;;) {
    p[0].revents = p[1].revents = 0;
    timespec left{};
    if (!forever) left = remaining(deadline);
    const int rc = ::ppoll(p, 2, forever ? nullptr : &left, nullptr);
    check_interrupt();
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // Reached only after `check_interrupt`, so an interrupt wins over readiness; revents may hold
    // POLLERR or POLLHUP, which poll reports even unasked.
    if (p[0].revents != 0) return p[0].revents;
    if (rc == 0) return 0;
  }
}

}  // namespace tavrik::interrupt
