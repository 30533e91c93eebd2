// The network transport of the identity library, over libcurl: connections
// are kept in one pool shared by every call (idle ones closed after the idle
// time), HTTP/2 is offered by ALPN, the proxy comes from the environment
// (http_proxy, https_proxy, no_proxy), a request that expects 100-continue
// waits at most a second for it, and at most 10 redirects are followed, to
// https only; the "Authorization" header never goes to another host. The
// server's certificate is verified against the given roots only. Each
// transfer's timings are handed to an observer.
// Thread-safe: one transport serves many calls at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/http/client.h"

namespace lib::tavrin::httpx {

// Connection phases of one transfer, in seconds from its start.
struct TransferTimings {
  bool reused = false;        // the connection came from the pool
  bool looked_up = false;     // a name lookup ran
  bool dialed = false;        // a dial ran
  bool dial_ok = false;
  bool handshaked = false;    // a TLS handshake ran
  bool handshake_ok = false;
  double lookup_s = 0;        // name lookup
  double dial_s = 0;          // from lookup end to connected (or failure)
  double handshake_s = 0;     // from connected to handshake end (or failure)
  double get_conn_s = 0;      // until a usable connection was held
};
using TimingsObserver = std::function<void(const TransferTimings&)>;

struct PoolOptions {
  // PEM text of every trusted root; empty: libcurl's default store.
  std::string ca_pem = {};
  std::chrono::milliseconds dial_timeout{30'000};
  std::chrono::seconds keep_alive{30};
  std::chrono::seconds idle_timeout{90};
  size_t max_idle = 100;
  // Transfers at once per host and port; 0: the usable processors plus one.
  size_t per_host = 0;
  std::chrono::milliseconds expect_continue{1000};
  long max_redirects = 10;
  size_t max_response_bytes = 16 << 20;
  // Tests only: "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries that
  // send connections for HOST:PORT elsewhere (names and certificates stay).
  std::vector<std::string> connect_to = {};
  TimingsObserver observer = {};
};

class PooledTransport : public lib::http::RoundTripper {
 public:
  // The request's context bounds the call: its deadline is the transfer's
  // time-out (a kTimeout failure), cancelling aborts it (the context's error).
  virtual Result<lib::http::ClientResponse> RoundTrip(lib::http::ClientRequest request) override = 0;
  // Closes the pooled connections once their transfers end; later calls dial anew.
  virtual void CloseIdleConnections() = 0;
  // Tests only: replaces the connect-to entries (see PoolOptions).
  virtual void SetConnectTo(std::vector<std::string> entries) = 0;
  // Connections dialled so far (reuse shows as calls without a dial).
  virtual size_t Dials() const = 0;
};

std::shared_ptr<PooledTransport> NewPooledTransport(PoolOptions options);

}  // namespace lib::tavrin::httpx
