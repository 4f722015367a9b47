// The websocket front-end of the fake nymea: a JSON-RPC server on 127.0.0.1
// (or ::1) that answers every message through FakeNymea::handle_text().
//
//   FakeNymea model = FakeNymea::from_household_file(path);
//   FakeNymeaServer server(model);                 // port 0: any free port
//   WsNymeaClient client("127.0.0.1", server.port());
//
// The server listens before its constructor returns and serves on a thread
// of its own; each connection gets its own FakeSession (Hello, token). Per
// message it honours the response's delay, notifications, raw text, dropped
// connection and close after the reply; every message it writes ends with a
// newline, as nymea's do. A connection that sends no JSONRPC.Hello within
// the Hello time-out is closed.
//
// What a connection meets besides, as with nymea:
//   - an upgrade request whose Host is an IPv6 literal without brackets
//     ("Host: ::1:4444" instead of "Host: [::1]:4444") or holds a byte in
//     0x80..0x9F (a host name in UTF-8 rather than its ASCII form, in most
//     scripts) is closed without an answer;
//   - one that has not completed TLS and the websocket upgrade within the
//     handshake time-out is closed; a TLS hello on the plain server (a
//     client trying wss:// first) is no HTTP request, so it is held without
//     an answer until then;
//   - during the model's lock-out (after a refused token or password) a new
//     connection completes TLS and the upgrade and is then closed with a
//     websocket close, before anything is read;
//   - while the model is not accepting (FakeNymea::set_accepting(false)) a
//     new connection is reset at once.
// For a refused port, stop the server: the port stays bound (not listening)
// until the destructor, so connects are refused and no other program is
// given the port meanwhile.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "sim/fake_nymea.hpp"

namespace tavrik::fakes {

class FakeNymeaServer {
 public:
  // Tls::On serves wss:// with a self-signed certificate for 127.0.0.1 and
  // localhost made in memory at construction (a new key every time; nothing
  // is stored), as nymea's default server does with its own.
  enum class Tls { Off, On };

  // Starts listening on `address`:`port` (0: a free port chosen by the
  // system). `address` is a loopback address ("127.0.0.1", "::1"): anything
  // else is a ValueError. `model` must outlive the server. Throws
  // tavrik::Error when the port cannot be bound.
  explicit FakeNymeaServer(FakeNymea& model, int port = 0, Tls tls = Tls::Off,
                           const std::string& address = "127.0.0.1");

  // A server certificate for the one name `dns_name`, issued by a CA made
  // for it, all in PEM text (EC P-256 keys, valid for a day; the CA's key
  // is dropped once it has signed): for a client that trusts that CA, as a
  // household's nymea with a certificate from a CA its system trusts.
  struct IssuedCertificate {
    std::string ca_pem;    // the CA's certificate: the client's trust anchor
    std::string cert_pem;  // the server's certificate
    std::string key_pem;   // the server's private key
  };
  static IssuedCertificate issue_certificate(const std::string& dns_name);
  // Serves wss:// with `certificate` in place of the self-signed one.
  FakeNymeaServer(FakeNymea& model, const IssuedCertificate& certificate, int port = 0,
                  const std::string& address = "127.0.0.1");
  // Stops the server.
  ~FakeNymeaServer();
  FakeNymeaServer(const FakeNymeaServer&) = delete;
  FakeNymeaServer& operator=(const FakeNymeaServer&) = delete;

  // The port it listens on (kept across stop() and start()).
  int port() const;
  // "ws://127.0.0.1:<port>" ("ws://[::1]:<port>" on ::1), or "wss://..."
  // with TLS.
  std::string url() const;
  bool tls() const;
  // With TLS: the SHA-256 fingerprint of the server's certificate,
  // "AB:CD:..." (32 pairs in upper case); empty without.
  const std::string& certificate_sha256() const;
  bool running() const;

  // Closes the listener and every connection (without a websocket close:
  // clients see the connection break) and joins the server thread. Connects
  // are refused afterwards; the port stays reserved for start(). Idempotent.
  void stop();
  // Listens again on the same port after stop(); no-op while running.
  void start();
  // Breaks every open connection but keeps listening. Returns once they are
  // closed.
  void drop_connections();

  // Real seconds a new connection has to send JSONRPC.Hello before the
  // server closes it without a reply (nymea's own time: 10 s). Applies to
  // connections accepted afterwards.
  static constexpr double HELLO_TIMEOUT_S = 10.0;
  void set_hello_timeout(double seconds);
  // Real seconds a new connection has to complete TLS and the websocket
  // upgrade (nymea's websocket server: 10 s). Applies to connections
  // accepted afterwards.
  static constexpr double HANDSHAKE_TIMEOUT_S = 10.0;
  void set_handshake_timeout(double seconds);

  // Connections accepted since construction, and those still open.
  std::size_t connections_accepted() const;
  std::size_t open_connections() const;

  // What the last upgrade request read named: its Host header and, over
  // TLS, the server name its TLS hello gave ("" for none).
  struct Greeting {
    std::string host;
    std::string server_name;
  };
  Greeting last_greeting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrik::fakes
