/*
 * Encodes bytes as unpadded URL-safe base64 and decodes both that form and the standard alphabet.
 * The two decoders share one strict loop and differ in their lookup table, the name put in error
 * messages and the padding, which the standard decoder strips first.
 */
#include "lib/jose/base64url.h"

#include <array>
#include <cstdint>

namespace lib::jose {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values end at 63, so this marker cannot be mistaken for one.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeTable(char c62, char c63) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<uint8_t>(i);
    t['a' + i] = static_cast<uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(52 + i);
  t[static_cast<uint8_t>(c62)] = 62;
  t[static_cast<uint8_t>(c63)] = 63;
  return t;
}

constexpr auto kUrlTable = MakeTable('-', '_');
constexpr auto kStdTable = MakeTable('+', '/');

Result<std::string> decode(std::string_view text, const std::array<uint8_t, 256>& table, const char* name) {
  // One symbol beyond a full group carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return errors::New(std::string("invalid ") + name + ": bad length");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t v = table[static_cast<uint8_t>(text[i])];
    if (v == kInvalid) return errors::New(std::string("invalid ") + name + ": bad character at offset " + std::to_string(i));
    // Old bits may fall off the top of acc, as only the lowest 14 matter at most. For "YQ", 24 and
    // 16 give 1552 with 12 bits; shifting by 4 yields 97, "a", and leaves four zero bits. "YR"
    // gives 1553, whose left-over 1 is refused.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits (2 or 4) must be zero, else two texts would give one value.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return errors::New(std::string("invalid ") + name + ": non-zero trailing bits");
  }
  return out;
}

}  // namespace

void AppendBase64Url(std::string& out, std::string_view bytes) {
  // Exact length, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 symbols.
  out.reserve(out.size() + (bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts to uint8_t, a signed char above 0x7F would spread its sign bits over the
    // other bytes.
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
    out.push_back(kUrlAlphabet[(v >> 6) & 63]);
    out.push_back(kUrlAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
    out.push_back(kUrlAlphabet[(v >> 6) & 63]);
  }
}

std::string EncodeBase64Url(std::string_view bytes) {
  std::string out;
  AppendBase64Url(out, bytes);
  return out;
}

Result<std::string> DecodeBase64Url(std::string_view text) { return decode(text, kUrlTable, "base64url"); }

Result<std::string> DecodeBase64(std::string_view text) {
  if (!text.empty() && text.back() == '=') {
    // Padding must complete a group of four, so "YQ==" passes and "YQ=" does not.
    if (text.size() % 4 != 0) return errors::New("invalid base64: bad padding");
    text.remove_suffix(1);
    // At most two signs are stripped; a third stays in the text and decode refuses it as a bad
    // character.
    if (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 0 || text.size() % 4 == 1) return errors::New("invalid base64: bad padding");
  }
  return decode(text, kStdTable, "base64");
}

}  // namespace lib::jose
