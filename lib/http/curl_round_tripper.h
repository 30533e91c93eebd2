// The network transport of outgoing HTTP calls, over libcurl: one transfer
// per call, http and https only, no redirects followed, the server's
// certificate and name verified (by the TLS hook's checks when one is set),
// paths sent exactly as given (no removal of "." or ".." segments). The
// request's context bounds the call: its deadline is the transfer's timeout
// and cancelling it aborts the transfer at once; a transfer that stalls fails.
// Thread-safe: one transport may serve many calls at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "lib/http/client.h"

namespace lib::http {

// What a TLS hook knows of the connection it sets up: the request URL and
// the addresses dialled for it.
struct TlsPeer {
  std::string url;
  int dialled = 0;
  int dialled_loopback = 0;
  // True when every address dialled (one at least) was a loopback address.
  bool Loopback() const { return dialled > 0 && dialled == dialled_loopback; }
};

struct CurlOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // A transfer that moves no byte for this long fails, also while it
  // connects or waits for the answer; 0: no limit.
  std::chrono::milliseconds stall_timeout{30'000};
  // A longer response body fails the call.
  size_t max_response_bytes = 16 << 20;
  // PEM file of the certificate authorities that servers are verified
  // against; empty: the system's pool.
  std::string ca_file = {};
  // PEM files of the client certificate and its key, for servers that ask
  // for one; both or neither.
  std::string client_cert_file = {};
  std::string client_key_file = {};
  // Never use a proxy named by the environment.
  bool no_proxy = false;
  // Extra set-up of each TLS connection before its handshake, given
  // libcurl's OpenSSL SSL_CTX (as void*) and the connection's peer, which
  // both stay valid until the call returns. With it, the hook owns the
  // server's verification: libcurl's own checks are off. A message the
  // hook's checks leave in *failure replaces libcurl's when the call fails.
  std::function<Error(void* ssl_ctx, const TlsPeer* peer, std::string* failure)> tls_setup = {};
};

RoundTripperPtr NewCurlRoundTripper(CurlOptions options = {});

}  // namespace lib::http
