// The fake nymea's websocket front-end: sessions per connection, shutdown
// while requests are pending, restart on the same port.
#include "sim/fake_nymea_server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "tavrik/core/clock.hpp"
#include "tavrik/nymea/ws_nymea_client.hpp"
#include "fakes/ws_test_support.hpp"

namespace tavrik {
namespace {

using fakes::FakeNymea;
using fakes::FakeNymeaServer;
namespace m = nymea_methods;

// Waits (a few ms at a time) until `done` holds; false after ~5 s.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(FakeNymeaServer, EachConnectionHasItsOwnSession) {
  FakeNymea model = testing::make_socket_household();
  model.set_credentials("ems", "pw");
  FakeNymeaServer server(model);
  EXPECT_EQ(server.url(), "ws://127.0.0.1:" + std::to_string(server.port()));

  WsNymeaClient authed("ws://127.0.0.1", server.port(), "ems", "pw");
  authed.handshake();
  WsNymeaClient second("ws://127.0.0.1", server.port(), "ems", "pw");
  second.handshake();  // presents the first one's token: no new log-in
  EXPECT_EQ(model.calls(std::string(m::AUTHENTICATE)).size(), 1u);
  WsNymeaClient no_hello("ws://127.0.0.1", server.port());

  EXPECT_EQ(authed.get_things()["things"].size(), 1u);
  // nymea wants JSONRPC.Hello first: anything else closes the connection
  // without a reply.
  EXPECT_THROW(no_hello.get_things(), NymeaConnectionLost);
  EXPECT_EQ(second.get_things()["things"].size(), 1u);
  EXPECT_EQ(server.connections_accepted(), 3u);
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 2u; }));
}

// A connection that says nothing is closed after the Hello time-out; every
// message the server writes ends with a newline.
TEST(FakeNymeaServer, ClosesSilentConnectionsAndEndsMessagesWithANewline) {
  FakeNymea model = testing::make_socket_household();
  FakeNymeaServer server(model);
  server.set_hello_timeout(0.05);
  WsNymeaClient silent("ws://127.0.0.1", server.port());
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0u; }));
  EXPECT_THROW(silent.get_things(), NymeaConnectionLost);

  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), std::uint16_t(server.port())});
  ws.handshake("127.0.0.1", "/");
  ws.write(net::buffer(std::string(R"({"id": 1, "method": "JSONRPC.Hello"})")));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  const std::string text = boost::beast::buffers_to_string(buffer.cdata());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(parse_json(text)["id"], 1);
}

TEST(FakeNymeaServer, StopEndsPendingRequestsAndRefusesNewOnes) {
  FakeNymea model = testing::make_socket_household();
  FakeNymeaServer server(model);
  model.inject_delay(std::string(m::GET_THINGS), 60.0);

  WsNymeaClient client("ws://127.0.0.1", server.port());
  client.handshake();
  auto pending = std::async(std::launch::async, [&] { return client.get_things(); });
  ASSERT_TRUE(eventually([&] { return model.calls(std::string(m::GET_THINGS)).size() == 1; }));

  server.stop();  // must not wait for the 60 s delay
  EXPECT_FALSE(server.running());
  EXPECT_THROW(pending.get(), NymeaConnectionLost);
  EXPECT_THROW(WsNymeaClient("ws://127.0.0.1", server.port()), NymeaConnectionRefused);
  server.stop();  // idempotent

  const int port = server.port();
  server.start();
  EXPECT_EQ(server.port(), port);
  model.clear_injections();
  WsNymeaClient again("ws://127.0.0.1", server.port());
  again.handshake();
  EXPECT_EQ(again.get_things()["things"].size(), 1u);
}

// A stopped server keeps its port: connects are refused, and nobody else can
// bind it (a free-port request never gets it) until start() listens again.
TEST(FakeNymeaServer, StoppedPortStaysReserved) {
  FakeNymea model = testing::make_socket_household();
  FakeNymeaServer server(model);
  const int port = server.port();
  auto bind_port = [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port));
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    return rc == 0;
  };
  server.stop();  // no connection ever came: nothing else holds the port
  EXPECT_FALSE(bind_port());
  EXPECT_THROW(WsNymeaClient("ws://127.0.0.1", port), NymeaConnectionRefused);
  server.start();
  WsNymeaClient client("ws://127.0.0.1", port);
  client.handshake();
  EXPECT_EQ(client.get_things()["things"].size(), 1u);
}

TEST(FakeNymeaServer, DropConnectionsKeepsListening) {
  FakeNymea model = testing::make_socket_household();
  FakeNymeaServer server(model);
  WsNymeaClient client("ws://127.0.0.1", server.port());
  client.handshake();

  server.drop_connections();
  EXPECT_THROW(client.get_things(), NymeaConnectionLost);

  WsNymeaClient next("ws://127.0.0.1", server.port());
  next.handshake();
  EXPECT_EQ(next.get_things()["things"].size(), 1u);
}

TEST(FakeNymeaServer, NotAcceptingResetsNewConnections) {
  FakeNymea model = testing::make_socket_household();
  FakeNymeaServer server(model);
  model.set_accepting(false);
  // Accepted and reset: retried like a refusal, but told apart from one.
  EXPECT_THROW(WsNymeaClient("ws://127.0.0.1", server.port()), NymeaConnectionReset);
  model.set_accepting(true);
  WsNymeaClient client("ws://127.0.0.1", server.port());
  client.handshake();
  EXPECT_EQ(client.get_things()["things"].size(), 1u);
}

// As nymea's websocket server: a TLS hello on the plain port is no HTTP
// request, so it is held without an answer until the handshake time runs
// out; a connection that completed the upgrade is not bound by that time.
TEST(FakeNymeaServer, HoldsATlsHelloOnThePlainPortUnanswered) {
  namespace net = boost::asio;
  FakeNymea model = testing::make_socket_household();
  FakeNymeaServer server(model);
  server.set_handshake_timeout(0.5);
  WsNymeaClient upgraded("ws://127.0.0.1", server.port());
  upgraded.handshake();

  net::io_context ioc;
  net::ip::tcp::socket hello(ioc);
  hello.connect({net::ip::make_address("127.0.0.1"), std::uint16_t(server.port())});
  // The start of a TLS 1.2 ClientHello record.
  const unsigned char record[] = {0x16, 0x03, 0x01, 0x00, 0x2f, 0x01, 0x00, 0x00, 0x2b, 0x03, 0x03};
  net::write(hello, net::buffer(record));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(hello.available(), 0u) << "nothing is answered";
  EXPECT_EQ(server.open_connections(), 2u) << "nor is it closed yet";
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 1u; }));
  char byte = 0;
  boost::system::error_code ec;
  EXPECT_EQ(hello.read_some(net::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_EQ(upgraded.get_things()["things"].size(), 1u);
}

// During the lock-out after a failed log-in nymea accepts a connection,
// completes the websocket upgrade and then closes it unanswered; once the
// lock-out is over (3 s of the active clock) it serves again.
TEST(FakeNymeaServer, DuringTheLockOutANewConnectionIsUpgradedThenClosed) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  ManualClock clock;
  ScopedClock scoped(clock);
  FakeNymea model = testing::make_socket_household();
  model.set_credentials("ems", "pw");
  FakeNymeaServer server(model);
  fakes::FakeSession session;
  model.handle({{"id", 1}, {"method", "JSONRPC.Hello"}, {"token", "unknown"}}, session);
  ASSERT_TRUE(model.locked_out());
  model.clear_logs();

  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), std::uint16_t(server.port())});
  ws.handshake("127.0.0.1", "/");  // the upgrade goes through
  boost::system::error_code ec;
  ws.write(net::buffer(std::string(R"({"id": 1, "method": "JSONRPC.Hello"})")), ec);
  boost::beast::flat_buffer buffer;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_TRUE(model.calls(std::string(m::HELLO)).empty());

  clock.advance(3.0);
  WsNymeaClient client("ws://127.0.0.1", server.port(), "ems", "pw");
  client.handshake();
  EXPECT_EQ(client.get_things()["things"].size(), 1u);
}

// The error of a websocket upgrade to `address`:`port` whose Host header is
// `host`: none when the server upgrades, end_of_stream when it closes the
// connection without an answer.
boost::system::error_code upgrade_error(const char* address, int port, const std::string& host) {
  namespace net = boost::asio;
  net::io_context ioc;
  boost::beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({net::ip::make_address(address), std::uint16_t(port)});
  boost::system::error_code ec;
  ws.handshake(host, "/", ec);
  return ec;
}

// Besides 127.0.0.1 the server listens on ::1 (no other address). As
// nymea, it closes an upgrade whose Host is an IPv6 literal without brackets
// unanswered, whichever address it listens on; a bracketed literal, a name
// or an IPv4 address is upgraded.
TEST(FakeNymeaServer, ListensOnIpv6LoopbackAndDropsAnUnbracketedIpv6Host) {
  FakeNymea model = testing::make_socket_household();
  for (const char* address : {"0.0.0.0", "192.0.2.1", "::", "localhost", ""})
    EXPECT_THROW(FakeNymeaServer(model, 0, FakeNymeaServer::Tls::Off, address), ValueError)
        << address;
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << testing::NO_IPV6_LOOPBACK;

  FakeNymeaServer v6(model, 0, FakeNymeaServer::Tls::Off, "::1");
  FakeNymeaServer v4(model);
  EXPECT_EQ(v6.url(), "ws://[::1]:" + std::to_string(v6.port()));
  struct Case {
    const FakeNymeaServer& server;
    std::string host;  // the Host header
    bool upgraded;
  } cases[] = {
      {v6, fmt::format("[::1]:{}", v6.port()), true},
      {v6, "[::1]", true},
      {v6, fmt::format("localhost:{}", v6.port()), true},
      {v6, fmt::format("::1:{}", v6.port()), false},
      {v6, "::1", false},
      {v4, fmt::format("127.0.0.1:{}", v4.port()), true},
      {v4, fmt::format("::ffff:127.0.0.1:{}", v4.port()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto ec = upgrade_error(&c.server == &v6 ? "::1" : "127.0.0.1", c.server.port(), c.host);
    if (c.upgraded)
      EXPECT_FALSE(ec) << ec.message();
    else
      EXPECT_EQ(ec, boost::beast::http::error::end_of_stream) << ec.message();  // no answer at all
  }
  EXPECT_TRUE(eventually([&] { return v6.open_connections() + v4.open_connections() == 0u; }));
}

// As nymea, the server closes an upgrade whose Host holds a byte in
// 0x80..0x9F unanswered: a name in UTF-8 in most scripts beyond Latin-1
// ("роутер", "śląsk"). Its ASCII form is upgraded, and so is UTF-8 that
// misses the range ("küche", "été"). The server tells the Host it read.
TEST(FakeNymeaServer, DropsAnUpgradeWhoseHostHoldsAByteOf0x80To0x9F) {
  FakeNymea model = testing::make_socket_household();
  FakeNymeaServer server(model);
  const std::pair<std::string, bool> cases[] = {
      {"\u0440\u043e\u0443\u0442\u0435\u0440.lan", false},  // роутер.lan
      {"\u015bl\u0105sk.lan", false},                          // śląsk.lan
      {"ws\u0080x.lan", false},
      {"xn--e1arfcif.lan", true},
      {"k\u00fcche.local", true},
      {"\u00e9t\u00e9.lan", true},
  };
  for (const auto& [name, upgraded] : cases) {
    const std::string host = fmt::format("{}:{}", name, server.port());
    SCOPED_TRACE(host);
    const auto ec = upgrade_error("127.0.0.1", server.port(), host);
    if (upgraded)
      EXPECT_FALSE(ec) << ec.message();
    else
      EXPECT_EQ(ec, boost::beast::http::error::end_of_stream) << ec.message();
    EXPECT_EQ(server.last_greeting().host, host);
    EXPECT_EQ(server.last_greeting().server_name, "");
  }
}

TEST(FakeNymeaServer, BusyPortIsAnError) {
  FakeNymea model;
  FakeNymeaServer first(model);
  EXPECT_THROW(FakeNymeaServer(model, first.port()), Error);
}

// The control namespace reaches the connections: every call-log entry names
// its connection, and a caller can break them all or have new ones refused
// for a while (the port stays this server's).
TEST(FakeNymeaServer, ControlCallsDropAndRefuseConnections) {
  FakeNymea model = testing::make_socket_household();
  FakeNymeaServer server(model);
  // Plain ws:// only: a bare host would try TLS first, one more connection each.
  WsNymeaClient first("ws://127.0.0.1", server.port());
  first.handshake();
  WsNymeaClient second("ws://127.0.0.1", server.port());
  second.handshake();
  first.get_things();
  second.get_things();
  const json calls = first.call("FakeNymea.GetCallLog", {{"method", m::GET_THINGS}})["calls"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["connection"], 1);
  EXPECT_EQ(calls[1]["connection"], 2);

  EXPECT_THROW(first.call("FakeNymea.RefuseConnections", {{"seconds", -1}}), NymeaRequestError);
  EXPECT_THROW(first.call("FakeNymea.RefuseConnections"), NymeaRequestError);
  first.call("FakeNymea.RefuseConnections", {{"seconds", 0.3}});
  EXPECT_THROW(WsNymeaClient("ws://127.0.0.1", server.port()), NymeaConnectionRefused);
  EXPECT_EQ(second.get_things()["things"].size(), 1u);  // open ones go on
  ASSERT_TRUE(eventually([&] {
    try {
      WsNymeaClient("ws://127.0.0.1", server.port());
      return true;
    } catch (const NymeaConnectionRefused&) {
      return false;
    }
  }));

  second.call("FakeNymea.DropConnections");  // the reply comes first
  EXPECT_THROW(first.get_things(), NymeaConnectionLost);
  EXPECT_THROW(second.get_things(), NymeaConnectionLost);
  WsNymeaClient third("ws://127.0.0.1", server.port());
  third.handshake();
  EXPECT_EQ(third.get_things()["things"].size(), 1u);
  EXPECT_EQ(model.calls(std::string(m::GET_THINGS)).back().connection_id,
            server.connections_accepted());

  // A refusal pending when the server stops ends with it.
  third.call("FakeNymea.RefuseConnections", {{"seconds", 30}});
  server.stop();
  server.start();
  WsNymeaClient fourth("ws://127.0.0.1", server.port());
  fourth.handshake();
}

}  // namespace
}  // namespace tavrik
