// The failure of a REST answer whose status is outside 200-399, and the
// check that turns such an answer into one.
// Thread-safe: plain values.
#pragma once

#include <optional>
#include <string>

#include "lib/errors/error.h"
#include "lib/http/client.h"
#include "lib/json/value.h"

namespace lib::cloudsdk {

class HTTPError : public errors::Failure {
 public:
  int HTTPStatusCode = 0;
  std::string HTTPStatus;  // "429 Too Many Requests"
  std::string Message_;    // "message"
  std::string Code;        // "code"
  std::string MoreInfo;    // "moreInfo"
  json::Value Details;     // "details"

  // The JSON form; the last four keys only when not empty.
  std::string Message() const override;
};

// "<code> <reason>", as a status line reads.
std::string StatusText(int status);

// nullopt response: an absent one. A status of 200-399 gives the response
// and no error; otherwise an HTTPError filled from a JSON body, with the
// response kept unless the body is not JSON.
struct ParsedResponse {
  std::optional<http::ClientResponse> response;
  Error error;
};
ParsedResponse ParseHTTPStatusCodeInResponse(std::optional<http::ClientResponse> response);

// Decodes a response body as one JSON value into target; a 204 decodes
// nothing and leaves target as it is.
Error ParseResponse(json::Value* target, const http::ClientResponse* response);

}  // namespace lib::cloudsdk
