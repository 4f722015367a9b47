// Fake HTTP services for the optimizer client's tests and benchmark: a small
// HTTP/1.1 server on plain sockets, listening on 127.0.0.1 only (port 0, so
// the system picks a free one) in a thread of the test process, and two
// services on it:
//
//   FakeOptimizerService   the cloud optimizer: optimisation, expected-peak PV
//                          forecast, standard load profile, floor heating
//   FakePvForecastService  the public PV forecast service ("estimate/...")
//
//   FakeOptimizerService opti;
//   TavOpt client(opti.base_url(), "user", "secret", 900, &ems, false, "", options);
//   opti.server.inject("api/forecast", FakeHttpServer::status(503));   // next call fails
//   EXPECT_EQ(opti.server.count("api/hems-pv"), 1u);
//
// Every request is recorded (method, target, headers with lower-case names,
// body) before it is answered, so a request that is made to hang counts too.
// Injected replies take the place of the service's answer for the next
// `count` requests whose target (without the leading "/") starts with the
// given prefix: an error status, a hang (no answer until the time is up, the
// client gives up or the server stops), garbage (200 with a body that is no JSON), an oversize
// answer, or a closed connection. One connection per request ("Connection:
// close"); requests are served one after another.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/json.hpp"

namespace tavrik::fakes {

struct HttpCall {
  std::string method;
  std::string target;  // without the leading "/"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // The header's value, or "" when absent.
  std::string header(const std::string& lower_name) const;
};

struct HttpReply {
  enum class Kind { Answer, Hang, Close };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool announce_length = true;  // send Content-Length (else end of body at close)
  double hang_s = 0.0;
};

class FakeHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpCall&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string base_url() const;

  std::vector<HttpCall> calls() const;
  // Requests whose target starts with `prefix` (all when empty).
  std::size_t count(std::string_view prefix = {}) const;
  void clear_calls();

  // The next `count` requests under `prefix` (any when empty) get `reply`
  // (count -1: every one from now on).
  void inject(std::string prefix, HttpReply reply, int count = 1);
  void clear_faults();

  static HttpReply json_reply(const ordered_json& body, int status = 200);
  static HttpReply status(int code, std::string body = "{\"detail\": \"failed\"}");
  static HttpReply hang(double seconds);
  static HttpReply garbage();
  static HttpReply oversize(std::size_t bytes, bool announce_length = true);
  static HttpReply close();

  // Stops serving (idempotent); a hanging reply ends at once.
  void stop();

 private:
  struct Fault {
    std::string prefix;
    HttpReply reply;
    int remaining;
  };

  void serve();
  void handle(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<HttpCall> calls_;
  std::vector<Fault> faults_;
  std::thread thread_;
};

// The cloud optimizer service. Its answers follow the request:
//   optimisation      "chargepoint" and "heatpump" plans over the request's
//                     chargepoint timestamps: `cp_power_kw` per slot (or
//                     `cp_schedule` when set), SG-Ready level 2
//   expected peak     one value per slot from "start" to "end" ("freq"
//                     steps), `peak_value_per_kwp` each (or `peak_values`)
//   load profile      `demand_kw` for each of the body's timestamps, keyed
//                     by the timestamp
//   floor heating     24 values of 1.0
// Handlers read only the fields below, which tests set before a request.
class FakeOptimizerService {
 public:
  FakeOptimizerService();
  ~FakeOptimizerService() { server.stop(); }
  std::string base_url() const { return server.base_url(); }

  double cp_power_kw = 3.68;
  std::vector<double> cp_schedule;  // when not empty: the plan's values as they are
  double peak_value_per_kwp = 0.1;
  std::vector<double> peak_values;  // when not empty: the answer's values
  double demand_kw = 0.5;

  FakeHttpServer server;

 private:
  HttpReply answer(const HttpCall& call);
  mutable std::mutex mutex_;
};

// The public PV forecast service: GET estimate/<lat>/<lon>/<tilt>/<az>/<kWp>
// answers samples every `step_s` from `first` to `last` (wall-clock times
// written "%Y-%m-%d %H:%M:%S"), `kWp` x 1000 x a daylight curve (0 outside
// 06:00 to 20:00, highest at 13:00), as integers.
class FakePvForecastService {
 public:
  FakePvForecastService();
  ~FakePvForecastService() { server.stop(); }
  std::string base_url() const { return server.base_url(); }

  // The samples' range; set before a request.
  void set_range(const DateTime& first, const DateTime& last, int step_s = 900);
  // The answer the service would give for `kwp` (also for tests' own use).
  ordered_json forecast(double kwp) const;

  FakeHttpServer server;

 private:
  HttpReply answer(const HttpCall& call);
  mutable std::mutex mutex_;
  DateTime first_;
  DateTime last_;
  int step_s_ = 900;
};

}  // namespace tavrik::fakes
