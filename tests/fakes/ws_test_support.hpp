// Helpers shared by the websocket client tests: a small fake household, and
// plain sockets that misbehave in the ways a real nymea host can.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "sim/fake_nymea.hpp"
#include "tavrik/core/json.hpp"

namespace tavrik::testing {

inline constexpr const char* SOCKET_CLASS_ID = "c0000000-0000-4000-a000-0000000000c1";
inline constexpr const char* SOCKET_ID = "c0000000-0000-4000-a000-0000000000d1";
inline constexpr const char* POWER_STATE_ID = "c0000000-0000-4000-a000-0000000000e1";
inline constexpr const char* CURRENT_POWER_STATE_ID = "c0000000-0000-4000-a000-0000000000e2";

// One switchable socket with a writable "power" and a "currentPower" reading.
inline fakes::FakeNymea make_socket_household() {
  fakes::FakeNymea model;
  model.add_thing_class({{"id", SOCKET_CLASS_ID},
                         {"name", "testSocket"},
                         {"interfaces", {"powersocket", "power"}},
                         {"stateTypes",
                          {{{"id", POWER_STATE_ID}, {"name", "power"}, {"type", "bool"},
                            {"writable", true}},
                           {{"id", CURRENT_POWER_STATE_ID}, {"name", "currentPower"},
                            {"type", "double"}, {"unit", "Watt"}}}}});
  model.add_thing({{"id", SOCKET_ID},
                   {"name", "Socket"},
                   {"thingClassId", SOCKET_CLASS_ID},
                   {"states", {{"currentPower", 42.5}}}});
  model.set_energy_record("availableUseCases", json::array({"HemsUseCasePv"}));
  return model;
}

// Whether this machine has the IPv6 loopback (::1 can be bound): the tests
// that need it skip where it has not.
inline bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}
inline constexpr const char* NO_IPV6_LOOPBACK = "this machine has no IPv6 loopback (::1)";

// A TCP socket on 127.0.0.1 that is bound (so the port stays ours) but not
// listening, or listening but never accepting.
class RawSocket {
 public:
  explicit RawSocket(bool listen_too) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (listen_too) ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Answers one connection's websocket upgrade with a plain HTTP error.
class UpgradeRefuser {
 public:
  UpgradeRefuser() : listener_(true) {
    thread_ = std::thread([this] {
      const int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, std::size_t(n));
      }
      const std::string answer =
          "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  ~UpgradeRefuser() {
    ::shutdown(listener_.fd(), SHUT_RDWR);  // unblocks accept() if nobody came
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  RawSocket listener_;
  std::thread thread_;
};

}  // namespace tavrik::testing
