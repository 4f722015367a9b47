/*
 * A loopback HTTP server for tests and two scripted services built on it, one for the cloud
 * optimizer and one for a public PV forecast. A background thread accepts one connection at a
 * time, parses the request, records it, and answers from an injected fault or else from the
 * handler. Tests read the recorded calls and inject faults through mutex-guarded members while the
 * thread runs. stop(), or the destructor, wakes the thread through a pipe and joins it before the
 * sockets close.
 */
#include "fakes/fake_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "tavrik/core/text.hpp"
#include "tavrik/optimizer/answer_json.hpp"

namespace tavrik::fakes {

namespace {

// Caps the request head; a head that has not ended by then makes the connection drop unanswered.
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
// Caps the body that is read and the Content-Length that is honoured.
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024 * 1024;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trailing '\r' is stripped as well, so a header value cut at "\r\n" loses its carriage return.
std::string trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Reads into `buf` until `done(buf)` or the peer stops; false on error,
// time-out (5 s of silence) or end of stream before done.
template <class Done>
bool read_until(int fd, std::string& buf, std::size_t cap, Done done) {
  // A failed or silent read returns false; callers then return without recording the call.
  char chunk[16384];
  while (!done(buf)) {
    if (buf.size() > cap) return false;
    pollfd p{fd, POLLIN, 0};
    // The wait is 5000 ms per read, so a stalled peer costs at most 5 s for each chunk.
    if (::poll(&p, 1, 5000) <= 0) return false;
    // Zero from recv means the peer closed before done(buf) held, which also counts as failure.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

void send_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE; on any error the
    // rest of the data is dropped.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Unlisted codes are still sent with their number, only with this generic phrase.
    default: return "Status";
  }
}

}  // namespace

// Headers are stored under lowercased names, so the name passed here must be lowercase too; a
// missing header gives an empty string.
std::string HttpCall::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// --- server -----------------------------------------------------------------------

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake HTTP server: no socket");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake HTTP server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake HTTP server: no pipe");
  }
  // The thread starts last, after the socket and the wake pipe exist, because serve() polls both.
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Joining first means the thread no longer polls the descriptors that are closed next.
  stop();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

void FakeHttpServer::stop() {
  // exchange makes repeated stop() calls write the wake byte only once.
  if (!stopping_.exchange(true)) {
    const char byte = 'x';
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
}

std::vector<HttpCall> FakeHttpServer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeHttpServer::count(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const HttpCall& c) {
    // Targets are stored without their leading slash, so prefixes are written as "api/...".
    return std::string_view(c.target).substr(0, prefix.size()) == prefix;
  }));
}

void FakeHttpServer::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeHttpServer::inject(std::string prefix, HttpReply reply, int count) {
  std::lock_guard lock(mutex_);
  // count becomes the remaining uses; a count of 0 or less never runs out (see handle).
  faults_.push_back({std::move(prefix), std::move(reply), count});
}

void FakeHttpServer::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

HttpReply FakeHttpServer::json_reply(const ordered_json& body, int status) {
  HttpReply r;
  r.status = status;
  r.body = json_text(body);
  return r;
}

HttpReply FakeHttpServer::status(int code, std::string body) {
  HttpReply r;
  r.status = code;
  r.body = std::move(body);
  return r;
}

HttpReply FakeHttpServer::hang(double seconds) {
  HttpReply r;
  r.kind = HttpReply::Kind::Hang;
  r.hang_s = seconds;
  return r;
}

HttpReply FakeHttpServer::garbage() {
  HttpReply r;
  r.body = "<html><body>Service temporarily unavailable</body></html>";
  r.content_type = "text/html";
  return r;
}

HttpReply FakeHttpServer::oversize(std::size_t bytes, bool announce_length) {
  HttpReply r;
  // The body is exactly `bytes` long for bytes >= 2: for 5 it is "[111]". Smaller sizes still give
  // "[]".
  r.body = "[" + std::string(bytes > 2 ? bytes - 2 : 0, '1') + "]";
  r.announce_length = announce_length;
  return r;
}

HttpReply FakeHttpServer::close() {
  HttpReply r;
  r.kind = HttpReply::Kind::Close;
  return r;
}

void FakeHttpServer::serve() {
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, just retries.
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one after another, so a hanging reply delays every later client.
    handle(fd);
    ::close(fd);
  }
}

void FakeHttpServer::handle(int fd) {
  std::string buf;
  if (!read_until(fd, buf, MAX_HEADER_BYTES,
                  [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; })) {
    return;
  }
  const std::size_t head_end = buf.find("\r\n\r\n");
  HttpCall call;
  std::string_view head(buf.data(), head_end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  // A request line without two spaces is dropped without being recorded.
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
  call.method = std::string(request_line.substr(0, sp1));
  std::string target(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!target.empty() && target.front() == '/') target.erase(0, 1);
  call.target = std::move(target);
  // With no CRLF in the head there is only a request line, and the headers stay empty.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view line = head.substr(pos, next - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // A repeated header keeps its last value.
      call.headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    pos = next + 2;
  }
  std::size_t length = 0;
  if (const auto it = call.headers.find("content-length"); it != call.headers.end()) {
    // A body announced as 100 MB is read only up to MAX_BODY_BYTES.
    length = std::min<std::size_t>(std::stoull(it->second), MAX_BODY_BYTES);
  }
  const std::size_t body_start = head_end + 4;
  if (!read_until(fd, buf, body_start + MAX_BODY_BYTES,
                  [&](const std::string& b) { return b.size() >= body_start + length; })) {
    return;
  }
  // Bytes after the announced length are not part of the body.
  call.body = buf.substr(body_start, length);

  std::optional<HttpReply> injected;
  {
    std::lock_guard lock(mutex_);
    // Each parsed request is recorded before faults or the handler run, so hangs and closes are
    // counted too.
    calls_.push_back(call);
    // The first fault whose prefix matches, in injection order, wins.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (std::string_view(call.target).substr(0, it->prefix.size()) != it->prefix) continue;
      injected = it->reply;
      // With count 2, the fault answers two calls and is then removed; with count 0 it stays until
      // clear_faults().
      if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
      break;
    }
  }
  HttpReply reply;
  if (injected) {
    reply = std::move(*injected);
  } else {
    try {
      reply = handler_(call);
    } catch (const std::exception& e) {
      // A throwing handler turns into a 500 reply whose detail field holds the exception message.
      reply = status(500, fmt::format("{{\"detail\": \"{}\"}}", e.what()));
    }
  }
  if (reply.kind == HttpReply::Kind::Hang) {
    // Until the time is up, the server stops or the client gives up.
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN | POLLRDHUP, 0}};
    ::poll(p, 2, static_cast<int>(std::lround(reply.hang_s * 1000)));
    return;
  }
  // Nothing is written; serve() closes the socket, so the client sees the connection end without a
  // response.
  if (reply.kind == HttpReply::Kind::Close) return;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nConnection: close\r\n",
                                reply.status, reason(reply.status), reply.content_type);
  // Without Content-Length the client has to read until the shutdown below ends the stream.
  if (reply.announce_length) out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  out += "\r\n";
  send_all(fd, out);
  send_all(fd, reply.body);
  ::shutdown(fd, SHUT_WR);
}

// --- cloud optimizer ----------------------------------------------------------------

FakeOptimizerService::FakeOptimizerService()
    : server([this](const HttpCall& call) { return answer(call); }) {}

HttpReply FakeOptimizerService::answer(const HttpCall& call) {
  // Guards the scripted fields against tests changing them while the server thread answers.
  std::lock_guard lock(mutex_);
  if (call.method != "POST") return FakeHttpServer::status(405);
  const ordered_json body = optimizer::parse_answer(call.body, "request");
  const std::string& path = call.target;
  // Both paths answer alike. The charge-point schedule repeats cp_power_kw once per timestamp
  // unless cp_schedule is set, in which case it is copied whatever its length. The heat-pump
  // schedule is level 2 for each charge-point timestamp.
  if (path == "api/hems-pv/v1/sg-pv-optimized/" || path == "api/hems-pv/v1/pv-optimized/") {
    const ordered_json& cp = body.at("chargepoint");
    const ordered_json& stamps = cp.at("timestamps");
    ordered_json schedule = ordered_json::array();
    ordered_json levels = ordered_json::array();
    for (std::size_t i = 0; i < stamps.size(); ++i) levels.push_back(2);
    if (cp_schedule.empty()) {
      for (std::size_t i = 0; i < stamps.size(); ++i) schedule.push_back(cp_power_kw);
    } else {
      for (double v : cp_schedule) schedule.push_back(v);
    }
    ordered_json answer = {
        {"chargepoint",
         {{"uuid", cp.at("uuid")},
          {"priority", 1},
          {"timestamps", stamps},
          {"schedule", schedule},
          {"electric_power_max", cp.at("electric_power_max")},
          {"electric_power_min", cp.at("electric_power_min")},
          {"energy_needed", cp.at("energy_needed")},
          {"finished_until", cp.at("finished_until")}}},
        {"heatpump",
         {{"uuid", body.at("heatpump").at("uuid")},
          {"priority", 1},
          {"timestamps", body.at("heatpump").at("timestamps")},
          {"schedule", levels},
          {"electric_power_max", body.at("heatpump").at("electric_power_max")},
          {"lower_relative_threshold", 0.2},
          {"upper_relative_threshold", 0.8}}}};
    return FakeHttpServer::json_reply(answer);
  }
  if (path == "api/forecast/v1/pv/expected-peak") {
    ordered_json answer = ordered_json::object();
    // Scripted peak values replace the computed range and are keyed "0", "1", ... by position.
    if (!peak_values.empty()) {
      for (std::size_t i = 0; i < peak_values.size(); ++i) optimizer::append_member(answer, std::to_string(i), peak_values[i]);
      return FakeHttpServer::json_reply(answer);
    }
    auto minutes = [](const std::string& t) {
      // "YYYY-MM-DDTHH:MM:SS+00:00" -> minutes since the epoch (as UTC).
      DateTime d;
      d.year = std::stoi(t.substr(0, 4));
      d.month = std::stoi(t.substr(5, 2));
      d.day = std::stoi(t.substr(8, 2));
      d.hour = std::stoi(t.substr(11, 2));
      d.minute = std::stoi(t.substr(14, 2));
      d.utc_offset_s = 0;
      return static_cast<long long>(d.timestamp() / 60);
    };
    const std::string freq = body.at("freq").get<std::string>();
    // The step in minutes is read from the characters between the first three and the last three
    // of freq.
    const long long step = std::stoll(freq.substr(3, freq.size() - 6));
    const long long from = minutes(body.at("start").get<std::string>());
    const long long to = minutes(body.at("end").get<std::string>());
    // One value per step starting at `from` and stopping before `to`: from 0 to 60 with step 15
    // gives four values keyed "0" to "3".
    for (long long m = from, i = 0; m < to; m += step, ++i) {
      optimizer::append_member(answer, std::to_string(i), peak_value_per_kwp);
    }
    return FakeHttpServer::json_reply(answer);
  }
  if (path == "api/forecast/v1/electric/standard-load-profile") {
    ordered_json answer = ordered_json::object();
    // Each requested timestamp becomes a key carrying demand_kw.
    for (const auto& t : body.at("timestamps")) optimizer::append_member(answer, t.get<std::string>(), demand_kw);
    return FakeHttpServer::json_reply(answer);
  }
  if (path == "api/forecast/v1/heating/floor-heating") {
    ordered_json answer = ordered_json::object();
    // Twenty-four hourly keys, "0" to "23", each carrying 1.0.
    for (int h = 0; h < 24; ++h) answer[std::to_string(h)] = 1.0;
    return FakeHttpServer::json_reply(answer);
  }
  return FakeHttpServer::status(404);
}

// --- public PV forecast ----------------------------------------------------------------

FakePvForecastService::FakePvForecastService()
    : server([this](const HttpCall& call) { return answer(call); }) {
  first_ = DateTime{2024, 6, 1, 0, 0, 0};
  last_ = DateTime{2024, 6, 3, 0, 0, 0};
}

void FakePvForecastService::set_range(const DateTime& first, const DateTime& last, int step_s) {
  std::lock_guard lock(mutex_);
  first_ = first;
  last_ = last;
  step_s_ = step_s;
}

ordered_json FakePvForecastService::forecast(double kwp) const {
  std::lock_guard lock(mutex_);
  ordered_json watts = ordered_json::object();
  ordered_json hours = ordered_json::object();
  // Samples on the clock face (as the service writes local times).
  DateTime face = first_;
  // With a zero offset the clock-face fields are used as if they were UTC, so the keys show the
  // times as they were set.
  face.utc_offset_s = 0;
  DateTime end = last_;
  end.utc_offset_s = 0;
  // The end is inclusive, so a range of one hour with a step of 900 s gives five samples.
  for (double t = face.timestamp(); t <= end.timestamp(); t += step_s_) {
    const DateTime d = DateTime::from_timestamp(t, 0);
    const double hour = d.hour + d.minute / 60.0;
    double w = 0.0;
    // A half sine between 6 h and 20 h: at 13:00 the argument is π/2, so w is 1 and the watts
    // equal kwp·1000; at 6 h and 20 h w is 0.
    if (hour > 6.0 && hour < 20.0) w = std::sin((hour - 6.0) / 14.0 * 3.141592653589793);
    const std::string key = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.year, d.month,
                                        d.day, d.hour, d.minute, d.second);
    optimizer::append_member(watts, key, static_cast<std::int64_t>(std::lround(w * kwp * 1000)));
    // Watt-hours are a quarter of the watt value, and the same object serves both watt-hour
    // fields.
    optimizer::append_member(hours, key, static_cast<std::int64_t>(std::lround(w * kwp * 250)));
  }
  return {{"result",
           {{"watts", watts},
            {"watt_hours_period", hours},
            {"watt_hours", hours},
            {"watt_hours_day", ordered_json::object()}}},
          {"message", {{"code", 0}, {"type", "success"}, {"text", ""}}}};
}

HttpReply FakePvForecastService::answer(const HttpCall& call) {
  if (call.method != "GET") return FakeHttpServer::status(405);
  // estimate/<lat>/<lon>/<tilt>/<az>/<kWp>
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = call.target.find('/', start);
    parts.push_back(call.target.substr(start, slash == std::string::npos ? std::string::npos
                                                                           : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 6 || parts[0] != "estimate") return FakeHttpServer::status(404);
  // A kWp that stod cannot parse throws, and handle() then answers 500.
  return FakeHttpServer::json_reply(forecast(std::stod(parts[5])));
}

}  // namespace tavrik::fakes
