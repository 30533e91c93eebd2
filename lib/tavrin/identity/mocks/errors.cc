/*
 * Each failure sits in a function-local static, built on its first call under the thread-safe
 * initialization C++ guarantees. The identifier generator shares no state with them and formats
 * sixteen fresh random bytes on each call.
 */
#include "lib/tavrin/identity/mocks/errors.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "lib/tavrin/httpx/identity_error.h"

namespace lib::tavrin::identity::mocks {
namespace {

Error fixed(int status, const char* message) { return httpx::NewIdentityError(status, "", message); }

}  // namespace

const Error& ErrMockNotImplemented() {
  static const Error err = fixed(501, "Not Implemented for Mock");
  return err;
}
const Error& ErrMockNotAuthorized() {
  static const Error err = fixed(401, "Not Authorized for Mock");
  return err;
}
const Error& ErrMockNotFound() {
  static const Error err = fixed(404, "Not Found for Mock");
  return err;
}
// Forwarding, rather than holding a second static, keeps an identity comparison true whichever of
// the two names a caller uses.
const Error& ErrMockNotFoundTrovaError() { return ErrMockNotFound(); }
const Error& ErrMockConflict() {
  static const Error err = fixed(409, "Conflict for Mock");
  return err;
}
const Error& ErrMockForbidden() {
  static const Error err = fixed(403, "");
  return err;
}

std::string NewMockIdentifier() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fprintf(stderr, "in-memory identity service: the random source failed\n");
    std::abort();
  }
  // For example, 0xab in b[6] becomes 0x4b and 0xff in b[8] becomes 0xbf; the other 122 bits stay
  // random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "mock";
  // 4 for the prefix, 32 hex digits and 4 dashes.
  id.reserve(40);
  for (int i = 0; i < 16; ++i) {
    // The dashes split the digits 8-4-4-4-12; none separates the prefix from the first digit.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0x0f]);
  }
  return id;
}

}  // namespace lib::tavrin::identity::mocks
