/*
 * Turns OpenSSL's queued errors into one Error and empties the queue, so that old entries cannot
 * colour a later failure.
 */
#include "lib/jose/detail/openssl.h"

#include <openssl/err.h>

#include <string>

namespace lib::jose::detail {

Error OpenSslError(std::string_view what) {
  // Takes the most recent entry, before the queue is cleared.
  const unsigned long code = ERR_peek_last_error();
  std::string message(what);
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  ERR_clear_error();
  return errors::New(std::move(message));
}

void ClearOpenSslErrors() { ERR_clear_error(); }

}  // namespace lib::jose::detail
