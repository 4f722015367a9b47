// The nymea client that speaks JSON-RPC over a websocket, with TLS (wss://)
// or without (ws://).
//
//   WsNymeaClient nycli("127.0.0.1", 4444, user, password);   // connects
//   nycli.handshake();                                         // Hello (+ Authenticate)
//   json things = nycli.get_things();
//
// Host: a name or an address; an IPv6 literal bare ("::1") or in brackets
// ("[::1]", "ws://[::1]"), and written in brackets in the upgrade's Host
// header. Loopback addresses: 127.0.0.0/8, ::1 and IPv4-mapped ones
// (::ffff:127.0.0.1). A name is sent for TLS (SNI); an address is not.
// A name with labels beyond ASCII ("роутер.lan") goes on the wire in its
// ASCII form (see ascii_host): the upgrade's Host, the TLS server name and
// the certificate's name check (these two without a final dot). It is
// resolved as written first (a hosts file or mDNS may hold that form) and,
// when the resolver does not know it, by its ASCII form (the form DNS holds),
// both within the connect deadline. A name whose ASCII form the resolver
// would read as an IPv4 address ("１２７.０.０.１" in full-width digits) is
// refused (ValueError) before any lookup. A lookup runs on a thread of its
// own that the client does not wait for: a stop request or the deadline ends
// the wait at once, however long the resolver takes. Messages write the name
// as given.
//
// Scheme: a host given as "wss://name" or "ws://name" uses that scheme alone.
// A bare host tries TLS first (nymea's default server is wss:// on port 4444)
// and falls back to plain ws:// only when the address connected to is a
// loopback address, no fingerprint is pinned and the server did not answer
// the TLS hello as a TLS server (it closed the connection, sent no TLS, or
// held the hello unanswered for Options::tls_probe_s: nymea's plain port
// holds it for about 10 s): anywhere else a fallback would let anyone on the
// path strip the encryption. The log says which one answered (info level).
//
// Certificates: verified against the system's CAs and the host name. nymea's
// self-signed certificate is accepted by its SHA-256 fingerprint when the
// user pinned it (Options::pinned_sha256), on any host; without a pin, on a
// loopback address (the link never leaves the machine).
//
// The constructor opens the TCP connection, the TLS session and performs the
// websocket upgrade; it throws NymeaConnectionRefused when nobody listens on
// host:port, NymeaConnectionReset when the connection is accepted and cut
// before the websocket is up (a kind of refusal), NymeaTimeout when
// connecting takes longer than the time-out, NymeaTlsError when the TLS
// handshake or the certificate check fails (its text names the cause: no
// TLS answer, the handshake error, a certificate not trusted or a
// fingerprint mismatch, with host and port), NymeaProtocolError when the
// server refuses the websocket upgrade, and NymeaError for anything else (an
// unknown host name, an unreachable network). reopen() (after nymea forgot
// a token) connects anew with the scheme that answered.
//
// One request is in flight at a time; the reply is the message whose "id"
// equals the request's id; notifications (whatever their own "id") and other
// messages are skipped. Messages are parsed with the call's reply filter
// (every message is checked whole; only the parts the caller reads are built;
// state values go straight into RawStateVals).
// Every call has its own time-out. A time-out, a malformed, too deep, wrongly
// shaped or oversized message, an "unauthorized" answer or a broken
// connection closes the client for good: that call throws (NymeaTimeout,
// NymeaProtocolError, NymeaRequestError, NymeaConnectionLost) and every later
// call fails at once with NymeaConnectionLost. Single-threaded: use one client
// from one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik/nymea/nymea_client.hpp"

namespace tavrik {

// The length of the "ws://" or "wss://" (in any letter case) that starts
// `host`, else 0.
std::size_t scheme_length(std::string_view host);

// The host as messages write it: an IPv6 literal in brackets ("[::1]",
// "ws://[::1]"), anything else as given.
std::string host_text(std::string_view host);

// A bare host name (no scheme, brackets or port) as it goes on the wire: an
// address or a name of ASCII alone as given; else every label that holds
// more than ASCII as its IDNA A-label ("küche.local" -> "xn--kche-0ra.local",
// "KÜCHE" folds to "küche"; IDNA2008 with the UTS #46 mapping,
// non-transitional), every ASCII label as given ("my_nymea" keeps its '_').
// nullopt when such a label has no A-label (libidn2 refuses it: a symbol
// IDNA2008 disallows, a leading combining mark, an A-label of over 63 bytes)
// or its converted form holds anything but ASCII letters, digits and '-'
// (the mapping turns a no-break space into a blank).
std::optional<std::string> ascii_host(std::string_view host);

// Whether the resolver takes `text` for an IPv4 address: four decimal
// numbers, and besides them a part with a leading zero read as octal, hex
// parts, fewer than four parts and one plain number ("0177.0.0.1",
// "0x7f.1", "127.1", "2130706433"). A text of digits and dots alone counts
// too: no top-level domain is all digits.
bool reads_as_ipv4(std::string_view text);

// The TLS handshake failed, or the server's certificate was not accepted.
class NymeaTlsError : public NymeaError {
 public:
  using NymeaError::NymeaError;
};

class WsNymeaClient : public JsonRpcNymeaClient {
 public:
  // Seconds a call (and the connection set-up) may take by default.
  static constexpr double DEFAULT_TIMEOUT_S = 10.0;
  // Largest message accepted from nymea; a bigger one is a protocol error.
  static constexpr std::size_t MAX_MESSAGE_SIZE = 16u * 1024u * 1024u;
  // Seconds a bare loopback host's TLS attempt waits for the TLS handshake.
  static constexpr double TLS_PROBE_S = 2.0;

  struct Options {
    // Used by handshake() when nymea requires authentication.
    std::optional<std::string> user;
    std::optional<std::string> password;
    // Bounds the connection set-up and every later call; positive and finite.
    double timeout_s = DEFAULT_TIMEOUT_S;
    // SHA-256 fingerprints of server certificates accepted for a host that is
    // no loopback address when the system's CAs do not vouch for it: 64 hex
    // digits, colons allowed, any case ("AB:CD:..."). ValueError otherwise.
    std::vector<std::string> pinned_sha256;
    // Whether a loopback address may use a self-signed certificate and the
    // plain fallback. Off, 127.0.0.1 is checked like any other host (tests).
    bool trust_loopback = true;
    // Seconds the TLS handshake of a bare loopback host's TLS attempt may
    // take before plain is tried; positive and finite.
    double tls_probe_s = TLS_PROBE_S;
    // Tests: asked in place of the system's resolver with a name as it is
    // looked up, as a private hosts file would be: the address the name
    // stands for ("роутер.lan" -> "127.0.0.1"), nullopt when it is not
    // found. Called on the lookup's own thread, as the system's resolver
    // is, and may block: the client stops waiting at its deadline or a stop
    // request. Unset: the system's resolver.
    std::function<std::optional<std::string>(const std::string& name)> lookup;
  };

  // Connects to `host` (bare, "ws://host" or "wss://host") on `port`.
  WsNymeaClient(std::string host, int port, Options options);
  WsNymeaClient(std::string host, int port, std::optional<std::string> user = std::nullopt,
                std::optional<std::string> password = std::nullopt,
                double timeout_s = DEFAULT_TIMEOUT_S);
  ~WsNymeaClient() override;
  WsNymeaClient(const WsNymeaClient&) = delete;
  WsNymeaClient& operator=(const WsNymeaClient&) = delete;

  // The host without its scheme (an IPv6 literal without brackets).
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  double timeout() const { return timeout_s_; }
  // Changes the time-out of later calls (positive and finite).
  void set_timeout(double timeout_s);
  // True when the connection runs over TLS (wss://).
  bool tls() const;

  // False once the connection is closed (by close() or by a failure).
  bool is_open() const;
  // Why the connection was closed; empty while it is open.
  const std::string& close_reason() const;
  // Closes the connection (a websocket close when it is healthy); later calls
  // fail with NymeaConnectionLost. Idempotent, never throws.
  void close() noexcept;

 protected:
  json transact(const json& request, const ReplyFilter& keep) override;
  json transact(std::int64_t id, std::string_view method, json& params, const std::string* token,
                const ReplyFilter& keep) override;
  json transact_text(std::int64_t id, std::string_view method, std::string_view params_text,
                     const std::string* token, const ReplyFilter& keep) override;
  void close_connection(const std::string& why) noexcept override;
  void reopen() override;

 private:
  struct Impl;
  void check_open(std::string_view method) const;
  // Write the request text the client holds around its params.
  void begin_request(std::int64_t id, std::string_view method);
  void end_request(std::string_view method, const std::string* token);
  // Sends the request text the client holds and returns the reply with `id`.
  json exchange(std::int64_t id, std::string_view method, const ReplyFilter& keep);
  json exchange_once(std::int64_t id, std::string_view method, const ReplyFilter& keep);

  std::string host_;
  int port_;
  double timeout_s_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrik
