#include "lib/http/errors.h"

namespace lib::http {

const Error& ErrClientClosed() {
  static const Error err = errors::New("http: client connection closed");
  return err;
}

}  // namespace lib::http
