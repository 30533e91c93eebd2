// Lets a streaming JSON writer write an answer's body straight into a
// response writer, which sends it on as it fills.
// Not thread-safe: one per request, like the response writer it wraps.
#pragma once

#include <string_view>

#include "lib/errors/error.h"
#include "lib/http/response_writer.h"
#include "lib/json/stream_writer.h"

namespace lib::http {

class ResponseSink : public lib::json::Sink {
 public:
  explicit ResponseSink(ResponseWriter& w) : w_(w) {}
  // The response writer's own failure, such as a client that went away.
  Error Write(std::string_view data) override { return w_.Write(data); }

 private:
  ResponseWriter& w_;
};

}  // namespace lib::http
