/*
 * Holds the closed-client error as one shared instance and recognises time-outs by either a passed
 * deadline or a timed-out URLError.
 */
#include "lib/http/errors.h"

#include "lib/context/context.h"

namespace lib::http {

const Error& ErrClientClosed() {
  static const Error err = errors::New("http: client connection closed");
  return err;
}

bool IsTimeout(const Error& err) {
  if (err.Is(DeadlineExceeded())) return true;
  const URLError* u = err.As<URLError>();
  return u != nullptr && u->Timeout();
}

}  // namespace lib::http
