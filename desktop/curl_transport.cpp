// A blocking libcurl easy handle per call: the stopgap behind model_transport until the desktop's
// shared HTTP client carries these calls. Each call owns its handle; libcurl is initialised once.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "desktop/model_transport.hpp"

namespace mirq_lib::model_transport {

namespace {

// Per-transfer state shared by both callbacks: the reply collected so far, its byte cap, whether
// the cap tripped, and the caller's cancel flag, where null means the transfer is never cancelled.
struct Transfer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  const std::atomic<bool>* cancel = nullptr;
};

// Rejects a whole chunk that would push the body past limit rather than truncating it. For
// example, with limit 1000 and 900 bytes already held, a 200-byte chunk sets too_large and stops
// the transfer. A limit of 0 refuses any non-empty reply.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (t->body.size() + bytes > t->limit) {
    t->too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  t->body.append(data, bytes);
  return bytes;
}

// libcurl polls this during the transfer; a return of 1 aborts it with CURLE_ABORTED_BY_CALLBACK,
// which perform maps to cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel != nullptr && t->cancel->load() ? 1 : 0;
}

class CurlTransport final : public model_http::Transport {
 public:
  model_http::Result perform(const model_http::Request& req) override {
    using model_http::FailureKind;
    auto fail = [](FailureKind kind, std::string cause) {
      return model_http::Result{std::nullopt, {kind, std::move(cause)}};
    };
    // Each call gets its own easy handle, and the unique_ptr frees it on every return path.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return fail(FailureKind::setup, "curl_easy_init failed");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        curl_slist_free_all);
    for (const auto& [name, value] : req.headers) {
      std::string line = name + ": " + value;
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next == nullptr) return fail(FailureKind::setup, "out of memory for headers");
      (void)headers.release();
      headers.reset(next);
    }
    // No "Expect: 100-continue" round trip before a body.
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (next == nullptr) return fail(FailureKind::setup, "out of memory for headers");
    (void)headers.release();
    headers.reset(next);

    Transfer t;
    t.limit = req.max_reply_bytes;
    t.cancel = req.cancel.get();
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    // No signals are used for timeouts, which keeps the call usable off the main thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed, so a 3xx status comes back as the reply.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    if (req.total_timeout) {
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, req.total_timeout->count())));
    }
    // An empty proxy string disables any proxy, including one taken from the environment.
    if (!req.use_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // POSTFIELDS does not copy the body, so req.body must outlive curl_easy_perform, which it
      // does within this call.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Any completed transfer counts as success whatever its HTTP status; a 404 still returns a
    // Reply with status 404.
    if (rc == CURLE_OK) {
      return {model_http::Reply{static_cast<unsigned>(status), std::move(t.body)}, {}};
    }
    std::string cause = error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc);
    // Checked before the switch, because the write error that the cap causes would otherwise land
    // in the default branch.
    if (t.too_large) {
      return fail(FailureKind::read,
                  "reply longer than " + std::to_string(req.max_reply_bytes) + " bytes");
    }
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT: return fail(FailureKind::timeout, std::move(cause));
      case CURLE_ABORTED_BY_CALLBACK: return fail(FailureKind::cancelled, std::move(cause));
      case CURLE_OUT_OF_MEMORY:
      case CURLE_FAILED_INIT:
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL: return fail(FailureKind::setup, std::move(cause));
      default: break;
    }
    // Once a status line came, what broke was the reading of the reply.
    return fail(status != 0 ? FailureKind::read : FailureKind::connect, std::move(cause));
  }
};

}  // namespace

// curl_global_init runs once per process. If it failed, this call and every later one get the
// unavailable transport carrying that error's text.
std::shared_ptr<model_http::Transport> make_transport() {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return model_http::unavailable_transport(curl_easy_strerror(init));
  return std::make_shared<CurlTransport>();
}

}  // namespace mirq_lib::model_transport
