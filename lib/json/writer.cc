#include <cstdint>
#include <cstring>

#include "lib/format/utf8.h"
#include "lib/json/value.h"

namespace lib::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  const char esc[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(esc, sizeof esc);
}

// Per byte and mode: 0 copied as it is, 1 an ASCII byte to escape, 2 the
// start of a multi-byte sequence (or an invalid byte).
struct EscapeTable {
  uint8_t api[256];
  uint8_t record[256];
  constexpr EscapeTable() : api(), record() {
    for (int c = 0; c < 0x20; ++c) api[c] = record[c] = 1;
    api['"'] = record['"'] = 1;
    api['\\'] = record['\\'] = 1;
    record['<'] = record['>'] = record['&'] = 1;
    for (int c = 0x80; c < 0x100; ++c) api[c] = record[c] = 2;
  }
};
constexpr EscapeTable kEscapes;

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

// Non-zero when one of the 8 bytes of x equals c.
constexpr uint64_t HasByte(uint64_t x, uint8_t c) {
  const uint64_t v = x ^ (kOnes * c);
  return (v - kOnes) & ~v & kHighs;
}

// Non-zero when one of the 8 bytes of x may need more than a plain copy.
template <Escape mode>
uint64_t NeedsWork(uint64_t x) {
  uint64_t r = (x | ((x - kOnes * 0x20) & ~x)) & kHighs;  // >= 0x80 or < 0x20
  r |= HasByte(x, '"') | HasByte(x, '\\');
  if constexpr (mode == Escape::kRecord) r |= HasByte(x, '<') | HasByte(x, '>') | HasByte(x, '&');
  return r;
}

template <Escape mode>
void AppendQuotedIn(std::string& out, std::string_view s) {
  const uint8_t* table = mode == Escape::kApi ? kEscapes.api : kEscapes.record;
  const char* const p = s.data();
  const size_t n = s.size();
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (true) {
    // Skip plain bytes, eight at a time while they last.
    uint64_t word;
    while (i + 8 <= n) {
      std::memcpy(&word, p + i, 8);
      if (NeedsWork<mode>(word) != 0) break;
      i += 8;
    }
    while (i < n && table[static_cast<unsigned char>(p[i])] == 0) ++i;
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(p[i]);
    if (table[b] == 1) {
      out.append(p + run, i - run);
      switch (b) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: AppendUnicodeEscape(out, b);
      }
      run = ++i;
      continue;
    }
    const size_t len = lib::format::Utf8SequenceLength(s, i);
    if (len == 0) {
      // Invalid UTF-8 is written as the replacement character.
      out.append(p + run, i - run);
      out.append("\\ufffd", 6);
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript parsers.
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8) {
      out.append(p + run, i - run);
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(p[i + 2]) & 1));
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, Escape mode) {
  if (mode == Escape::kApi) {
    AppendQuotedIn<Escape::kApi>(out, s);
  } else {
    AppendQuotedIn<Escape::kRecord>(out, s);
  }
}

void Write(std::string& out, const Value& v, Escape mode) {
  switch (v.type()) {
    case Type::kNull: out += "null"; break;
    case Type::kBool: out += v.as_bool() ? "true" : "false"; break;
    case Type::kNumber: out += v.number_text(); break;
    case Type::kString: AppendQuoted(out, v.as_string(), mode); break;
    case Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        Write(out, e, mode);
      }
      out.push_back(']');
      break;
    }
    case Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, name, mode);
        out.push_back(':');
        Write(out, e, mode);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string Serialize(const Value& v, Escape mode) {
  std::string out;
  Write(out, v, mode);
  return out;
}

}  // namespace lib::json
