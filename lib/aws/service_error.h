// The failure a cloud service answers with: its error code, message, HTTP
// status and request id, read from either answer form (JSON "__type" with
// "message" or "Message"; XML <Code> and <Message>), and the codes the
// session retries.
// Thread-safe: immutable values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/http/headers.h"

namespace lib::aws {

class ServiceError : public lib::errors::Failure {
 public:
  ServiceError(std::string code, std::string message, int status, std::string request_id)
      : code_(std::move(code)), message_(std::move(message)), status_(status), request_id_(std::move(request_id)) {}
  // "<code>: <message> (status <n>, request id <id>)"
  std::string Message() const override;
  const std::string& Code() const { return code_; }
  const std::string& ServiceMessage() const { return message_; }
  int Status() const { return status_; }
  const std::string& RequestID() const { return request_id_; }

 private:
  std::string code_;
  std::string message_;
  int status_;
  std::string request_id_;
};

// The service error of a non-2xx answer. Without a code in the body the code
// names the status ("NotFound", "PreconditionFailed", ...).
Error ParseServiceError(int status, const lib::http::Headers& headers, std::string_view body);

// The code of the ServiceError err holds or wraps; empty when none.
std::string_view ErrorCode(const Error& err);
inline bool HasErrorCode(const Error& err, std::string_view code) { return !code.empty() && ErrorCode(err) == code; }

// Codes that mean "slow down": retried after a longer pause.
bool IsThrottlingCode(std::string_view code);
// Codes of passing failures that are retried, whatever the status.
bool IsTransientCode(std::string_view code);

}  // namespace lib::aws
