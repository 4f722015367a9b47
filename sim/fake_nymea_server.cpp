#include "sim/fake_nymea_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ec.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "tavrik/core/errors.hpp"

namespace tavrik::fakes {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// Requests are small; this only guards the fake against a runaway client.
constexpr std::size_t MAX_REQUEST_SIZE = 64u * 1024u * 1024u;

// One websocket connection; lives as long as its session coroutine.
struct Connection {
  explicit Connection(const net::any_io_executor& ex)
      : timer(ex), hello_timer(ex), handshake_timer(ex) {}
  virtual ~Connection() = default;
  net::steady_timer timer;            // the response's delay
  net::steady_timer hello_timer;      // the time to say Hello
  net::steady_timer handshake_timer;  // the time to complete TLS and the upgrade
  FakeSession session;
  bool closing = false;
  bool upgraded = false;  // the websocket is up and the connection served

  virtual tcp::socket& socket() = 0;
  void shut() {
    closing = true;
    timer.cancel();
    hello_timer.cancel();
    handshake_timer.cancel();
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
};

struct PlainConnection : Connection {
  explicit PlainConnection(tcp::socket s) : Connection(s.get_executor()), ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  tcp::socket& socket() override { return ws.next_layer(); }
};

struct TlsConnection : Connection {
  TlsConnection(tcp::socket s, ssl::context& ctx)
      : Connection(s.get_executor()), ws(std::move(s), ctx) {}
  websocket::stream<ssl::stream<tcp::socket>> ws;
  tcp::socket& socket() override { return ws.next_layer().next_layer(); }
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Whether nymea drops an upgrade with this Host header unanswered: an IPv6
// literal written without brackets ("::1:4444"; a name or an IPv4 address
// holds at most one colon, the one before the port), or a byte in
// 0x80..0x9F, as a name in UTF-8 has in most scripts beyond Latin-1
// ("роутер.lan"): nymea takes a host name in its ASCII form only.
bool dropped_upgrade_host(std::string_view host) {
  if (!host.starts_with('[') && host.find(':') != host.rfind(':')) return true;
  return std::any_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 && u <= 0x9F;
  });
}

// "127.0.0.1:4444", "[::1]:4444".
std::string endpoint_text(const net::ip::address& address, int port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Error certificate_failure() { return Error("fake nymea: cannot make a TLS certificate"); }

// A new EC P-256 key.
KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw certificate_failure();
  return key;
}

// Adds the extension `nid` with `value` (OpenSSL's configuration text).
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) throw certificate_failure();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate of `key` named `cn`, valid for a day from an hour ago: a
// CA's when `san` is empty, else a server's for the names in `san`
// ("IP:127.0.0.1,DNS:localhost"). Signed by `issuer` with `issuer_key`, or
// by itself when `issuer` is null.
X509Ptr make_certificate(EVP_PKEY* key, const char* cn, const std::string& san, X509* issuer,
                         EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  if (!cert) throw certificate_failure();
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), issuer != nullptr ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  if (san.empty()) {
    add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), issuer != nullptr ? issuer : cert.get(), NID_subject_alt_name, san.c_str());
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) throw certificate_failure();
  return cert;
}

// "AB:CD:..." of the certificate's SHA-256 digest.
std::string fingerprint_of(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), digest, &len);
  std::string fingerprint;
  for (unsigned int i = 0; i < len; ++i) fingerprint += fmt::format("{}{:02X}", i == 0 ? "" : ":", digest[i]);
  return fingerprint;
}

// The PEM text of a certificate, or of a private key.
std::string pem_of(X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || (cert != nullptr ? PEM_write_bio_X509(bio.get(), cert)
                               : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) != 1)
    throw certificate_failure();
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A TLS server context that presents `cert` with `key`.
std::unique_ptr<ssl::context> server_context(X509* cert, EVP_PKEY* key) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  if (SSL_CTX_use_certificate(ctx->native_handle(), cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx->native_handle(), key) != 1)
    throw certificate_failure();
  return ctx;
}

// A self-signed certificate for 127.0.0.1 and localhost, made in memory for
// this server (an EC P-256 key, valid for a day): no key is ever stored.
std::unique_ptr<ssl::context> make_tls_context(std::string& fingerprint) {
  const KeyPtr key = new_key();
  const X509Ptr cert = make_certificate(key.get(), "fake-nymea", "IP:127.0.0.1,DNS:localhost", nullptr, key.get());
  fingerprint = fingerprint_of(cert.get());
  return server_context(cert.get(), key.get());
}

}  // namespace

struct FakeNymeaServer::Impl {
  Impl(FakeNymea& m, net::ip::address a) : model(m), address(std::move(a)) {}

  FakeNymea& model;
  const net::ip::address address;  // a loopback address
  int port = 0;
  std::unique_ptr<net::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  std::atomic<double> hello_timeout_s{FakeNymeaServer::HELLO_TIMEOUT_S};
  std::atomic<double> handshake_timeout_s{FakeNymeaServer::HANDSHAKE_TIMEOUT_S};
  mutable std::mutex greeting_mutex;
  Greeting greeting;  // of the last upgrade request read
  std::unique_ptr<ssl::context> tls;  // set: the server speaks wss://
  std::string fingerprint;
  // Server thread only.
  std::set<Connection*> connections;
  std::unique_ptr<net::steady_timer> reopen_timer;  // FakeNymea.RefuseConnections
  bool stopping = false;
  // For the server's whole life, a second socket bound to the port that never
  // listens: while the server is stopped, connects are refused, and neither a
  // free-port request nor an outgoing connection of any program is given the
  // port, so start() finds it free. (Sockets that both allow address reuse
  // may share a port as long as at most one of them listens.) Touched only
  // while the server thread does not run.
  int reservation = -1;

  void reserve_port() noexcept {
    if (reservation >= 0) return;
    const tcp::endpoint ep(address, std::uint16_t(port));
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      ::close(fd);
      return;
    }
    reservation = fd;
  }

  void release_port() noexcept {
    if (reservation >= 0) ::close(reservation);
    reservation = -1;
  }

  void listen(int want_port) {
    ioc = std::make_unique<net::io_context>(1);
    acceptor = std::make_unique<tcp::acceptor>(*ioc);
    const tcp::endpoint ep(address, std::uint16_t(want_port));
    error_code ec;
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) {
      port = acceptor->local_endpoint().port();
      reserve_port();  // before listening: a listener admits no second socket
    }
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor.reset();
      ioc.reset();
      throw Error(fmt::format("fake nymea: cannot listen on {}: {}",
                              endpoint_text(address, want_port), ec.message()));
    }
    stopping = false;
    net::co_spawn(*ioc, accept_loop(), net::detached);
    thread = std::thread([this] { ioc->run(); });
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (stopping || !acceptor->is_open() || ec == net::error::operation_aborted) co_return;
      if (ec) {
        // E.g. out of descriptors: back off instead of spinning.
        net::steady_timer pause(*ioc, std::chrono::milliseconds(10));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      if (!model.accepting()) {
        // Reset at once: the client sees the connection fail.
        error_code ignored;
        socket.set_option(net::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        continue;
      }
      if (tls)
        net::co_spawn(*ioc, session(std::make_shared<TlsConnection>(std::move(socket), *tls)),
                      net::detached);
      else
        net::co_spawn(*ioc, session(std::make_shared<PlainConnection>(std::move(socket))),
                      net::detached);
    }
  }

  template <class C>
  net::awaitable<void> write(C& c, const std::string& text, bool& ok) {
    auto [ec, n] = co_await c.ws.async_write(net::buffer(text), use_tuple);
    ok = !ec && !c.closing;
  }

  template <class C>
  net::awaitable<void> session(std::shared_ptr<C> conn) {
    if (stopping) co_return;
    C& c = *conn;
    connections.insert(&c);
    ++accepted;
    ++open;
    struct Leave {
      Impl& self;
      Connection& c;
      ~Leave() {
        c.hello_timer.cancel();
        c.handshake_timer.cancel();
        self.connections.erase(&c);
        --self.open;
      }
    } leave{*this, c};

    error_code ignored;
    c.socket().set_option(tcp::no_delay(true), ignored);
    // nymea's websocket server gives a new connection its handshake time to
    // complete the upgrade, then closes it.
    net::co_spawn(*ioc, handshake_watch(conn), net::detached);
    if constexpr (std::is_same_v<C, PlainConnection>) {
      if (co_await tls_hello_on_plain(c)) {
        // No HTTP request: nymea waits for one without answering until the
        // handshake time runs out (the watch closes the connection).
        std::array<char, 4096> scratch;
        for (;;) {
          auto [ec, n] = co_await c.socket().async_read_some(net::buffer(scratch), use_tuple);
          if (ec || c.closing) co_return;
        }
      }
    }
    std::string server_name;
    if constexpr (std::is_same_v<C, TlsConnection>) {
      auto [ec] = co_await c.ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
      if (ec || c.closing) co_return;
      if (const char* sni = SSL_get_servername(c.ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name))
        server_name = sni;
    }
    c.ws.read_message_max(MAX_REQUEST_SIZE);
    c.ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(beast::http::field::server, "fake-nymea");
    }));
    // The upgrade request is read here to look at its Host first: nymea
    // drops some unanswered (see dropped_upgrade_host).
    beast::flat_buffer upgrade_buffer;
    beast::http::request<beast::http::empty_body> upgrade;
    if (auto [ec, n] = co_await beast::http::async_read(c.ws.next_layer(), upgrade_buffer, upgrade,
                                                        use_tuple);
        ec || c.closing)
      co_return;
    const auto host = upgrade[beast::http::field::host];
    {
      const std::lock_guard<std::mutex> lock(greeting_mutex);
      greeting = Greeting{std::string(host), std::move(server_name)};
    }
    if (dropped_upgrade_host(std::string_view(host.data(), host.size()))) {
      c.shut();
      co_return;
    }
    if (auto [ec] = co_await c.ws.async_accept(upgrade, use_tuple); ec || c.closing) co_return;
    c.ws.text(true);
    if (model.locked_out()) {
      // The lock-out after a failed log-in: nymea completes the upgrade and
      // then closes the connection before reading anything (the watch ends
      // it should the client not answer the close).
      co_await c.ws.async_close(websocket::close_code::normal, use_tuple);
      c.shut();
      co_return;
    }
    c.upgraded = true;
    c.handshake_timer.cancel();

    FakeSession& session = c.session;
    session.connection_id = accepted;
    // nymea closes a connection that has not said Hello within its time.
    net::co_spawn(*ioc, hello_watch(conn), net::detached);
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await c.ws.async_read(buffer, use_tuple);
      if (ec || c.closing) co_return;
      FakeResponse r;
      try {
        r = model.handle_text(beast::buffers_to_string(buffer.cdata()), session);
      } catch (const std::exception& e) {
        r = FakeResponse{};
        r.reply = json{{"id", -1}, {"status", "error"},
                       {"error", fmt::format("fake nymea failed: {}", e.what())}};
      }
      // The others go before anything here yields: no other connection is
      // served after the model changed under it (ForgetTokens).
      if (r.drop_all_connections) close_connections(&c);
      if (r.delay_s > 0.0) {
        c.timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(r.delay_s)));
        co_await c.timer.async_wait(use_tuple);
        if (c.closing) co_return;
      }
      bool ok = true;
      // nymea ends every message with a newline.
      for (const auto& note : r.notifications_before) {
        co_await write(c, note.dump() + "\n", ok);
        if (!ok) co_return;
      }
      if (r.drop_connection) {
        c.shut();
        co_return;
      }
      if (r.raw_text)
        co_await write(c, *r.raw_text, ok);
      else if (r.reply)
        co_await write(c, r.reply->dump() + "\n", ok);
      if (r.refuse_connections_s) pause_listening(*r.refuse_connections_s);
      if (r.drop_all_connections) {
        close_connections();
        co_return;
      }
      if (!ok) co_return;
      if (r.close_after) {
        c.shut();
        co_return;
      }
    }
  }

  // Whether the first bytes of a plain connection are a TLS record (a client
  // trying wss:// first). Waits for them; false when the connection ends.
  net::awaitable<bool> tls_hello_on_plain(PlainConnection& c) {
    auto [ec] = co_await c.socket().async_wait(tcp::socket::wait_read, use_tuple);
    if (ec || c.closing) co_return false;
    unsigned char first = 0;
    error_code peek_ec;
    const std::size_t n =
        c.socket().receive(net::buffer(&first, 1), tcp::socket::message_peek, peek_ec);
    co_return !peek_ec && n == 1 && first == 0x16;  // TLS content type "handshake"
  }

  net::awaitable<void> handshake_watch(std::shared_ptr<Connection> conn) {
    Connection& c = *conn;
    c.handshake_timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(handshake_timeout_s.load())));
    auto [ec] = co_await c.handshake_timer.async_wait(use_tuple);
    if (ec || c.closing || c.upgraded) co_return;
    c.shut();
  }

  net::awaitable<void> hello_watch(std::shared_ptr<Connection> conn) {
    Connection& c = *conn;
    c.hello_timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(hello_timeout_s.load())));
    auto [ec] = co_await c.hello_timer.async_wait(use_tuple);
    if (ec || c.closing) co_return;
    if (!c.session.hello) c.shut();
  }

  // Server thread. Stops listening (connects are refused: the port stays
  // reserved) and listens again on the same port after `seconds`; open
  // connections go on. A later call restarts the pause.
  void pause_listening(double seconds) {
    if (stopping) return;  // stop() may have come between the reply and here
    error_code ignored;
    if (acceptor && acceptor->is_open()) acceptor->close(ignored);
    if (!reopen_timer) reopen_timer = std::make_unique<net::steady_timer>(*ioc);
    reopen_timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    reopen_timer->async_wait([this](error_code ec) {
      if (ec || stopping) return;
      reopen_acceptor();
    });
  }

  // Server thread: a new listener on the port and its accept loop.
  void reopen_acceptor() {
    auto next = std::make_unique<tcp::acceptor>(*ioc);
    const tcp::endpoint ep(address, std::uint16_t(port));
    error_code ec;
    next->open(ep.protocol(), ec);
    if (!ec) next->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) next->bind(ep, ec);
    if (!ec) next->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      // Taken meanwhile? Try again shortly.
      pause_listening(0.1);
      return;
    }
    acceptor = std::move(next);
    net::co_spawn(*ioc, accept_loop(), net::detached);
  }

  // Every connection but `keep`.
  void close_connections(const Connection* keep = nullptr) {
    // Copy: shutting a connection never erases synchronously, but be safe.
    const auto all = connections;
    for (Connection* c : all)
      if (c != keep) c->shut();
  }
};

namespace {

net::ip::address loopback_address(const std::string& text) {
  error_code ec;
  const auto address = net::ip::make_address(text, ec);
  if (ec || !address.is_loopback())
    throw ValueError(fmt::format("fake nymea: '{}' is no loopback address", text));
  return address;
}

}  // namespace

FakeNymeaServer::FakeNymeaServer(FakeNymea& model, int port, Tls tls, const std::string& address)
    : impl_(std::make_unique<Impl>(model, loopback_address(address))) {
  if (port < 0 || port > 65535) throw ValueError(fmt::format("fake nymea: invalid port {}", port));
  if (tls == Tls::On) impl_->tls = make_tls_context(impl_->fingerprint);
  impl_->listen(port);
}

FakeNymeaServer::FakeNymeaServer(FakeNymea& model, const IssuedCertificate& certificate, int port,
                                 const std::string& address)
    : impl_(std::make_unique<Impl>(model, loopback_address(address))) {
  if (port < 0 || port > 65535) throw ValueError(fmt::format("fake nymea: invalid port {}", port));
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size())), BIO_free);
  const X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  const KeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert || !key) throw ValueError("fake nymea: the certificate or its key is no PEM text");
  impl_->fingerprint = fingerprint_of(cert.get());
  impl_->tls = server_context(cert.get(), key.get());
  impl_->listen(port);
}

FakeNymeaServer::IssuedCertificate FakeNymeaServer::issue_certificate(const std::string& dns_name) {
  const KeyPtr ca_key = new_key();
  const X509Ptr ca = make_certificate(ca_key.get(), "fake-nymea test CA", "", nullptr, ca_key.get());
  const KeyPtr key = new_key();
  const X509Ptr cert = make_certificate(key.get(), "fake-nymea", "DNS:" + dns_name, ca.get(), ca_key.get());
  return IssuedCertificate{pem_of(ca.get(), nullptr), pem_of(cert.get(), nullptr), pem_of(nullptr, key.get())};
}

bool FakeNymeaServer::tls() const { return impl_->tls != nullptr; }

const std::string& FakeNymeaServer::certificate_sha256() const { return impl_->fingerprint; }

FakeNymeaServer::~FakeNymeaServer() {
  stop();
  impl_->release_port();
}

int FakeNymeaServer::port() const { return impl_->port; }

std::string FakeNymeaServer::url() const {
  return fmt::format("{}://{}", impl_->tls ? "wss" : "ws", endpoint_text(impl_->address, impl_->port));
}

bool FakeNymeaServer::running() const { return impl_->thread.joinable(); }

void FakeNymeaServer::stop() {
  Impl& im = *impl_;
  if (!im.thread.joinable()) return;
  net::post(*im.ioc, [&im] {
    im.stopping = true;
    error_code ignored;
    im.acceptor->close(ignored);
    if (im.reopen_timer) im.reopen_timer->cancel();
    im.close_connections();
  });
  // Every coroutine ends on its aborted operation; run() then runs out of work.
  im.thread.join();
  im.reopen_timer.reset();
  im.acceptor.reset();
  im.ioc.reset();
}

void FakeNymeaServer::start() {
  if (running()) return;
  impl_->listen(impl_->port);
}

void FakeNymeaServer::drop_connections() {
  Impl& im = *impl_;
  if (!im.thread.joinable()) return;
  std::promise<void> done;
  net::post(*im.ioc, [&im, &done] {
    im.close_connections();
    done.set_value();
  });
  done.get_future().wait();
}

void FakeNymeaServer::set_handshake_timeout(double seconds) {
  if (!(seconds > 0.0)) throw ValueError("fake nymea: the handshake time-out must be positive");
  impl_->handshake_timeout_s = seconds;
}

void FakeNymeaServer::set_hello_timeout(double seconds) {
  if (!(seconds > 0.0)) throw ValueError("fake nymea: the Hello time-out must be positive");
  impl_->hello_timeout_s = seconds;
}

std::size_t FakeNymeaServer::connections_accepted() const { return impl_->accepted; }

std::size_t FakeNymeaServer::open_connections() const { return impl_->open; }

FakeNymeaServer::Greeting FakeNymeaServer::last_greeting() const {
  const std::lock_guard<std::mutex> lock(impl_->greeting_mutex);
  return impl_->greeting;
}

}  // namespace tavrik::fakes
