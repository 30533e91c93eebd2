/*
 * Sends HTTP requests through libcurl on the calling thread, with reused connections and a limit
 * on concurrent calls per host. RoundTrip takes a slot for the host, runs the transfer on handles
 * of its own and gives the slot back on every way out. Transfers draw connections and resolved
 * names from the current Share, which CloseIdleConnections swaps for an empty one. When a transfer
 * ends, its dial count and timings are recorded before its result is turned into a response or a
 * failure.
 */
#include "lib/tavrin/httpx/pooled_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "lib/http/curl_transfer.h"
#include "lib/tavrin/httpx/params.h"
#include "lib/tavrin/httpx/transport_failure.h"

namespace lib::tavrin::httpx {

std::string TransportFailure::Message() const {
  return method_ + " \"" + url_.substr(0, url_.find('?')) + "\": " + what_;
}

namespace {

// The connection cache and name cache shared by the calls of one pool
// generation; each kind of data has its own lock. TLS sessions are not
// shared: a session one call frees can still be read by another's handshake
// outside the share's lock. Pooled connections are reused, so few calls
// handshake at all.
struct Share {
  CURLSH* handle = curl_share_init();
  std::mutex locks[CURL_LOCK_DATA_LAST];
  Share() {
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lockData);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlockData);
    // libcurl hands this address back to the lock callbacks, so a Share has to stay where it was
    // built.
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  // The locks are destroyed after this body has run, so they still exist if the cleanup calls the
  // lock callbacks.
  ~Share() { curl_share_cleanup(handle); }
  // The access kind is ignored: shared and exclusive requests both take the plain mutex.
  static void lockData(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlockData(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }
};

// The kind later decides the status code: a failed dial becomes 503, for example. CURLE_OK falls
// to kOther, which lets observe pass a successful code here.
TransportFailureKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransportFailureKind::kDial;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailureKind::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return TransportFailureKind::kCertificate;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportFailureKind::kTooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportFailureKind::kUnsupportedScheme;
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return TransportFailureKind::kInvalidHeader;
    default:
      return TransportFailureKind::kOther;
  }
}

// CURLE_SSL_CONNECT_ERROR is named separately because kindOf files it under kOther.
bool isHandshakeFailure(CURLcode code) {
  return code == CURLE_SSL_CONNECT_ERROR || kindOf(code) == TransportFailureKind::kCertificate;
}

class curlPool : public PooledTransport, public std::enable_shared_from_this<curlPool> {
 public:
  explicit curlPool(PoolOptions options) : options_(std::move(options)), share_(std::make_shared<Share>()) {
    // The static makes global initialization run once per process; later pools copy the same
    // result, and RoundTrip reports a failed one.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    init_ = init;
    // A limit of 0 would make acquire wait until the context ended. hardware_concurrency may
    // return 0, so the default is at least 2; with 8 threads it is 9.
    if (options_.per_host == 0) options_.per_host = std::max(1u, std::thread::hardware_concurrency()) + 1;
    SetConnectTo(options_.connect_to);
  }

  Result<lib::http::ClientResponse> RoundTrip(lib::http::ClientRequest request) override {
    if (init_ != CURLE_OK) return errors::New(std::string("libcurl: ") + curl_easy_strerror(init_));
    const Context& ctx = request.context;
    if (Error e = ctx.Err()) return e;
    const std::string host = URLHost(request.url);  // the key of the per-host limit
    // The guard below is built after this succeeds, since a failed acquire has taken no slot to
    // give back.
    if (Error e = acquire(ctx, host)) return e;
    struct Release {
      curlPool* pool;
      const std::string& host;
      ~Release() { pool->release(host); }
    } release{this, host};
    return transfer(request);
  }

  void CloseIdleConnections() override {
    std::lock_guard lock(share_mu_);
    // Running transfers hold the old Share through their own pointers; it is freed when the last
    // of them lets go, while new calls start with an empty cache.
    share_ = std::make_shared<Share>();
  }

  size_t Dials() const override { return dials_.load(); }

  void SetConnectTo(std::vector<std::string> entries) override {
    std::lock_guard lock(share_mu_);
    connect_to_ = std::move(entries);
  }

 private:
  Error acquire(const Context& ctx, const std::string& host) {
    std::unique_lock lock(slots_mu_);
    // The context is looked at when no slot is free, so a free slot is taken at once.
    while (in_flight_[host] >= options_.per_host) {
      if (Error e = ctx.Err()) return e;
      // The end of a context does not signal this condition variable. The short wait bounds how
      // long that goes unnoticed to about 20 ms.
      slots_cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    ++in_flight_[host];
    return {};
  }
  void release(const std::string& host) {
    {
      std::lock_guard lock(slots_mu_);
      // Dropping the entry at zero keeps the map to hosts with calls in flight.
      if (--in_flight_[host] == 0) in_flight_.erase(host);
    }
    // Waiters for different hosts share one condition variable, so waking just one could pick a
    // call whose host is still full.
    slots_cv_.notify_all();
  }

  // Both values are copied under one lock, so later changes affect later transfers and not the one
  // that is starting.
  std::pair<std::shared_ptr<Share>, std::vector<std::string>> share() {
    std::lock_guard lock(share_mu_);
    return {share_, connect_to_};
  }

  Result<lib::http::ClientResponse> transfer(const lib::http::ClientRequest& request) {
    const Context& ctx = request.context;
    // The share outlives the handles that use it.
    auto [sh, connect_to] = share();
    lib::http::CurlHandles h;
    if (!h.easy || !h.multi || !sh->handle) return errors::New("libcurl: cannot create a transfer");

    lib::http::CurlResponse t;
    t.max_body = options_.max_response_bytes;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* e = h.easy;
    curl_easy_setopt(e, CURLOPT_SHARE, sh->handle);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // The first request may use http, but a redirect is followed to https alone.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.max_redirects);
    // Credentials are not passed on when a redirect leads to another host.
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Keeps libcurl from using signals, which act on the whole process and do not suit calls from
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.dial_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // The counts are passed on unconverted. libcurl reads the keep-alive and maximum-age options
    // in seconds but the connect and expect time-outs in milliseconds, so the option types must
    // carry those units.
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keep_alive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keep_alive.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(options_.max_idle));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(options_.expect_continue.count()));
    lib::http::CollectCurlResponse(e, &t);
    // Keeps libcurl from resolving "/../" and "/./", so the path goes out as it was built.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // This sets the lowest version accepted; newer ones can still be negotiated.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // NOCOPY makes libcurl read the PEM text in place, so options_.ca_pem must not change while
    // transfers run.
    curl_blob ca{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(), CURL_BLOB_NOCOPY};
    if (!options_.ca_pem.empty()) {
      // Only the given roots: no default file or directory beside them.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    }
    // Frees the list on each return, including the early ones.
    struct Slist {
      curl_slist* list = nullptr;
      ~Slist() { curl_slist_free_all(list); }
    } connect;
    for (const auto& entry : connect_to) connect.list = curl_slist_append(connect.list, entry.c_str());
    if (connect.list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect.list);
    lib::http::SetCurlRequest(e, request, h);
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      // libcurl takes 0 as no time-out at all, so a deadline that has passed, or has under a
      // millisecond left, becomes 1 ms.
      if (left.count() <= 0) left = std::chrono::milliseconds(1);
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    // The shared cache keeps what the transfer's own multi handle allows when
    // it gives its connection back.
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(options_.max_idle));
    if (curl_multi_add_handle(h.multi, e) != CURLM_OK) return errors::New("libcurl: cannot start a transfer");
    h.added = true;
    CURLM* multi = h.multi;
    // curl_multi_wakeup may be called from another thread. It ends the poll below early, where a
    // cancelled call could otherwise sit for up to a second.
    DoneCallback wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    bool aborted = false;
    while (true) {
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        return errors::New(std::string("libcurl: ") + curl_multi_strerror(mc));
      }
      // Tested before the context, so a transfer that has just finished keeps its result even if
      // the context ended meanwhile.
      if (running == 0) break;
      if (ctx.Done()) {
        aborted = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // The callback holds the raw multi handle, so it is dropped before h gives that handle up.
    wake.Reset();

    CURLcode code = lib::http::CurlResult(multi);
    // A transfer stopped midway has no result of its own; this code makes observe treat it as
    // failed.
    if (aborted) code = CURLE_ABORTED_BY_CALLBACK;
    observe(e, code);
    if (aborted || (code != CURLE_OK && ctx.Err())) {
      // The caller's context ended; a passed deadline is the attempt's time-out.
      if (ctx.Err().Is(Canceled())) return ctx.Err();
      return Error::Make<TransportFailure>(TransportFailureKind::kTimeout, request.method, request.url,
                                           "timeout awaiting response (" + ctx.Err().Message() + ")");
    }
    if (code != CURLE_OK) {
      return Error::Make<TransportFailure>(kindOf(code), request.method, request.url,
                                           lib::http::CurlFailureText(t, "", error_text, code));
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }

  void observe(CURL* e, CURLcode code) {
    long connects = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
    // One transfer can open several connections, for example when it follows redirects, so the
    // count is added and not just a one.
    dials_ += static_cast<size_t>(connects);
    if (!options_.observer) return;
    // libcurl measures these times from the start of the transfer, so a phase is a difference.
    // With lookup 2000, connect 5000 and app 12000 microseconds, the lookup took 0.002 s, the dial
    // 0.003 s, the handshake 0.007 s and getting the connection 0.012 s.
    curl_off_t lookup = 0, connect = 0, app = 0, total = 0;
    curl_easy_getinfo(e, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &app);
    curl_easy_getinfo(e, CURLINFO_TOTAL_TIME_T, &total);
    char* url = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
    const bool tls = url != nullptr && std::string_view(url).starts_with("https:");
    auto secs = [](curl_off_t us) { return static_cast<double>(us) / 1e6; };
    TransferTimings tt;
    const bool dial_failed = kindOf(code) == TransportFailureKind::kDial;
    // No new connection alone does not prove reuse, since a failed dial may report none either. A
    // failed transfer counts as reused just when it also shows no connect time.
    tt.reused = connects == 0 && !dial_failed && (code == CURLE_OK || connect == 0);
    if (!tt.reused) {
      tt.looked_up = code != CURLE_COULDNT_RESOLVE_HOST || lookup > 0;
      tt.lookup_s = secs(lookup);
      tt.dialed = code != CURLE_COULDNT_RESOLVE_HOST;
      tt.dial_ok = tt.dialed && !dial_failed && connect > 0;
      // A dial that failed has no connect time, so the total ends the phase: lookup 2000 and total
      // 9000 microseconds give 0.007 s.
      tt.dial_s = secs((tt.dial_ok ? connect : total) - lookup);
      // A handshake counts as tried when it finished or when the code shows that it failed; a
      // time-out during it is not counted.
      tt.handshaked = tls && tt.dial_ok && (app > 0 || isHandshakeFailure(code));
      tt.handshake_ok = tt.handshaked && app > 0;
      tt.handshake_s = secs((tt.handshake_ok ? app : total) - connect);
    }
    tt.get_conn_s = secs(tt.handshake_ok ? app : connect);
    options_.observer(tt);
  }

  PoolOptions options_;
  CURLcode init_ = CURLE_OK;
  std::atomic<size_t> dials_{0};

  // Guards which Share new calls pick up; the data inside a Share has its own locks.
  std::mutex share_mu_;
  std::shared_ptr<Share> share_;         // guarded by share_mu_
  std::vector<std::string> connect_to_;  // guarded by share_mu_

  // Never held together with share_mu_: a slot is taken and this lock released before the share is
  // read.
  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  std::map<std::string, size_t> in_flight_;  // guarded by slots_mu_
};

}  // namespace

std::shared_ptr<PooledTransport> NewPooledTransport(PoolOptions options) {
  return std::make_shared<curlPool>(std::move(options));
}

}  // namespace lib::tavrin::httpx
