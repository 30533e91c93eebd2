/*
 * Turns logical collection and index names into fixed-length hexadecimal names by hashing their
 * bytes. Both name functions go through New128aHexHash, so a change there would give existing
 * collections and indexes different names.
 */
#include "ambry/catalog/hashed_names.h"

namespace ambry {

namespace {

using uint128 = unsigned __int128;

constexpr uint128 make128(uint64_t hi, uint64_t lo) { return (static_cast<uint128>(hi) << 64) | lo; }

constexpr uint128 kOffsetBasis = make128(0x6c62272e07bb0142ULL, 0x62b821756295c58dULL);
// 2^88 + 0x13b
constexpr uint128 kPrime = make128(0x0000000001000000ULL, 0x000000000000013bULL);

}  // namespace

std::string New128aHexHash(std::string_view s) {
  uint128 h = kOffsetBasis;
  // The unsigned type matters: a signed char of 0xff would be sign-extended and flip all the upper
  // bits of h.
  for (unsigned char c : s) {
    h ^= c;
    // Overflow wraps modulo 2^128, as the hash requires.
    h *= kPrime;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 31; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[static_cast<unsigned>(h & 0xf)];
    h >>= 4;
  }
  return out;
}

std::string HashedCollectionName(std::string_view collection) { return New128aHexHash(collection); }

std::string HashedIndexName(std::string_view collection, std::string_view index) {
  std::string key;
  key.reserve(collection.size() + 1 + index.size());
  key.append(collection).append(":").append(index);
  return New128aHexHash(key);
}

}  // namespace ambry
