// The network transport of outgoing HTTP calls, over libcurl: one transfer
// per call, http and https only, no redirects followed. The request's context
// bounds the call: its deadline is the transfer's timeout and cancelling it
// aborts the transfer at once.
// Thread-safe: one transport may serve many calls at once.
#pragma once

#include <chrono>
#include <cstddef>

#include "lib/http/client.h"

namespace lib::http {

struct CurlOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // A longer response body fails the call.
  size_t max_response_bytes = 16 << 20;
};

RoundTripperPtr NewCurlRoundTripper(CurlOptions options = {});

}  // namespace lib::http
