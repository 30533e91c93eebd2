#include "lib/http/curl_round_tripper.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "lib/http/errors.h"

namespace lib::http {

namespace {

struct Transfer {
  ClientResponse response;
  size_t max_body = 0;
  bool too_large = false;
  // Bytes moved either way and when that last changed; written by the
  // progress callback, read by the loop, both on the calling thread.
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  // For the TLS hook: the peer and what its checks report.
  const CurlOptions* options = nullptr;
  TlsPeer peer;
  std::string tls_failure;
};

bool isLoopbackAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

// Opens the socket as libcurl would, noting the address it is for.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  ++t->peer.dialled;
  if (isLoopbackAddress(&address->addr)) ++t->peer.dialled_loopback;
  return socket(address->family, address->socktype, address->protocol);
}

CURLcode onSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (Error err = t->options->tls_setup(ssl_ctx, &t->peer, &t->tls_failure)) {
    t->tls_failure = err.Message();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* t = static_cast<Transfer*>(user);
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->last_progress = std::chrono::steady_clock::now();
  }
  return 0;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->response.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, len);
  return len;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line = trim(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    t->response.headers = Headers();  // a new response after an interim one
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->response.headers.Add(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return len;
}

// The URL without its query, which may hold signatures or tokens.
std::string_view withoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

// Owns the handles of one call; the easy handle leaves the multi handle
// before either is freed.
struct Handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  bool added = false;
  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

class CurlRoundTripper : public RoundTripper {
 public:
  explicit CurlRoundTripper(CurlOptions options) : options_(options) {
    // Thread-safe in the libcurl releases this builds against (7.84 and later).
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    init_ = init;
  }

  Result<ClientResponse> RoundTrip(ClientRequest request) override {
    if (init_ != CURLE_OK) return errors::New(std::string("libcurl: ") + curl_easy_strerror(init_));
    const Context& ctx = request.context;
    if (Error e = ctx.Err()) return e;
    Handles h;
    if (!h.easy || !h.multi) return errors::New("libcurl: cannot create a transfer");

    Transfer t;
    t.max_body = options_.max_response_bytes;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* e = h.easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    if (options_.no_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (options_.tls_setup) {
      t.options = &options_;
      t.peer.url = request.url;
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
    } else {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (!options_.client_cert_file.empty()) {
      curl_easy_setopt(e, CURLOPT_SSLCERT, options_.client_cert_file.c_str());
      curl_easy_setopt(e, CURLOPT_SSLKEY, options_.client_key_file.c_str());
    }
    if (request.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    for (const auto& [name, value] : request.headers.fields()) {
      h.headers = curl_slist_append(h.headers, (name + ": " + value).c_str());
    }
    if (!request.headers.Has("Expect")) h.headers = curl_slist_append(h.headers, "Expect:");
    // No type of libcurl's own for bodies sent without one.
    if (!request.headers.Has("Content-Type")) h.headers = curl_slist_append(h.headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      if (left.count() <= 0) return DeadlineExceeded();
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    if (curl_multi_add_handle(h.multi, e) != CURLM_OK) return errors::New("libcurl: cannot start a transfer");
    h.added = true;
    CURLM* multi = h.multi;
    DoneCallback wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    const auto stall = options_.stall_timeout;
    const int poll_ms = stall.count() > 0 ? static_cast<int>(std::clamp<long long>(stall.count() / 4, 1, 1000)) : 1000;
    int running = 1;
    while (true) {
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        return errors::New(std::string("libcurl: ") + curl_multi_strerror(mc));
      }
      if (running == 0) break;
      if (ctx.Done()) return ctx.Err();
      if (stall.count() > 0 && std::chrono::steady_clock::now() - t.last_progress > stall) {
        return Error::Make<URLError>(
            format::Sprintf("%s %q: no progress for %v", request.method, withoutQuery(request.url), stall), true);
      }
      curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
    }
    wake.Reset();

    CURLcode code = CURLE_OK;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) code = m->data.result;
    }
    if (code != CURLE_OK) {
      if (Error err = ctx.Err()) return err;
      std::string what = t.too_large               ? "response body exceeds " + std::to_string(t.max_body) + " bytes"
                         : !t.tls_failure.empty() ? t.tls_failure
                         : error_text[0]          ? std::string(error_text)
                                         : std::string(curl_easy_strerror(code));
      return Error::Make<URLError>(format::Sprintf("%s %q: %s", request.method, withoutQuery(request.url), what),
                                   code == CURLE_OPERATION_TIMEDOUT);
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }

 private:
  CurlOptions options_;
  CURLcode init_ = CURLE_OK;
};

}  // namespace

RoundTripperPtr NewCurlRoundTripper(CurlOptions options) { return std::make_shared<CurlRoundTripper>(options); }

}  // namespace lib::http
