// IdentityError: the identity library's failure record and the JSON body
// the identity services answer errors with, and its conversions from
// responses and from other failures. Its text is its compact JSON, keys
// with empty values left out.
// Thread-safe: immutable values.
#pragma once

#include <string>

#include "lib/errors/error.h"
#include "lib/http/client.h"
#include "lib/json/value.h"

namespace lib::tavrin::httpx {

class IdentityError : public errors::Failure {
 public:
  int StatusCode = 0;
  std::string Status;
  std::string Message_;  // "message"
  lib::json::Value Details;  // an object of any JSON values, or null
  std::string MoreInfo;

  std::string Message() const override;
  // The JSON form (the same text as Message()).
  lib::json::Value ToJSON() const;
};

// An Error holding a new IdentityError with the five fields.
Error NewIdentityError(int status_code, std::string status, std::string message,
                       lib::json::Value details = {}, std::string more_info = {});

// The IdentityError that err itself is (not one of its causes), or nullptr.
const IdentityError* AsIdentityError(const Error& err);

// Status code and status line of the response, then the body read over them
// when it is a JSON error record, else the body text as the message.
Error IdentityErrorFromResponse(const lib::http::ClientResponse& response);

// err itself when it is an IdentityError; 400 "context canceled" when its
// chain holds the cancelled context's failure; otherwise
// IdentityErrorFromTransport. An empty err: 500 "unknown error type".
Error IdentityErrorFrom(const Error& err);
Error IdentityErrorFrom(const lib::http::ClientResponse& response);
// 500 "unknown error type".
Error IdentityErrorFrom();

// 503 when err itself is a failed dial or a temporary transport failure,
// 400 for another transport failure, 500 for any other failure; the
// message is err's text.
Error IdentityErrorFromTransport(const Error& err);

}  // namespace lib::tavrin::httpx
