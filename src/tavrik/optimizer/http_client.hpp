// The one HTTP layer of the daemon, on libcurl: the optimizer client's POSTs
// to the cloud optimizer service and its GETs to the public PV forecast
// service go through `http_request`.
//
//   HttpRequest req{.method = "POST", .url = base + path, .body = text,
//                   .auth = BasicAuth{user, password}, .timeout_s = 20};
//   HttpResponse res = http_request(req);   // throws HttpError
//
// What every request gets:
//   - TLS verification of peer and host name (libcurl's defaults, set
//     explicitly), only http and https, no redirects followed (a redirect is
//     a failure of its own: its body is no answer);
//   - one time-out for the whole exchange (`timeout_s`, connecting included);
//   - credentials only as a basic-authentication header, never in the URL;
//     error texts name the URL, never the credentials;
//   - "Content-Type: application/json" when a body is sent;
//   - a cap on the answer's size: a longer answer is a failure.
// A status of 400 or above is a failure; the answer's body is kept on the
// error for the caller's log.
//
// Called during planning on the control thread; a request blocks it for up
// to its time-out, or until the process is interrupted (SIGINT/SIGTERM, see
// core/interrupt.hpp): the wait watches the interrupt's wake-up descriptor,
// abandons the transfer at once and raises KeyboardInterrupt, which is no
// HttpError and no std::exception, so the callers' failure handling lets it
// through. Nothing is kept between requests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tavrik/core/errors.hpp"

namespace tavrik::optimizer {

// Answers larger than this are refused (the services answer a few kB).
inline constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;

struct BasicAuth {
  std::string user;
  std::string password;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::optional<std::string> body;  // sent as application/json
  std::optional<BasicAuth> auth;
  double timeout_s = 20.0;
  std::size_t max_answer_bytes = MAX_ANSWER_BYTES;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A request that failed: transport, time-out, oversize answer or a status of
// 400 and above (then `response` holds status and body).
class HttpError : public Error {
 public:
  HttpError(const std::string& what, std::optional<HttpResponse> response = std::nullopt)
      : Error(what), response(std::move(response)) {}
  std::optional<HttpResponse> response;
};

// Sends one request and returns the answer with a status below 400.
// KeyboardInterrupt when interrupted before or during the request.
HttpResponse http_request(const HttpRequest& request);

}  // namespace tavrik::optimizer
