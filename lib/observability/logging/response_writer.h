// HTTPResponseWriter: a response writer wrapper that records the status and
// the number of body bytes of an answer, for the access log and the request
// metrics.
// Not thread-safe: one per request.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/http/headers.h"
#include "lib/http/response_writer.h"

namespace lib::observability::logging {

class HTTPResponseWriter : public lib::http::ResponseWriter {
 public:
  // inner must outlive the wrapper.
  explicit HTTPResponseWriter(lib::http::ResponseWriter& inner) : inner_(inner) {}
  HTTPResponseWriter(const HTTPResponseWriter&) = delete;
  HTTPResponseWriter& operator=(const HTTPResponseWriter&) = delete;

  lib::http::Headers& Header() override { return inner_.Header(); }
  // Records the status that goes out: a status given after the answer began
  // is ignored by the inner writer, so it is not recorded either.
  void WriteHeader(int status) override;
  // Counts the bytes before writing, so a failed write is counted too.
  lib::Error Write(std::string_view data) override;
  lib::Error Flush() override { return inner_.Flush(); }
  bool Started() const override { return inner_.Started(); }
  void Abort() override { inner_.Abort(); }

  uint64_t ResponseBytes() const { return responseBytes_; }
  int StatusCode() const { return statusCode_; }

 private:
  lib::http::ResponseWriter& inner_;
  uint64_t responseBytes_ = 0;
  int statusCode_ = 200;
};

// Starts with status 200 and no bytes.
inline HTTPResponseWriter NewHTTPResponseWriter(lib::http::ResponseWriter& inner) { return HTTPResponseWriter(inner); }

}  // namespace lib::observability::logging
