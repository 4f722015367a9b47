// The websocket front-end of the nymea client. The only translation unit of
// the library that includes Beast and Asio's TLS.
//
// Name resolution runs on a thread of its own, which the client leaves to
// finish alone at its deadline or a stop request: getaddrinfo cannot be
// cancelled, and a resolver that never answers must not hold the daemon.
// The TCP connect runs asynchronously on a private io_context until it
// completes or the deadline passes. Everything after
// (TLS, the websocket upgrade, requests, replies, the close) runs as blocking
// calls on a socket wrapper, `TimedSocket`, whose reads and writes end with
// "timed out" at the operation's deadline (the kernel's receive and send
// time-outs, re-armed only when the deadline needs it). A request then costs
// one send and, for a reply that arrived whole, one receive system call (the
// socket reads ahead of the websocket layer's small reads), no event loop, no
// timer. After any failure the socket is shut and the client stays closed.
// Deadlines are real (steady) time: they bound waiting for the network, which
// no injected clock can speed up.
//
// Per call the client allocates the reply's values and nothing else: the
// request is written into a kept text (the state-value request's params come
// as text), the read buffers keep their capacity, and log texts are built
// only when the level is on. Measured per Integrations.GetStateValues call by
// bench/nymea_client_cost.sh against a bare Beast round trip.
#include "tavrik/nymea/ws_nymea_client.hpp"

#include "tavrik/core/interrupt.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <idn2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "tavrik/core/log.hpp"

namespace tavrik {

std::size_t scheme_length(std::string_view host) {
  for (std::string_view scheme : {std::string_view("wss://"), std::string_view("ws://")}) {
    if (host.size() >= scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), host.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        }))
      return scheme.size();
  }
  return 0;
}

std::string host_text(std::string_view host) {
  const std::size_t prefix = scheme_length(host);
  const std::string_view name = host.substr(prefix);
  if (name.find(':') == std::string_view::npos || name.front() == '[') return std::string(host);
  return fmt::format("{}[{}]", host.substr(0, prefix), name);
}

std::optional<std::string> ascii_host(std::string_view host) {
  const auto beyond_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  if (std::none_of(host.begin(), host.end(), beyond_ascii)) return std::string(host);
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t dot = std::min(host.find('.', from), host.size());
    const std::string label(host.substr(from, dot - from));
    if (std::none_of(label.begin(), label.end(), beyond_ascii)) {
      out += label;
    } else {
      if (label.find('\0') != std::string::npos) return std::nullopt;
      char* converted = nullptr;
      const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                    reinterpret_cast<std::uint8_t**>(&converted),
                                    IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
      const std::unique_ptr<char, void (*)(void*)> owned(converted, idn2_free);
      if (rc != IDN2_OK || converted == nullptr) return std::nullopt;
      const std::string_view a_label(converted);
      // The mapping may turn a character into a blank or a dot: no label holds those.
      if (a_label.empty() || !std::all_of(a_label.begin(), a_label.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
          }))
        return std::nullopt;
      out += a_label;
    }
    if (dot == host.size()) return out;
    out += '.';
    from = dot + 1;
  }
}

bool reads_as_ipv4(std::string_view text) {
  if (text.find_first_of("0123456789") != std::string_view::npos &&
      text.find_first_not_of("0123456789.") == std::string_view::npos)
    return true;
  in_addr address{};
  return ::inet_aton(std::string(text).c_str(), &address) != 0;
}

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;
// A connected TCP socket, in blocking mode, whose reads and writes give up
// with net::error::timed_out at `deadline`. Satisfies Beast's and Asio's
// synchronous stream requirements (read_some/write_some), so the websocket
// and the TLS layers run over it unchanged.
class TimedSocket {
 public:
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;

  explicit TimedSocket(tcp::socket s) : socket_(std::move(s)) {
    error_code ignored;
    socket_.native_non_blocking(false, ignored);
  }

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  tcp::socket& socket() { return socket_; }
  void set_deadline(steady::time_point deadline) { deadline_ = deadline; }

  // How long a call may still take once the process is interrupted: a reply
  // on its way keeps the connection usable for the neutral writes that
  // follow; a peer that does not answer is given up quickly.
  static constexpr auto INTERRUPT_GRACE = std::chrono::seconds(1);

  // Reads through a read-ahead: the websocket layer asks for a frame header
  // and then the rest in pieces, while a reply has usually arrived whole;
  // one receive takes all the kernel holds (up to AHEAD bytes), and the
  // pieces come from here. A request for AHEAD bytes or more, with nothing
  // read ahead, goes straight to the caller's buffers (TLS asks for that).
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    if (ahead_begin_ == ahead_end_) {
      if (net::buffer_size(buffers) >= AHEAD) return transfer(buffers, ec, true);
      if (!ahead_) ahead_ = std::make_unique<char[]>(AHEAD);
      const std::size_t n = transfer(net::mutable_buffer(ahead_.get(), AHEAD), ec, true);
      if (n == 0) return 0;
      ahead_begin_ = 0;
      ahead_end_ = n;
    }
    const std::size_t n =
        net::buffer_copy(buffers, net::const_buffer(ahead_.get() + ahead_begin_,
                                                    ahead_end_ - ahead_begin_));
    ahead_begin_ += n;
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    return transfer(buffers, ec, false);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Arms the kernel's time-out of one direction so a blocking call returns
  // by the deadline; false when the deadline has passed.
  bool arm(bool receive) {
    const auto left = deadline_ - steady::now();
    if (left <= steady::duration::zero()) return false;
    steady::duration& armed = receive ? receive_armed_ : send_armed_;
    // Re-armed when it would wait past the deadline, or wake far too early.
    if (armed > left || armed < left / 2) {
      const auto us = std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(us / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv,
                   sizeof tv);
      armed = left;
    }
    return true;
  }

  template <class Buffers>
  std::size_t transfer(const Buffers& buffers, error_code& ec, bool receive) {
    ec = {};
    std::array<iovec, 16> iov{};
    std::size_t count = 0;
    std::size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      const auto b = net::buffer(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[count].iov_len = b.size();
      total += b.size();
      ++count;
    }
    if (total == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
      if (interrupt::interrupted()) shorten_to_grace();
      if (!arm(receive)) {
        ec = net::error::timed_out;
        return 0;
      }
      const ssize_t n = receive ? ::recvmsg(socket_.native_handle(), &msg, 0)
                                : ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0 && receive) {
        ec = net::error::eof;
        return 0;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      ec = error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
      return 0;
    }
  }

  // A signal ends a blocking call with EINTR (the socket has a time-out);
  // the loop then goes on with the deadline cut to the grace.
  void shorten_to_grace() {
    const auto grace = steady::now() + INTERRUPT_GRACE;
    if (grace >= deadline_) return;
    deadline_ = grace;
    receive_armed_ = send_armed_ = steady::duration::max();  // re-arm
  }

  static constexpr std::size_t AHEAD = 16384;

  tcp::socket socket_;
  steady::time_point deadline_ = steady::time_point::max();
  steady::duration receive_armed_ = steady::duration::zero();
  steady::duration send_armed_ = steady::duration::zero();
  std::unique_ptr<char[]> ahead_;  // bytes received, not yet handed on: [begin, end)
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
};

// The websocket's closing handshake ends with the TCP shutdown.
void teardown(beast::role_type, TimedSocket& s, error_code& ec) {
  ec = {};
  error_code ignored;
  s.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

using PlainWs = websocket::stream<TimedSocket>;
using TlsWs = websocket::stream<ssl::stream<TimedSocket>>;
using Fingerprint = std::array<unsigned char, 32>;

logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("tavrik.ws_nymea_client");
  return l;
}

// How long an aborted operation may take to wind down, and how long a polite
// websocket close may take at most.
constexpr auto DRAIN_TIME = std::chrono::milliseconds(500);
constexpr double CLOSE_TIME_S = 1.0;

steady::time_point deadline_after(double seconds) {
  return steady::now() +
         std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
}

void check_timeout(double timeout_s) {
  if (!(timeout_s > 0.0) || !std::isfinite(timeout_s))
    throw ValueError(fmt::format("nymea time-out must be a positive number of seconds, got {}",
                                 timeout_s));
}

bool is_websocket_error(const error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category();
}

bool is_http_error(const error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category();
}

// Accepted, then cut before any answer (nymea's lock-out resets new
// connections this way).
bool is_cut(const error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset ||
         ec == beast::http::error::end_of_stream || ec == websocket::error::closed ||
         ec == ssl::error::stream_truncated;
}

enum class Scheme { Auto, Plain, Tls };

// Splits "wss://host" / "ws://host" / "host"; a trailing '/' is dropped.
std::pair<Scheme, std::string> split_scheme(std::string host) {
  const std::size_t prefix = scheme_length(host);
  const Scheme scheme = prefix == 0 ? Scheme::Auto : prefix == 6 ? Scheme::Tls : Scheme::Plain;
  host.erase(0, prefix);
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.find('/') != std::string::npos)
    throw ValueError(fmt::format("nymea host '{}' holds a path", host));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);  // [::1]
  return {scheme, host};
}

// A loopback address, IPv4-mapped ones included (::ffff:127.0.0.1 is
// 127.0.0.1 reached over an IPv6 socket; Asio counts only ::1 among IPv6).
bool is_loopback(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

// "AB:CD:..." (colons optional, any case) -> 32 bytes; ValueError otherwise.
Fingerprint parse_fingerprint(const std::string& text) {
  Fingerprint out{};
  std::size_t n = 0;
  int half = -1;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : (std::isxdigit(static_cast<unsigned char>(c))
                             ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                             : -1);
    if (v < 0 || n >= out.size())
      throw ValueError(fmt::format("pinned certificate fingerprint '{}' is not 64 hex digits", text));
    if (half < 0) {
      half = v;
    } else {
      out[n++] = static_cast<unsigned char>(half * 16 + v);
      half = -1;
    }
  }
  if (n != out.size() || half >= 0)
    throw ValueError(fmt::format("pinned certificate fingerprint '{}' is not 64 hex digits", text));
  return out;
}

std::optional<Fingerprint> fingerprint_of(X509* cert) {
  Fingerprint fp{};
  unsigned int len = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), fp.data(), &len) != 1 || len != fp.size())
    return std::nullopt;
  return fp;
}

// What the certificate check decided, for the log and the error text.
struct TlsVerdict {
  bool certificate_seen = false;  // the server presented one: it speaks TLS
  bool pinned = false;            // accepted by a pinned fingerprint
  bool loopback = false;          // accepted because the link is loopback
  std::string failure;            // why it was refused (for the error text)
};

// One TLS context for the process: loading the system's CAs takes tens of
// milliseconds, too much for every reconnect. It holds no per-connection
// state (the certificate check is set on each connection).
ssl::context& client_tls_context() {
  static ssl::context context = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ignored;  // no CA store: only pinned or loopback certificates pass
    c.set_default_verify_paths(ignored);
    return c;
  }();
  return context;
}

}  // namespace

struct WsNymeaClient::Impl {
  net::io_context ioc{1};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  beast::flat_buffer buffer;
  std::string out;  // the request text (keeps its capacity)
  bool open = false;
  std::string reason = "not connected";
  std::shared_ptr<TlsVerdict> verdict = std::make_shared<TlsVerdict>();

  // The operation in flight (the connect). Completions of an aborted
  // operation arrive with an older generation and are ignored.
  struct Op {
    std::uint64_t generation = 0;
    bool done = false;
    error_code ec;
  } op;

  auto completion() {
    const std::uint64_t gen = ++op.generation;
    op.done = false;
    op.ec = {};
    return [this, gen](error_code ec, auto&&...) {
      if (gen != op.generation) return;
      op.ec = ec;
      op.done = true;
    };
  }

  // Set while connecting; moved into the websocket stream once connected.
  std::optional<tcp::socket> connecting;

  template <class F>
  decltype(auto) with_ws(F&& f) {
    if (secure) return f(*secure);
    return f(*plain);
  }

  TimedSocket& timed() { return secure ? secure->next_layer().next_layer() : plain->next_layer(); }
  tcp::socket& socket() { return connecting ? *connecting : timed().socket(); }
  void set_deadline(steady::time_point deadline) { timed().set_deadline(deadline); }

  // Runs the io_context until the current asynchronous operation (the
  // connect) is done or `deadline` passes. On a time-out the socket is shut
  // and the aborted operation drained; returns false then.
  bool wait(steady::time_point deadline) {
    if (ioc.stopped()) ioc.restart();
    while (!op.done) {
      // Short slices, so an interrupt ends the wait at once.
      const auto slice = std::min(deadline, steady::now() + std::chrono::milliseconds(100));
      if (interrupt::interrupted()) break;
      if (ioc.run_one_until(slice) == 0 && (ioc.stopped() || steady::now() >= deadline)) break;
    }
    if (op.done) return true;
    ++op.generation;  // whatever completes later is not ours
    shut_socket();
    ioc.restart();
    ioc.run_for(DRAIN_TIME);
    return false;
  }

  void shut_socket() noexcept {
    if (!connecting && !plain && !secure) return;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // Marks the client closed for good and drops the socket.
  void fail(std::string why) noexcept {
    if (open) {
      open = false;
      reason = std::move(why);
      try {
        log().debug("nymea connection closed: {}", reason);
      } catch (...) {
      }
    }
    shut_socket();
  }

  // Where and how to connect, kept for reopen().
  std::string name;       // the host's ASCII form
  std::string tls_name;   // `name` without a final dot: the TLS server name and the certificate's
  std::string where;      // "host:port", "[::1]:port", the host as given: for messages
  std::string authority;  // `where` with the host's ASCII form: the upgrade's Host
  tcp::resolver::results_type endpoints;
  std::vector<Fingerprint> pins;
  bool trust_loopback = true;
  bool tls_in_use = false;  // the scheme of the last connection made
  // Set by a TLS attempt that failed without a TLS server answering the
  // hello (closed, held unanswered, or not TLS that came back): a plain
  // server, where a bare loopback host may fall back.
  bool no_tls = false;

  // Looks `host` up (by `lookup` when set, else by the system's resolver)
  // into `endpoints` by `deadline`; returns the resolver's error. Throws
  // NymeaTimeout naming `given` (the host as given) when the deadline
  // passes, KeyboardInterrupt at a stop request.
  error_code resolve(const std::string& host, const std::string& given, int port,
                     const Options& options, steady::time_point deadline);
  // One attempt to connect over TLS or plain by `deadline`; throws the
  // NymeaError kinds. The TLS handshake ends `tls_allowed_s` after it
  // starts at the latest.
  void connect(bool tls, steady::time_point deadline, double tls_allowed_s);
  // The info line saying which scheme answered.
  void log_connected() const;
};

namespace {

// A TLS handshake error that says the peer is no TLS server: it answered
// with something that is not a TLS record.
bool is_not_tls(const error_code& ec) {
  return ec.category() == net::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_WRONG_VERSION_NUMBER;
}

std::string fingerprint_text(const Fingerprint& fp) {
  std::string out;
  for (std::size_t i = 0; i < fp.size(); ++i)
    fmt::format_to(std::back_inserter(out), "{}{:02X}", i ? ":" : "", fp[i]);
  return out;
}

}  // namespace

namespace {

// A lookup in flight, shared by the client and the lookup's thread: the
// thread fills it in when the resolver answers, whether or not anybody still
// waits for it.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  error_code ec;
  tcp::resolver::results_type endpoints;
};

// Starts `job` on a detached thread that takes no signal: SIGINT and SIGTERM
// stay with the daemon's own thread.
void start_detached(std::function<void()> job) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(std::move(job)).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

error_code WsNymeaClient::Impl::resolve(const std::string& host, const std::string& given, int port,
                                        const Options& options, steady::time_point deadline) {
  auto pending = std::make_shared<PendingLookup>();
  try {
    start_detached([pending, host, port, lookup = options.lookup] {
      error_code ec;
      tcp::resolver::results_type endpoints;
      try {
        if (lookup) {
          const std::optional<std::string> address = lookup(host);
          if (!address) {
            ec = net::error::host_not_found;
          } else if (const auto ip = net::ip::make_address(*address, ec); !ec) {
            endpoints = tcp::resolver::results_type::create(tcp::endpoint(ip, std::uint16_t(port)), host,
                                                            std::to_string(port));
          }
        } else {
          // The blocking lookup of Asio's resolver: getaddrinfo, on this thread.
          net::io_context context(1);
          tcp::resolver resolver(context);
          endpoints = resolver.resolve(host, std::to_string(port), ec);
        }
      } catch (const boost::system::system_error& e) {
        ec = e.code();
      } catch (const std::system_error& e) {
        ec = e.code();
      } catch (...) {
        ec = net::error::no_recovery;
      }
      const std::lock_guard<std::mutex> lock(pending->mutex);
      pending->ec = ec;
      pending->endpoints = std::move(endpoints);
      pending->done = true;
      pending->answered.notify_all();
    });
  } catch (const std::system_error& e) {  // no thread to be had
    return e.code();
  }

  std::unique_lock<std::mutex> lock(pending->mutex);
  while (!pending->done && !interrupt::interrupted() && steady::now() < deadline)
    // Short slices, so a stop request ends the wait at once.
    pending->answered.wait_until(lock, std::min(deadline, steady::now() + std::chrono::milliseconds(100)));
  if (!pending->done) {
    // The thread finishes alone; what it finds is dropped.
    lock.unlock();
    interrupt::check_interrupt();
    throw NymeaTimeout(fmt::format("resolving nymea host {} timed out", given));
  }
  if (!pending->ec) endpoints = std::move(pending->endpoints);
  return pending->ec;
}

void WsNymeaClient::Impl::connect(bool tls, steady::time_point deadline, double tls_allowed_s) {
  shut_socket();
  plain.reset();
  secure.reset();
  no_tls = false;
  verdict = std::make_shared<TlsVerdict>();
  connecting.emplace(ioc);

  // TCP connection.
  net::async_connect(*connecting, endpoints, completion());
  if (!wait(deadline)) {
    interrupt::check_interrupt();
    throw NymeaTimeout(fmt::format("connecting to nymea at {} timed out", where));
  }
  if (op.ec == net::error::connection_refused)
    throw NymeaConnectionRefused(fmt::format("connection to nymea at {} refused", where));
  if (op.ec == net::error::connection_reset || op.ec == net::error::eof) {
    shut_socket();
    throw NymeaConnectionReset(
        fmt::format("connection to nymea at {} reset while connecting: {}", where, op.ec.message()));
  }
  if (op.ec) {
    shut_socket();
    throw NymeaError(fmt::format("cannot connect to nymea at {}: {}", where, op.ec.message()));
  }
  error_code ignored;
  connecting->set_option(tcp::no_delay(true), ignored);
  const auto remote = connecting->remote_endpoint(ignored);
  const bool loopback = !ignored && is_loopback(remote.address());
  // From here on, blocking calls that end at the deadline.
  if (tls)
    secure = std::make_unique<TlsWs>(std::move(*connecting), client_tls_context());
  else
    plain = std::make_unique<PlainWs>(std::move(*connecting));
  connecting.reset();

  // TLS session.
  if (tls) {
    auto& stream = secure->next_layer();
    error_code host_ec;
    net::ip::make_address(tls_name, host_ec);
    if (host_ec)  // a name, not an address: tell the server which one (SNI)
      SSL_set_tlsext_host_name(stream.native_handle(), tls_name.c_str());
    stream.set_verify_mode(ssl::verify_peer);
    // A pin the user gave is checked on loopback too.
    const bool trusted = loopback && trust_loopback && pins.empty();
    std::shared_ptr<TlsVerdict> v = verdict;
    stream.set_verify_callback(
        [trusted, pins = pins, v, check = ssl::host_name_verification(tls_name)](
            bool preverified, ssl::verify_context& ctx) mutable {
          v->certificate_seen = true;
          if (trusted) {
            v->loopback = true;
            return true;
          }
          X509_STORE_CTX* store = ctx.native_handle();
          if (preverified && check(preverified, ctx)) return true;
          // Not vouched for by the system's CAs or not for this host name:
          // only a pinned fingerprint of the server's own certificate helps.
          const auto fp = fingerprint_of(X509_STORE_CTX_get0_cert(store));
          if (fp) {
            for (const auto& pin : pins)
              if (pin == *fp) {
                v->pinned = true;
                return true;
              }
          }
          if (!pins.empty() && fp) {
            v->failure = fmt::format("fingerprint mismatch: its SHA-256 fingerprint {} is not "
                                     "the pinned one",
                                     fingerprint_text(*fp));
          } else {
            const int err = X509_STORE_CTX_get_error(store);
            v->failure = fmt::format("not trusted ({}); pin its SHA-256 fingerprint to accept it",
                                     err != X509_V_OK ? X509_verify_cert_error_string(err)
                                                      : "not issued for this host");
          }
          return false;
        });
    const auto tls_start = steady::now();
    const auto tls_deadline = std::min(deadline, deadline_after(tls_allowed_s));
    set_deadline(tls_deadline);
    error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) {
      shut_socket();
      interrupt::check_interrupt();
      if (!verdict->failure.empty())
        throw NymeaTlsError(
            fmt::format("certificate of nymea at {} not accepted: {}", where, verdict->failure));
      const bool timed_out = ec == net::error::timed_out;
      no_tls = !verdict->certificate_seen && (timed_out || is_cut(ec) || is_not_tls(ec));
      std::string why;
      if (timed_out)
        why = fmt::format("no answer to the TLS hello within {:.1f} s",
                          std::chrono::duration<double>(tls_deadline - tls_start).count());
      else if (is_cut(ec))
        why = "the server closed the connection without answering the TLS hello";
      else
        why = ec.message();
      throw NymeaTlsError(fmt::format("TLS handshake with nymea at {} failed: {}{}", where, why,
                                      no_tls ? " (is it a plain ws:// server?)" : ""));
    }
  }
  set_deadline(deadline);

  error_code ec;
  with_ws([&](auto& ws) {
    ws.read_message_max(MAX_MESSAGE_SIZE);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "tavrikd");
    }));
    ws.handshake(authority, "/", ec);
  });
  if (ec == net::error::timed_out) {
    shut_socket();
    throw NymeaTimeout(fmt::format("websocket handshake with nymea at {} timed out", where));
  }
  if (ec) {
    shut_socket();
    const bool cut = is_cut(ec);
    if (!cut && (is_http_error(ec) || is_websocket_error(ec)))
      throw NymeaProtocolError(
          fmt::format("nymea at {} refused the websocket upgrade: {}", where, ec.message()));
    if (cut)
      // Accepted, then cut before any answer: a server that resets new
      // connections for a while; retried like a refusal.
      throw NymeaConnectionReset(fmt::format(
          "connection to nymea at {} reset during the websocket upgrade: {}", where, ec.message()));
    throw NymeaConnectionLost(fmt::format(
        "connection to nymea at {} lost during the websocket upgrade: {}", where, ec.message()));
  }
  with_ws([](auto& ws) { ws.text(true); });
  tls_in_use = tls;
}

void WsNymeaClient::Impl::log_connected() const {
  if (secure)
    log().info("Connected to nymea at wss://{}{}", where,
               verdict->pinned     ? " (pinned certificate)"
               : verdict->loopback ? " (loopback)"
                                   : "");
  else
    log().info("Connected to nymea at ws://{} (no TLS)", where);
}

WsNymeaClient::WsNymeaClient(std::string host, int port, std::optional<std::string> user,
                             std::optional<std::string> password, double timeout_s)
    : WsNymeaClient(std::move(host), port,
                    Options{std::move(user), std::move(password), timeout_s, {}, true}) {}

WsNymeaClient::WsNymeaClient(std::string host, int port, Options options)
    : JsonRpcNymeaClient(options.user.value_or(""), options.password.value_or(""),
                         fmt::format("{}:{}", host, port)),
      port_(port),
      timeout_s_(options.timeout_s),
      impl_(std::make_unique<Impl>()) {
  check_timeout(timeout_s_);
  check_timeout(options.tls_probe_s);
  if (port < 1 || port > 65535) throw ValueError(fmt::format("invalid nymea port {}", port));
  auto [scheme, bare] = split_scheme(std::move(host));
  host_ = std::move(bare);
  if (host_.empty()) throw ValueError("empty nymea host");
  std::optional<std::string> ascii = ascii_host(host_);
  if (!ascii)
    throw ValueError("nymea host: a label in letters beyond ASCII has no international (IDNA) form");
  // A name in the ASCII form, no final dot: what a server name and a
  // certificate hold.
  std::string tls_name = *ascii;
  if (tls_name.size() > 1 && tls_name.back() == '.') tls_name.pop_back();
  // Digits typed in full width map to ASCII ones: an address written so is
  // nothing the resolver should be asked for, as it reads it its own way.
  if (*ascii != host_ && reads_as_ipv4(tls_name))
    throw ValueError("nymea host: an address is written in ASCII digits (192.168.1.10), not as a name");
  Impl& im = *impl_;
  for (const auto& p : options.pinned_sha256) im.pins.push_back(parse_fingerprint(p));
  im.name = *ascii;
  im.tls_name = std::move(tls_name);
  im.trust_loopback = options.trust_loopback;
  const auto deadline = deadline_after(timeout_s_);

  // Address: a numeric host needs no resolver.
  error_code addr_ec;
  const auto address = net::ip::make_address(host_, addr_ec);
  // An IPv6 literal goes in brackets wherever a port follows it: nymea
  // drops an upgrade whose Host reads "::1:4444" without an answer.
  im.where = fmt::format("{}:{}", host_text(host_), port_);
  im.authority = fmt::format("{}:{}", host_text(im.name), port_);
  if (!addr_ec) {
    im.endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(address, std::uint16_t(port_)), host_, std::to_string(port_));
  } else {
    // As written first: a hosts file or mDNS may hold a name in its own
    // letters; DNS holds only the ASCII form.
    error_code ec = im.resolve(host_, host_, port_, options, deadline);
    if (ec && im.name != host_) ec = im.resolve(im.name, host_, port_, options, deadline);
    if (ec) throw NymeaError(fmt::format("cannot resolve nymea host {}: {}", host_, ec.message()));
  }

  if (scheme != Scheme::Auto) {
    im.connect(scheme == Scheme::Tls, deadline, timeout_s_);
  } else {
    // TLS first; plain only on loopback, where nothing on the path could
    // have made TLS fail to strip it, and only when no pin says the server
    // speaks TLS. nymea's plain port holds a TLS hello unanswered for about
    // 10 s, so on loopback the TLS attempt gets a short handshake time.
    bool loopback = false;
    for (const auto& ep : im.endpoints)
      loopback = loopback || is_loopback(ep.endpoint().address());
    const bool may_fall_back = loopback && options.trust_loopback && im.pins.empty();
    try {
      im.connect(true, deadline, may_fall_back ? options.tls_probe_s : timeout_s_);
    } catch (const NymeaTlsError& e) {
      if (!may_fall_back || !im.no_tls) throw;
      if (log().is_enabled_for(logging::DEBUG))
        log().debug("nymea at {} does not speak TLS ({}); trying plain ws on loopback", im.where,
                    e.what());
      im.connect(false, deadline, timeout_s_);
    }
  }
  im.open = true;
  im.reason.clear();
  im.log_connected();
}

void WsNymeaClient::reopen() {
  Impl& im = *impl_;
  im.fail("replaced by a new connection");
  im.connect(im.tls_in_use, deadline_after(timeout_s_), timeout_s_);
  im.open = true;
  im.reason.clear();
  im.log_connected();
}

WsNymeaClient::~WsNymeaClient() { close(); }

void WsNymeaClient::set_timeout(double timeout_s) {
  check_timeout(timeout_s);
  timeout_s_ = timeout_s;
}

bool WsNymeaClient::tls() const { return impl_->secure != nullptr; }

bool WsNymeaClient::is_open() const { return impl_->open; }

const std::string& WsNymeaClient::close_reason() const { return impl_->reason; }

void WsNymeaClient::close() noexcept {
  Impl& im = *impl_;
  if (!im.open) return;
  try {
    im.set_deadline(deadline_after(std::min(timeout_s_, CLOSE_TIME_S)));
    error_code ignored;
    im.with_ws([&](auto& ws) { ws.close(websocket::close_code::normal, ignored); });
  } catch (...) {
  }
  im.fail("closed by the client");
}

void WsNymeaClient::close_connection(const std::string& why) noexcept {
  try {
    impl_->fail(why);
  } catch (...) {
  }
}

namespace {

// Appends `v` as compact JSON text; a text that is not UTF-8 (say, a password
// in another encoding) throws ValueError naming `method` only.
void append_json(std::string& out, const json& v, std::string_view method) {
  try {
    nlohmann::detail::serializer<json> writer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ');
    writer.dump(v, false, false, 0);
  } catch (const json::type_error&) {
    throw ValueError(fmt::format("{}: the request holds text that is not valid UTF-8", method));
  }
}

}  // namespace

json WsNymeaClient::transact(const json& request, const ReplyFilter& keep) {
  const auto id_it = request.find("id");
  check(id_it != request.end() && id_it->is_number_integer(), "nymea request without an id");
  const auto method_it = request.find("method");
  const std::string_view method = method_it != request.end() && method_it->is_string()
                                      ? std::string_view(method_it->get_ref<const std::string&>())
                                      : std::string_view("?");
  check_open(method);
  impl_->out.clear();
  append_json(impl_->out, request, method);
  return exchange(id_it->get<std::int64_t>(), method, keep);
}

void WsNymeaClient::begin_request(std::int64_t id, std::string_view method) {
  // Written straight into the kept text, keys in the order nlohmann writes
  // them: no request object is built.
  std::string& out = impl_->out;
  out.clear();
  out += R"({"id":)";
  fmt::format_to(std::back_inserter(out), "{}", id);
  out += R"(,"method":)";
  const bool plain_name = std::all_of(method.begin(), method.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (plain_name) {
    out += '"';
    out.append(method);
    out += '"';
  } else {
    append_json(out, json(method), method);
  }
  out += R"(,"params":)";
}

void WsNymeaClient::end_request(std::string_view method, const std::string* token) {
  std::string& out = impl_->out;
  if (token != nullptr) {
    out += R"(,"token":)";
    append_json(out, json(*token), method);
  }
  out += '}';
}

json WsNymeaClient::transact(std::int64_t id, std::string_view method, json& params,
                             const std::string* token, const ReplyFilter& keep) {
  check_open(method);
  begin_request(id, method);
  append_json(impl_->out, params, method);
  end_request(method, token);
  return exchange(id, method, keep);
}

json WsNymeaClient::transact_text(std::int64_t id, std::string_view method,
                                  std::string_view params_text, const std::string* token,
                                  const ReplyFilter& keep) {
  check_open(method);
  begin_request(id, method);
  impl_->out.append(params_text);
  end_request(method, token);
  return exchange(id, method, keep);
}

void WsNymeaClient::check_open(std::string_view method) const {
  if (!impl_->open)
    throw NymeaConnectionLost(fmt::format("{}: connection to nymea at {}:{} is closed ({})",
                                          method, host_, port_, impl_->reason));
}

json WsNymeaClient::exchange(std::int64_t id, std::string_view method, const ReplyFilter& keep) {
  // An interrupt during the call raises KeyboardInterrupt once the call has
  // ended (its reply read, or given up after the grace).
  try {
    json reply = exchange_once(id, method, keep);
    interrupt::check_interrupt();
    return reply;
  } catch (const NymeaError&) {
    interrupt::check_interrupt();
    throw;
  }
}

json WsNymeaClient::exchange_once(std::int64_t id, std::string_view method,
                                  const ReplyFilter& keep) {
  Impl& im = *impl_;
  const bool debug = log().is_enabled_for(logging::DEBUG);
  // Method name and id only: params may hold the password, the request the token.
  if (debug) log().debug("nymea request {} id {}", method, id);
  const auto deadline = deadline_after(timeout_s_);

  auto lost = [&](const error_code& ec) -> NymeaConnectionLost {
    const std::string why = ec == websocket::error::closed
                                ? std::string("nymea closed the connection")
                                : fmt::format("connection lost: {}", ec.message());
    im.fail(why);
    return NymeaConnectionLost(fmt::format("{}: {} ({}:{})", method, why, host_, port_));
  };
  auto timed_out = [&](std::string_view doing) -> NymeaTimeout {
    const std::string why = fmt::format("no {} within {} s", doing, timeout_s_);
    im.fail("time-out: " + why);
    return NymeaTimeout(fmt::format("{}: {} ({}:{})", method, why, host_, port_));
  };
  auto protocol = [&](const std::string& why) -> NymeaProtocolError {
    im.fail("protocol error: " + why);
    return NymeaProtocolError(fmt::format("{}: {} ({}:{})", method, why, host_, port_));
  };

  // Send.
  im.set_deadline(deadline);
  error_code ec;
  im.with_ws([&](auto& ws) { ws.write(net::buffer(im.out), ec); });
  if (ec == net::error::timed_out) throw timed_out("request sent");
  if (ec) throw lost(ec);

  // Receive until the reply with our id.
  for (;;) {
    im.buffer.clear();
    im.with_ws([&](auto& ws) { ws.read(im.buffer, ec); });
    if (ec) {
      if (ec == net::error::timed_out) throw timed_out("reply");
      if (ec == websocket::error::message_too_big)
        throw protocol(fmt::format("message larger than {} bytes", MAX_MESSAGE_SIZE));
      if (is_websocket_error(ec) && ec != websocket::error::closed)
        throw protocol(fmt::format("websocket error: {}", ec.message()));
      throw lost(ec);
    }
    const auto data = im.buffer.cdata();
    json message;
    try {
      message = keep.parse(std::string_view(static_cast<const char*>(data.data()), data.size()));
    } catch (const NymeaProtocolError& e) {
      // The parser quotes nothing of the message (it may hold a token).
      throw protocol(fmt::format("malformed nymea message ({} bytes): {}", data.size(), e.what()));
    }
    if (!message.is_object())
      throw protocol(fmt::format("message is a JSON {}, not an object", json_type_name(message)));
    const auto reply_id = message.find("id");
    // nymea numbers its notifications with ids of their own, which may equal ours.
    const auto note = message.find("notification");
    const bool notification = note != message.end();
    if (!notification && reply_id != message.end() && *reply_id == json(id)) {
      if (debug) log().debug("nymea reply id {}", id);
      return message;
    }
    if (debug) {
      if (notification)
        log().debug("nymea notification {} skipped",
                    note->is_string() ? note->get<std::string>() : note->dump());
      else
        log().debug("nymea message with id {} skipped while waiting for id {}",
                    reply_id != message.end() ? reply_id->dump() : "none", id);
    }
  }
}

}  // namespace tavrik
