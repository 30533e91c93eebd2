/*
 * Notes the status and byte count while passing each call on to the wrapped writer.
 */
#include "lib/observability/logging/response_writer.h"

namespace lib::observability::logging {

void HTTPResponseWriter::WriteHeader(int status) {
  // Tested before forwarding, because the inner WriteHeader may itself begin the answer.
  if (!inner_.Started()) statusCode_ = status;
  inner_.WriteHeader(status);
}

lib::Error HTTPResponseWriter::Write(std::string_view data) {
  responseBytes_ += data.size();
  return inner_.Write(data);
}

}  // namespace lib::observability::logging
