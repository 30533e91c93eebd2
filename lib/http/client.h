// An outgoing HTTP call as the service's clients see it: a request (method,
// absolute URL, headers, body, call context) handed to a RoundTripper, which
// answers with the whole response or a transport failure. Transports wrap
// one another (tracing, retries) around the one that talks to the network.
// Thread-safe: RoundTripper implementations must allow concurrent calls;
// requests and responses are plain values of one call.
#pragma once

#include <memory>
#include <string>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/headers.h"

namespace lib::http {

struct ClientRequest {
  std::string method;  // "GET"
  std::string url;     // "https://host:8443/path?query"
  Headers headers;
  std::string body;
  Context context;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // The response whatever its status; a failure only when none arrived.
  virtual Result<ClientResponse> RoundTrip(ClientRequest request) = 0;
};

using RoundTripperPtr = std::shared_ptr<RoundTripper>;

}  // namespace lib::http
