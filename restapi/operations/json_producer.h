// The API's JSON producer: writes an answer's payload as compact JSON with
// "<", ">" and "&" as they are, followed by a line feed, straight into the
// response writer.
// Thread-safe: keeps no state.
#pragma once

#include "ambry/errors/response_writer.h"

namespace restapi::operations {

using Producer = ambry::errors::Producer;

class JSONProducer : public Producer {
 public:
  // The response writer's failure, such as a client gone away.
  lib::Error Produce(lib::http::ResponseWriter& w, const lib::json::Value& payload) const override;
};

}  // namespace restapi::operations
