// Failures of the HTTP layer that callers test for by identity.
// Thread-safe: the values are immutable.
#pragma once

#include <string>
#include <utility>

#include "lib/errors/error.h"

namespace lib::http {

// The client went away (or the connection was cut) before the answer was
// complete: what ResponseWriter::Write and body reads return then. Test
// with err.Is(ErrClientClosed()); wrapped forms say why (a write deadline).
const Error& ErrClientClosed();

// A failed transfer of an outgoing call, as the network transport reports it:
// `<method> "<url without query>": <what>`. Timeout() is true when the call
// ran out of time (connecting, the call's limit, or a transfer that stalled).
class URLError : public errors::Failure {
 public:
  URLError(std::string message, bool timeout) : message_(std::move(message)), timeout_(timeout) {}
  std::string Message() const override { return message_; }
  bool Timeout() const { return timeout_; }

 private:
  std::string message_;
  bool timeout_;
};

// True when err, or a cause of it, is a URLError that timed out or the
// deadline of the call's context.
bool IsTimeout(const Error& err);

}  // namespace lib::http
