/*
 * Encodes byte by byte in one loop shared by both public functions, which differ only in how a
 * blank is written.
 */
#include "lib/http/percent_encode.h"

namespace lib::http {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encode(std::string_view text, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: 0xE9 then gives the digits 14 and 9, "%E9", where a negative char
  // would index outside kHex.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) { return encode(text, true); }

std::string PercentEncode(std::string_view text) { return encode(text, false); }

}  // namespace lib::http
