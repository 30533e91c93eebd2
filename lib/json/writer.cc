#include <charconv>
#include <cmath>

#include "lib/json/value.h"

namespace lib::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t ValidSequence(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Which ASCII bytes need escaping, per mode.
struct EscapeTable {
  bool api[128];
  bool record[128];
  constexpr EscapeTable() : api(), record() {
    for (int c = 0; c < 0x20; ++c) api[c] = record[c] = true;
    api['"'] = record['"'] = true;
    api['\\'] = record['\\'] = true;
    record['<'] = record['>'] = record['&'] = true;
  }
};
constexpr EscapeTable kEscapes;

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, Escape mode) {
  const bool* table = mode == Escape::kApi ? kEscapes.api : kEscapes.record;
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!table[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, b);
      }
      run = ++i;
      continue;
    }
    const size_t n = ValidSequence(s, i);
    if (n == 0) {
      // Invalid UTF-8 is written as the replacement character.
      out.append(s.data() + run, i - run);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript parsers.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + run, i - run);
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      i += 3;
      run = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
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
