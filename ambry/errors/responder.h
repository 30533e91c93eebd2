// ErrorResponder: what Serve fills for a handler; every operation's Default
// responder implements it. DefaultResponder is the common implementation.
// Not thread-safe: one responder per request.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "ambry/errors/response_writer.h"
#include "models/error_response.h"

namespace ambry::errors {

class ErrorResponder {
 public:
  virtual ~ErrorResponder() = default;
  // The payload is shared and only read.
  virtual void SetPayload(std::shared_ptr<const models::ErrorResponse> payload) = 0;
  virtual void SetStatusCode(int code) = 0;
  virtual void WriteResponse(ResponseWriter& w, const Producer& producer) = 0;
};

// Raised by WriteResponse when the producer fails; the request's panic guard
// answers it. A client that closed the connection is not a producer failure:
// WriteResponse logs it at debug level and returns.
class ProducerFailure : public std::runtime_error {
 public:
  explicit ProducerFailure(const std::string& message) : std::runtime_error(message) {}
};

// Stores a status (500 until set) and an optional payload; WriteResponse
// writes the status, then the payload when one is set.
class DefaultResponder : public ErrorResponder {
 public:
  explicit DefaultResponder(int code = 500) : code_(code > 0 ? code : 500) {}

  void SetPayload(std::shared_ptr<const models::ErrorResponse> payload) override { payload_ = std::move(payload); }
  void SetStatusCode(int code) override { code_ = code; }
  void WriteResponse(ResponseWriter& w, const Producer& producer) override;

  int Code() const { return code_; }
  const std::shared_ptr<const models::ErrorResponse>& Payload() const { return payload_; }

 private:
  int code_;
  std::shared_ptr<const models::ErrorResponse> payload_;
};

}  // namespace ambry::errors
