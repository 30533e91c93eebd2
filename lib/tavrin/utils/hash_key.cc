/*
 * Turns a key of any length into 64 upper-case hexadecimal digits of its SHA-256 digest.
 */
#include <openssl/sha.h>

#include "lib/tavrin/utils/cache.h"

namespace lib::tavrin::utils {

std::string HashKey(std::string_view key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    // High half first: the byte 0xBA becomes 'B', then 'A'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace lib::tavrin::utils
