/*
 * Sends one HTTP request per call through libcurl and returns the whole response or an error. Each
 * RoundTrip has its own handles and Transfer, so concurrent calls share only the options and the
 * result of the global set-up. The transfer is driven by a loop on the calling thread, which also
 * watches for the end of the context and for a stall. Callbacks reach the call's state through the
 * Transfer pointer given to libcurl.
 */
#include "lib/http/curl_round_tripper.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "lib/http/curl_transfer.h"
#include "lib/http/errors.h"

namespace lib::http {

namespace {

// State of one call, living on the stack of RoundTrip and handed to the callbacks as their user
// pointer.
struct Transfer {
  CurlResponse r;
  // Bytes moved either way and when that last changed; written by the
  // progress callback, read by the loop, both on the calling thread.
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  // For the TLS hook: the peer and what its checks report.
  const CurlOptions* options = nullptr;
  TlsPeer peer;
  std::string tls_failure;
};

// Opens the socket as libcurl would, noting the address it is for.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  // These are counts because libcurl may try more than one address for a request.
  ++t->peer.dialled;
  if (IsLoopbackAddress(&address->addr)) ++t->peer.dialled_loopback;
  // A failed socket() returns -1, which is also libcurl's CURL_SOCKET_BAD.
  return socket(address->family, address->socktype, address->protocol);
}

CURLcode onSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (Error err = t->options->tls_setup(ssl_ctx, &t->peer, &t->tls_failure)) {
    // The CURLcode alone cannot carry the reason, so the text is kept for the failure message
    // RoundTrip builds.
    t->tls_failure = err.Message();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* t = static_cast<Transfer*>(user);
  // libcurl calls this even when nothing moves, so the time is renewed only when the byte count
  // changes.
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->last_progress = std::chrono::steady_clock::now();
  }
  // Any other value would make libcurl abort the transfer; stopping is left to the loop in
  // RoundTrip.
  return 0;
}

// The URL without its query, which may hold signatures or tokens.
std::string_view withoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

class CurlRoundTripper : public RoundTripper {
 public:
  explicit CurlRoundTripper(CurlOptions options) : options_(options) {
    // Thread-safe in the libcurl releases this builds against (7.84 and later).
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    // A constructor has no Error to return, so the code is kept and RoundTrip reports it.
    init_ = init;
  }

  Result<ClientResponse> RoundTrip(ClientRequest request) override {
    if (init_ != CURLE_OK) return errors::New(std::string("libcurl: ") + curl_easy_strerror(init_));
    const Context& ctx = request.context;
    if (Error e = ctx.Err()) return e;
    CurlHandles h;
    if (!h.easy || !h.multi) return errors::New("libcurl: cannot create a transfer");

    Transfer t;
    t.r.max_body = options_.max_response_bytes;
    // Zeroed, so it reads as an empty text if libcurl writes no message.
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* e = h.easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which does not suit a process with many
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    CollectCurlResponse(e, &t.r);
    // The progress callback is off by default, and without it last_progress would never move and
    // the stall check would fire on a busy transfer.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    // A redirect goes back to the caller like any other response.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Otherwise libcurl would resolve "/../" and "/./" in the path before sending it.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // An empty proxy also overrides the proxy environment variables.
    if (options_.no_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (options_.tls_setup) {
      t.options = &options_;
      t.peer.url = request.url;
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
      // With tls_setup given, libcurl's own certificate and host name checks are turned off, and
      // the peer's checks rest on what that hook installs in the SSL context.
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
    } else {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    // This sets the lowest version accepted; newer ones can still be negotiated.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (!options_.client_cert_file.empty()) {
      curl_easy_setopt(e, CURLOPT_SSLCERT, options_.client_cert_file.c_str());
      curl_easy_setopt(e, CURLOPT_SSLKEY, options_.client_key_file.c_str());
    }
    // No waiting for 100-continue, unless the request asks for it.
    if (!request.headers.Has("Expect")) h.headers = curl_slist_append(h.headers, "Expect:");
    SetCurlRequest(e, request, h);
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no limit. Less than a millisecond
      // left is cut to 0 and counts as expired.
      if (left.count() <= 0) return DeadlineExceeded();
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    if (curl_multi_add_handle(h.multi, e) != CURLM_OK) return errors::New("libcurl: cannot start a transfer");
    h.added = true;
    CURLM* multi = h.multi;
    // curl_multi_wakeup may be called from another thread and ends a poll early. wake is declared
    // after h, so on an early return it is destroyed before the handles it uses.
    DoneCallback wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    const auto stall = options_.stall_timeout;
    // Polling at a quarter of the stall time notices a stall soon after it is due: 2000 gives 500,
    // and 10000 is held to 1000. The lower bound of 1 keeps a tiny setting from turning the loop
    // into a busy one.
    const int poll_ms = stall.count() > 0 ? static_cast<int>(std::clamp<long long>(stall.count() / 4, 1, 1000)) : 1000;
    int running = 1;
    while (true) {
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        return errors::New(std::string("libcurl: ") + curl_multi_strerror(mc));
      }
      // Tested before the context, so a transfer that has just finished keeps its response even if
      // the context ended meanwhile.
      if (running == 0) break;
      if (ctx.Done()) return ctx.Err();
      // The clock starts when Transfer is built, so time spent connecting counts as well.
      if (stall.count() > 0 && std::chrono::steady_clock::now() - t.last_progress > stall) {
        return Error::Make<URLError>(
            format::Sprintf("%s %q: no progress for %v", request.method, withoutQuery(request.url), stall), true);
      }
      curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
    }
    wake.Reset();

    const CURLcode code = CurlResult(multi);
    if (code != CURLE_OK) {
      // The context's deadline also set libcurl's timeout, so either may be noticed first; once
      // the context has ended, its error is the one returned.
      if (Error err = ctx.Err()) return err;
      const std::string what = CurlFailureText(t.r, t.tls_failure, error_text, code);
      return Error::Make<URLError>(format::Sprintf("%s %q: %s", request.method, withoutQuery(request.url), what),
                                   code == CURLE_OPERATION_TIMEDOUT);
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.r.response.status = static_cast<int>(status);
    // The response is a member of a local, not a local itself, so without std::move it would be
    // copied.
    return std::move(t.r.response);
  }

 private:
  CurlOptions options_;
  CURLcode init_ = CURLE_OK;
};

}  // namespace

RoundTripperPtr NewCurlRoundTripper(CurlOptions options) { return std::make_shared<CurlRoundTripper>(options); }

}  // namespace lib::http
