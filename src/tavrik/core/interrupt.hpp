// The interrupt: how SIGINT and SIGTERM stop the daemon's blocking waits.
//
// The daemon is one thread that spends its life waiting: the 0.5 s cycle
// sleep, the pauses at start-up and cleanup, the 5 s reconnect pause, nymea's
// websocket calls and the HTTP calls. `install_handlers()` (called once by the
// daemon's main, after it has detached) makes SIGINT and SIGTERM do only
// async-signal-safe things: set a process-wide flag and write one byte into a
// self-pipe. Every blocking wait of the daemon either sleeps through
// `interruptible_sleep`/`wait_ready` below or adds `wake_fd()` to what it
// polls; it then returns at once and raises `KeyboardInterrupt` (not a
// std::exception, so generic guards let it through) by `check_interrupt()` at
// a point where its own state is consistent. SIGPIPE is ignored: a peer that
// closes a socket gives an error on the write, not the death of the process.
//
// The flag stays set, and `wake_fd()` stays readable, until `clear()`: once
// interrupted, every later wait ends at once too. The code that takes the
// interrupt and wants to go on for a while (return the devices to neutral
// before exiting) calls `clear()` first; a further signal then sets the flag
// again and `count()` tells it apart from the first.
//
// The system clock's sleep (`SystemClock::sleep`) is interruptible; a manual
// clock's sleep stays instant but raises too when the flag is set, so tests
// drive "an interrupt during this wait" with `raise_interrupt()` and a manual
// clock.
//
// Durations in seconds (double). Everything here may be called from any
// thread; the handlers only touch atomics and the pipe.
#pragma once

#include <array>
#include <csignal>

namespace tavrik::interrupt {

// SIGINT and SIGTERM set the flag and wake the waits; SIGPIPE is ignored. The
// previous dispositions are kept for `restore_handlers()`. Idempotent.
void install_handlers();
// Puts back the dispositions that `install_handlers()` replaced (tests).
void restore_handlers();

// True from a signal (or `raise_interrupt`) until `clear()`.
bool interrupted() noexcept;
// The signal number of the last interrupt (SIGINT when raised by hand), 0 when
// none since the last `reset()`.
int last_signal() noexcept;
// Interrupts since the last `reset()`; `clear()` keeps the count.
unsigned count() noexcept;

// Throws KeyboardInterrupt when interrupted(): the safe point of a wait.
void check_interrupt();

// What a handler does, callable from code (async-signal-safe): sets the flag,
// counts, wakes every wait.
void raise_interrupt(int signo = SIGINT) noexcept;

// Read end of the self-pipe: readable exactly while interrupted(). Add it to a
// poll()/epoll/Asio descriptor wait to wake up on an interrupt; never read it.
// Made on first use; stays open for the life of the process.
int wake_fd();
// The pipe's two descriptors ({-1, -1} before first use), so that code
// closing inherited descriptors (daemonisation) can keep them.
std::array<int, 2> pipe_fds() noexcept;

// Takes the interrupt: the flag goes down and the pipe is drained; the count
// stays.
void clear() noexcept;
// clear() and the count and last signal back to zero (tests).
void reset() noexcept;

// Sleeps `seconds` (nothing for <= 0) unless interrupted; throws
// KeyboardInterrupt at once when interrupted before or during the sleep.
void interruptible_sleep(double seconds);

// Waits until `fd` is ready for `events` (poll(2) flags, e.g. POLLIN) or
// `timeout_s` passes (negative: no time-out). Returns the descriptor's
// revents (0 on time-out); throws KeyboardInterrupt when interrupted before or
// during the wait, and std::system_error when poll fails.
short wait_ready(int fd, short events, double timeout_s);

}  // namespace tavrik::interrupt
