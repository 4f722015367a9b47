// The nymea client that speaks JSON-RPC over a plain websocket (ws://).
//
//   WsNymeaClient nycli("127.0.0.1", 2222, user, password);   // connects
//   nycli.handshake();                                         // Hello (+ Authenticate)
//   json things = nycli.get_things();
//
// The constructor opens the TCP connection and performs the websocket upgrade;
// it throws NymeaConnectionRefused when nobody listens on host:port, NymeaTimeout
// when connecting takes longer than the time-out, NymeaProtocolError when the
// server refuses the websocket upgrade, and NymeaError for anything else (an
// unknown host name, an unreachable network).
//
// One request is in flight at a time; the reply is the message whose "id"
// equals the request's id; notifications (whatever their own "id") and other
// messages are skipped. Messages are parsed with the call's reply filter
// (every message is checked whole; only the parts the caller reads are built).
// Every call has its own time-out. A time-out, a malformed or oversized
// message, or a broken connection closes the client for good: that call
// throws (NymeaTimeout, NymeaProtocolError, NymeaConnectionLost) and every
// later call fails at once with NymeaConnectionLost. Single-threaded: use one
// client from one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tavrik/nymea/nymea_client.hpp"

namespace tavrik {

class WsNymeaClient : public JsonRpcNymeaClient {
 public:
  // Seconds a call (and the connection set-up) may take by default.
  static constexpr double DEFAULT_TIMEOUT_S = 10.0;
  // Largest message accepted from nymea; a bigger one is a protocol error.
  static constexpr std::size_t MAX_MESSAGE_SIZE = 16u * 1024u * 1024u;

  // Connects to ws://host:port/. `user` and `password` are used by
  // handshake() when both are present and not empty. `timeout_s` bounds the
  // connection set-up and every later call; it must be positive and finite.
  WsNymeaClient(std::string host, int port, std::optional<std::string> user = std::nullopt,
                std::optional<std::string> password = std::nullopt,
                double timeout_s = DEFAULT_TIMEOUT_S);
  ~WsNymeaClient() override;
  WsNymeaClient(const WsNymeaClient&) = delete;
  WsNymeaClient& operator=(const WsNymeaClient&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  double timeout() const { return timeout_s_; }
  // Changes the time-out of later calls (positive and finite).
  void set_timeout(double timeout_s);

  // False once the connection is closed (by close() or by a failure).
  bool is_open() const;
  // Why the connection was closed; empty while it is open.
  const std::string& close_reason() const;
  // Closes the connection (a websocket close when it is healthy); later calls
  // fail with NymeaConnectionLost. Idempotent, never throws.
  void close() noexcept;

 protected:
  json transact(const json& request, const ReplyFilter& keep) override;
  void close_connection(const std::string& why) noexcept override;

 private:
  struct Impl;

  std::string host_;
  int port_;
  double timeout_s_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrik
