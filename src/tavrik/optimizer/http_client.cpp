#include "tavrik/optimizer/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "tavrik/core/interrupt.hpp"

namespace tavrik::optimizer {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  std::size_t cap = 0;
  bool overflow = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->cap) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The easy handle attached to a multi handle for one transfer; detached
// again however the transfer ends (an interrupt included), before either
// handle is cleaned up.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      throw HttpError("HTTP client could not be set up");
    }
  }
  ~Attached() { curl_multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

[[noreturn]] void multi_failed(CURLMcode mc) {
  throw HttpError(fmt::format("HTTP client failed: {}", curl_multi_strerror(mc)));
}

// Runs the transfer of `easy` to its end and returns its result code. Waits
// in curl_multi_poll with the interrupt's wake-up descriptor beside curl's
// own sockets, so that SIGINT/SIGTERM end the wait at once: KeyboardInterrupt
// then leaves here and the transfer is abandoned.
CURLcode perform(CURL* easy) {
  interrupt::check_interrupt();
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw HttpError("HTTP client could not be set up");
  Attached attached(multi.get(), easy);
  curl_waitfd wake{};
  wake.fd = interrupt::wake_fd();
  wake.events = CURL_WAIT_POLLIN;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) multi_failed(mc);
    if (running == 0) break;
    wake.revents = 0;
    // curl shortens the wait to its own next time-out.
    mc = curl_multi_poll(multi.get(), &wake, 1, 1000, nullptr);
    if (mc != CURLM_OK) multi_failed(mc);
    interrupt::check_interrupt();
  }
  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
  }
  return rc;
}

std::string status_text(long status, const std::string& url) {
  const char* kind = status < 500 ? "Client Error" : "Server Error";
  return fmt::format("{} {} for url: {}", status, kind, url);
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw HttpError("HTTP client could not be set up");
  CURL* c = curl.get();

  Sink sink;
  sink.cap = request.max_answer_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = std::max(1L, std::lround(request.timeout_s * 1000.0));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tavrikd/" TAVRIK_VERSION);
  // A server that announces a size over the cap is refused before the body.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_answer_bytes));

  curl_slist* raw_headers = curl_slist_append(nullptr, "Accept: application/json");
  if (request.body) raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip for larger bodies.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.auth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, request.auth->user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.auth->password.c_str());
  }

  if (request.method == "POST") {
    // The body is read during the transfer: it must be the request's own.
    static const std::string no_body;
    const std::string& body = request.body ? *request.body : no_body;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    throw HttpError(fmt::format("Unsupported HTTP method {}", request.method));
  }

  const CURLcode rc = perform(c);
  if (rc != CURLE_OK) {
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
      throw HttpError(fmt::format("Answer from {} exceeds {} bytes", request.url,
                                  request.max_answer_bytes));
    }
    const std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw HttpError(fmt::format("Request to {} timed out: {}", request.url, detail));
    }
    throw HttpError(fmt::format("Request to {} failed: {}", request.url, detail));
  }
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  if (response.status >= 400) {
    std::string what = status_text(response.status, request.url);
    throw HttpError(what, std::move(response));
  }
  return response;
}

}  // namespace tavrik::optimizer
