// The retrying HTTP client of the calls to the Ostrel server: at most 3
// retries, waiting 1 s and doubling up to 30 s, or as long as "Retry-After"
// of a 429 or 503 says; connection failures (but not certificate or scheme
// failures), 429, 0 and 500 and above except 501 are retried.
// Thread-safe: Do may be called concurrently when the transport allows it.
#pragma once

#include <chrono>
#include <functional>

#include "lib/errors/result.h"
#include "lib/http/client.h"

namespace ambry_vyx::config {

struct RetryPolicy {
  int maxRetries = 3;
  std::chrono::milliseconds waitMin{1000};
  std::chrono::milliseconds waitMax{30000};
  // Waits d unless ctx ends first; false when it ended.
  std::function<bool(const lib::Context& ctx, std::chrono::milliseconds d)> sleep;
};

// The real sleep, cut short by the context.
RetryPolicy DefaultRetryPolicy();

class RetryingClient {
 public:
  RetryingClient(lib::http::RoundTripperPtr transport, RetryPolicy policy)
      : transport_(std::move(transport)), policy_(std::move(policy)) {}

  // The first answer that is not retried; after the last attempt failed,
  // "<METHOD> <url> giving up after <n> attempt(s)" (with the last failure
  // as its cause when no answer came).
  lib::Result<lib::http::ClientResponse> Do(const lib::http::ClientRequest& req) const;

 private:
  const lib::http::RoundTripperPtr transport_;
  const RetryPolicy policy_;
};

}  // namespace ambry_vyx::config
