/*
 * Converts bytes to and from base64 in the standard and the URL alphabet. The public functions
 * choose an alphabet and a padding rule and leave the work to one encoder and one decoder, which
 * differ between the variants only by the table passed in. The decoder knows no padding:
 * DecodeBase64 strips it first. Bad input comes back as an error, and the bit patterns that would
 * let two texts mean the same bytes are refused.
 */
#include "lib/base64/base64.h"

#include <array>
#include <cstdint>

namespace lib::base64 {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kInvalid = 0xFF;

// Inverts an alphabet at compile time. Only the last two characters vary, so '-' is 62 in the URL
// table and kInvalid in the standard one.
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
  const size_t rest = text.size() % 4;
  // A single left-over character carries 6 bits, too few for a byte.
  if (rest == 1) return errors::New(std::string("invalid ") + name + ": bad length");
  // Exact size, so nothing is trimmed later: 7 characters give 1 * 3 + 2 = 5 bytes.
  std::string out(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  // Finds the first bad character from a group's start. The loop has no end test, so call it only
  // when that group is known to hold one.
  auto bad = [&](size_t at) {
    for (size_t i = at;; ++i) {
      if (table[in[i]] == kInvalid) {
        return errors::New(std::string("invalid ") + name + ": bad character at offset " + std::to_string(i));
      }
    }
  };
  // Whole groups: four characters to three bytes; a character outside the
  // alphabet maps to kInvalid, whose high bits no valid value has.
  const size_t full = text.size() - rest;
  for (size_t i = 0; i < full; i += 4, o += 3) {
    const uint32_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    if (((a | b | c | d) & 0xC0) != 0) return bad(i);
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (rest != 0) {
    const uint32_t a = table[in[full]], b = table[in[full + 1]], c = rest == 3 ? table[in[full + 2]] : 0;
    if (((a | b | c) & 0xC0) != 0) return bad(full);
    // "QQ" gives v = 0x410000, whose low 16 bits are zero, and decodes to "A"; "QR" gives 0x411000
    // and is refused.
    const uint32_t v = (a << 18) | (b << 12) | (c << 6);
    // Left-over bits (4 after one byte, 2 after two) must be zero, else two
    // texts would give one value.
    if ((rest == 2 && (v & 0xFFFF) != 0) || (rest == 3 && (v & 0xFF) != 0)) {
      return errors::New(std::string("invalid ") + name + ": non-zero trailing bits");
    }
    o[0] = static_cast<uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

void encode(std::string& out, std::string_view bytes, const char* alphabet, bool pad) {
  // Room for the padded length, a little more than unpadded output needs. It may move the storage
  // of out, so bytes must not point into out.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or above would otherwise turn negative
    // and spoil the higher bits.
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // Missing bytes count as zero bits, which is what decode demands of the trailing bits.
  uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
}

}  // namespace

void AppendBase64Url(std::string& out, std::string_view bytes) { encode(out, bytes, kUrlAlphabet, false); }

void AppendBase64(std::string& out, std::string_view bytes) { encode(out, bytes, kStdAlphabet, true); }

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

std::string EncodeBase64Url(std::string_view bytes) {
  std::string out;
  AppendBase64Url(out, bytes);
  return out;
}

// Padding is not accepted: "QQ==" fails with a bad character at offset 2.
Result<std::string> DecodeBase64Url(std::string_view text) { return decode(text, kUrlTable, "base64url"); }

Result<std::string> DecodeBase64(std::string_view text) {
  // Padding is optional, but if present it must fill the text to a multiple of 4. At most two '='
  // are removed; a third reaches decode and fails there, as "A===" does at offset 1.
  if (!text.empty() && text.back() == '=') {
    if (text.size() % 4 != 0) return errors::New("invalid base64: bad padding");
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 0 || text.size() % 4 == 1) return errors::New("invalid base64: bad padding");
  }
  return decode(text, kStdTable, "base64");
}

// Refuses the unpadded form that DecodeBase64 accepts: "QQ" fails here, "QQ==" passes. Empty text
// passes and yields an empty string.
Result<std::string> DecodeBase64Padded(std::string_view text) {
  if (text.size() % 4 != 0) return errors::New("invalid base64: padding missing");
  return DecodeBase64(text);
}

}  // namespace lib::base64
