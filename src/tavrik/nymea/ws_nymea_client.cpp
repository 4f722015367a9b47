// The websocket front-end of the nymea client. The only translation unit of
// the library that includes Beast.
//
// Every network operation is started asynchronously and the private
// io_context is run until it completes or the call's deadline passes; on a
// deadline the socket is shut, the aborted operation is drained and the
// client stays closed. Deadlines are real (steady) time: they bound waiting
// for the network, which no injected clock can speed up.
#include "tavrik/nymea/ws_nymea_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <string_view>

#include "tavrik/core/log.hpp"

namespace tavrik {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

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

// The result of one asynchronous operation, shared with its handler so a
// handler that outlives the waiting call never touches a dead frame.
struct OpState {
  bool done = false;
  error_code ec;
  tcp::resolver::results_type endpoints;
};

}  // namespace

struct WsNymeaClient::Impl {
  net::io_context ioc{1};
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  bool open = false;
  std::string reason = "not connected";

  // Runs the io_context until `st` is done or `deadline` passes. On a
  // time-out the socket is shut and the aborted operation drained; returns
  // false then.
  bool wait(const std::shared_ptr<OpState>& st, steady::time_point deadline) {
    ioc.restart();
    while (!st->done) {
      if (ioc.run_one_until(deadline) == 0 && (ioc.stopped() || steady::now() >= deadline)) break;
    }
    if (st->done) return true;
    shut_socket();
    ioc.restart();
    ioc.run_for(DRAIN_TIME);
    return false;
  }

  void shut_socket() noexcept {
    error_code ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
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
};

namespace {

auto completion(const std::shared_ptr<OpState>& st) {
  return [st](error_code ec, auto&&...) {
    st->ec = ec;
    st->done = true;
  };
}

}  // namespace

WsNymeaClient::WsNymeaClient(std::string host, int port, std::optional<std::string> user,
                             std::optional<std::string> password, double timeout_s)
    : JsonRpcNymeaClient(user.value_or(""), password.value_or(""),
                         fmt::format("{}:{}", host, port)),
      host_(std::move(host)),
      port_(port),
      timeout_s_(timeout_s),
      impl_(std::make_unique<Impl>()) {
  check_timeout(timeout_s);
  if (port < 1 || port > 65535) throw ValueError(fmt::format("invalid nymea port {}", port));
  if (host_.empty()) throw ValueError("empty nymea host");

  const std::string where = fmt::format("{}:{}", host_, port_);
  const auto deadline = deadline_after(timeout_s_);
  Impl& im = *impl_;

  // Address: a numeric host needs no resolver.
  tcp::resolver::results_type endpoints;
  error_code addr_ec;
  const auto address = net::ip::make_address(host_, addr_ec);
  tcp::resolver resolver(im.ioc);
  if (!addr_ec) {
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, std::uint16_t(port_)),
                                                    host_, std::to_string(port_));
  } else {
    auto st = std::make_shared<OpState>();
    resolver.async_resolve(host_, std::to_string(port_),
                           [st](error_code ec, tcp::resolver::results_type r) {
                             st->ec = ec;
                             st->endpoints = std::move(r);
                             st->done = true;
                           });
    if (!im.wait(st, deadline)) {
      resolver.cancel();
      throw NymeaTimeout(fmt::format("resolving nymea host {} timed out", host_));
    }
    if (st->ec)
      throw NymeaError(
          fmt::format("cannot resolve nymea host {}: {}", host_, st->ec.message()));
    endpoints = std::move(st->endpoints);
  }

  // TCP connection.
  {
    auto st = std::make_shared<OpState>();
    net::async_connect(im.ws.next_layer(), endpoints, completion(st));
    if (!im.wait(st, deadline))
      throw NymeaTimeout(fmt::format("connecting to nymea at {} timed out", where));
    if (st->ec == net::error::connection_refused)
      throw NymeaConnectionRefused(fmt::format("connection to nymea at {} refused", where));
    if (st->ec == net::error::connection_reset || st->ec == net::error::eof) {
      // Accepted and cut at once by the peer (nymea's lock-out after a
      // refused log-in): retried like a refusal.
      im.shut_socket();
      throw NymeaConnectionReset(
          fmt::format("connection to nymea at {} reset while connecting: {}", where, st->ec.message()));
    }
    if (st->ec) {
      im.shut_socket();
      throw NymeaError(fmt::format("cannot connect to nymea at {}: {}", where, st->ec.message()));
    }
  }

  error_code ignored;
  im.ws.next_layer().set_option(tcp::no_delay(true), ignored);
  im.ws.read_message_max(MAX_MESSAGE_SIZE);
  im.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "tavrikd");
  }));

  // Websocket upgrade.
  {
    auto st = std::make_shared<OpState>();
    im.ws.async_handshake(where, "/", completion(st));
    if (!im.wait(st, deadline))
      throw NymeaTimeout(fmt::format("websocket handshake with nymea at {} timed out", where));
    if (st->ec) {
      im.shut_socket();
      const bool cut = st->ec == beast::http::error::end_of_stream ||
                       st->ec == websocket::error::closed || st->ec == net::error::eof ||
                       st->ec == net::error::connection_reset;
      if (!cut && (is_http_error(st->ec) || is_websocket_error(st->ec)))
        throw NymeaProtocolError(fmt::format("nymea at {} refused the websocket upgrade: {}",
                                             where, st->ec.message()));
      if (cut)
        // Accepted, then cut before any answer: nymea's lock-out after a
        // refused log-in resets new connections this way.
        throw NymeaConnectionReset(fmt::format(
            "connection to nymea at {} reset during the websocket upgrade: {}", where,
            st->ec.message()));
      throw NymeaConnectionLost(
          fmt::format("connection to nymea at {} lost during the websocket upgrade: {}", where,
                      st->ec.message()));
    }
  }
  im.ws.text(true);
  im.open = true;
  im.reason.clear();
  log().debug("Connected to nymea at {}", where);
}

WsNymeaClient::~WsNymeaClient() { close(); }

void WsNymeaClient::set_timeout(double timeout_s) {
  check_timeout(timeout_s);
  timeout_s_ = timeout_s;
}

bool WsNymeaClient::is_open() const { return impl_->open; }

const std::string& WsNymeaClient::close_reason() const { return impl_->reason; }

void WsNymeaClient::close() noexcept {
  Impl& im = *impl_;
  if (!im.open) return;
  try {
    auto st = std::make_shared<OpState>();
    im.ws.async_close(websocket::close_code::normal, completion(st));
    im.wait(st, deadline_after(std::min(timeout_s_, CLOSE_TIME_S)));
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

json WsNymeaClient::transact(const json& request, const ReplyFilter& keep) {
  Impl& im = *impl_;
  const auto id_it = request.find("id");
  check(id_it != request.end(), "nymea request without an id");
  const json& id = *id_it;
  const auto method_it = request.find("method");
  const std::string_view method = method_it != request.end() && method_it->is_string()
                                      ? std::string_view(method_it->get_ref<const std::string&>())
                                      : std::string_view("?");

  if (!im.open)
    throw NymeaConnectionLost(fmt::format("{}: connection to nymea at {}:{} is closed ({})",
                                          method, host_, port_, im.reason));

  // Method name and id only: params may hold the password, the request the token.
  if (log().is_enabled_for(logging::DEBUG)) log().debug("nymea request {} id {}", method, id.dump());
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
  {
    std::string text;
    try {
      text = request.dump();
    } catch (const json::type_error&) {
      // A text that is not UTF-8 (say, a password in another encoding). Nothing
      // was sent, the connection stays usable; the text itself stays out of the error.
      throw ValueError(fmt::format("{}: the request holds text that is not valid UTF-8", method));
    }
    auto st = std::make_shared<OpState>();
    im.ws.async_write(net::buffer(text), completion(st));
    if (!im.wait(st, deadline)) throw timed_out("request sent");
    if (st->ec) throw lost(st->ec);
  }

  // Receive until the reply with our id.
  for (;;) {
    im.buffer.clear();
    auto st = std::make_shared<OpState>();
    im.ws.async_read(im.buffer, completion(st));
    if (!im.wait(st, deadline)) throw timed_out("reply");
    if (st->ec) {
      if (st->ec == websocket::error::message_too_big)
        throw protocol(fmt::format("message larger than {} bytes", MAX_MESSAGE_SIZE));
      if (is_websocket_error(st->ec) && st->ec != websocket::error::closed)
        throw protocol(fmt::format("websocket error: {}", st->ec.message()));
      throw lost(st->ec);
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
    const bool notification = message.contains("notification");
    if (!notification && reply_id != message.end() && *reply_id == id) {
      if (log().is_enabled_for(logging::DEBUG)) log().debug("nymea reply id {}", id.dump());
      return message;
    }
    if (log().is_enabled_for(logging::DEBUG)) {
      const auto n = message.find("notification");
      if (notification)
        log().debug("nymea notification {} skipped", n->is_string() ? n->get<std::string>()
                                                                     : n->dump());
      else
        log().debug("nymea message with id {} skipped while waiting for id {}",
                    reply_id != message.end() ? reply_id->dump() : "none", id.dump());
    }
  }
}

}  // namespace tavrik
