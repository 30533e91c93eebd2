// What the error writers and responders write through: the HTTP layer's
// response writer and the API's JSON producer.
// Thread-safe: producers keep no state; a writer is one per request.
#pragma once

#include <string_view>

#include "lib/errors/error.h"
#include "lib/http/response_writer.h"
#include "lib/json/value.h"

namespace ambry::errors {

// The answer of one request (status, headers, body), over the server
// frame's HTTP layer.
using ResponseWriter = lib::http::ResponseWriter;

// Writes a payload as the body of an answer.
class Producer {
 public:
  virtual ~Producer() = default;
  virtual lib::Error Produce(ResponseWriter& w, const lib::json::Value& payload) const = 0;
};

// The one JSON producer: compact JSON with "<", ">" and "&" left as they
// are, followed by a line feed, streamed into the writer (long answers go
// out in pieces; the writer's failure, such as a client gone away, is
// returned).
class JSONProducer : public Producer {
 public:
  lib::Error Produce(ResponseWriter& w, const lib::json::Value& payload) const override;
};

}  // namespace ambry::errors
