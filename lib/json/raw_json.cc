#include "lib/json/raw_json.h"

#include <cstdint>

#include "lib/format/utf8.h"

namespace lib::json {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4), or -1.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// Walks one JSON text, checking it, and optionally writes its compact form.
class Scanner {
 public:
  Scanner(std::string_view text, std::string* out, Escape mode) : s_(text), out_(out), mode_(mode) {}

  // The whole text is one value.
  Error Document() {
    skipBlanks();
    if (i_ == s_.size()) return fail("empty input", i_);
    if (Error err = value(0)) return err;
    return finish();
  }

  // The whole text is one object; its members are collected.
  Error Members(std::vector<RawMember>& members) {
    members.clear();
    skipBlanks();
    if (i_ == s_.size()) return fail("empty input", i_);
    if (s_[i_] != '{') return fail("not an object", i_);
    ++i_;
    skipBlanks();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return finish();
    }
    while (true) {
      skipBlanks();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a member name", i_);
      const size_t name_start = i_;
      if (Error err = string()) return err;
      RawMember m;
      m.name = Decode(s_.substr(name_start + 1, i_ - name_start - 2));
      skipBlanks();
      if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':' after a member name", i_);
      ++i_;
      skipBlanks();
      const size_t value_start = i_;
      if (Error err = value(1)) return err;
      m.value = s_.substr(value_start, i_ - value_start);
      members.push_back(std::move(m));
      skipBlanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return finish();
      }
      return fail("expected ',' or '}'", i_);
    }
  }

  // The whole text is one array; its elements are collected.
  Error Elements(std::vector<std::string_view>& elements) {
    elements.clear();
    skipBlanks();
    if (i_ == s_.size()) return fail("empty input", i_);
    if (s_[i_] != '[') return fail("not an array", i_);
    ++i_;
    skipBlanks();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return finish();
    }
    while (true) {
      skipBlanks();
      const size_t start = i_;
      if (Error err = value(1)) return err;
      elements.push_back(s_.substr(start, i_ - start));
      skipBlanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return finish();
      }
      return fail("expected ',' or ']'", i_);
    }
  }

 private:
  Error finish() {
    skipBlanks();
    if (i_ != s_.size()) return fail("trailing content", i_);
    return Error();
  }

  void skipBlanks() {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
  }

  void put(char c) {
    if (out_ != nullptr) out_->push_back(c);
  }
  void put(std::string_view t) {
    if (out_ != nullptr) out_->append(t);
  }

  Error value(int depth) {
    if (i_ >= s_.size()) return fail("unexpected end", i_);
    switch (s_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (s_[i_] == '-' || IsDigit(s_[i_])) return number();
        return fail("unexpected character", i_);
    }
  }

  Error object(int depth) {
    if (depth > kMaxDepth) return fail("nesting deeper than 512 levels", i_);
    ++i_;
    put('{');
    skipBlanks();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      put('}');
      return Error();
    }
    while (true) {
      skipBlanks();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a member name", i_);
      if (Error err = string()) return err;
      skipBlanks();
      if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':' after a member name", i_);
      ++i_;
      put(':');
      skipBlanks();
      if (Error err = value(depth)) return err;
      skipBlanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        put(',');
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        put('}');
        return Error();
      }
      return fail("expected ',' or '}'", i_);
    }
  }

  Error array(int depth) {
    if (depth > kMaxDepth) return fail("nesting deeper than 512 levels", i_);
    ++i_;
    put('[');
    skipBlanks();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      put(']');
      return Error();
    }
    while (true) {
      skipBlanks();
      if (Error err = value(depth)) return err;
      skipBlanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        put(',');
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        put(']');
        return Error();
      }
      return fail("expected ',' or ']'", i_);
    }
  }

  Error literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail("invalid literal", i_);
    i_ += word.size();
    put(word);
    return Error();
  }

  Error number() {
    const size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (i_ < s_.size() && IsDigit(s_[i_])) {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    } else {
      return fail("invalid number", start);
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return fail("invalid number", start);
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return fail("invalid number", start);
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (IsDigit(s_[i_]) || s_[i_] == '.' || s_[i_] == '-' || s_[i_] == '+')) {
      return fail("invalid number", start);
    }
    put(s_.substr(start, i_ - start));
    return Error();
  }

  // At the opening quote; ends after the closing one. Escapes are checked
  // and kept; the writer's extra escapes are applied to the copy.
  Error string() {
    const size_t start = i_;
    ++i_;
    size_t run = start;  // start of the bytes not yet copied
    auto replace = [&](size_t at, size_t len, std::string_view with) {
      if (out_ == nullptr) return;
      out_->append(s_.data() + run, at - run);
      out_->append(with);
      run = at + len;
    };
    while (true) {
      if (i_ >= s_.size()) return fail("unclosed string", start);
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        break;
      }
      if (c == '\\') {
        if (Error err = escape()) return err;
        continue;
      }
      if (c < 0x20) return fail("unescaped control character in string", i_);
      if (c < 0x80) {
        if (mode_ == Escape::kRecord && (c == '<' || c == '>' || c == '&')) {
          replace(i_, 1, c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
        }
        ++i_;
        continue;
      }
      const size_t len = lib::format::Utf8SequenceLength(s_, i_);
      if (len == 0) return fail("invalid UTF-8", i_);
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s_[i_ + 1]) == 0x80 &&
          (static_cast<unsigned char>(s_[i_ + 2]) & 0xFE) == 0xA8) {
        replace(i_, 3, (static_cast<unsigned char>(s_[i_ + 2]) & 1) ? "\\u2029" : "\\u2028");
      }
      i_ += len;
    }
    if (out_ != nullptr) out_->append(s_.data() + run, i_ - run);
    return Error();
  }

  // At a backslash inside a string.
  Error escape() {
    const size_t at = i_;
    if (i_ + 1 >= s_.size()) return fail("invalid string escape", at);
    switch (s_[i_ + 1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        i_ += 2;
        return Error();
      case 'u': break;
      default: return fail("invalid string escape", at);
    }
    const int32_t cp = Hex4(s_, i_ + 2);
    if (cp < 0) return fail("invalid string escape", at);
    i_ += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid UTF-8 in escaped text", at);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const int32_t low = i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u' ? Hex4(s_, i_ + 2) : -1;
      if (low < 0xDC00 || low > 0xDFFF) return fail("invalid UTF-8 in escaped text", at);
      i_ += 6;
    }
    return Error();
  }

  Error fail(std::string_view what, size_t at) const {
    std::string message = "invalid JSON: ";
    message += what;
    message += " at offset ";
    message += std::to_string(at);
    return errors::New(std::move(message));
  }

  // The text of a checked string's contents, escapes resolved.
  static std::string Decode(std::string_view body) {
    if (body.find('\\') == std::string_view::npos) return std::string(body);
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size();) {
      if (body[i] != '\\') {
        out.push_back(body[i++]);
        continue;
      }
      const char e = body[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = static_cast<uint32_t>(Hex4(body, i));
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const auto low = static_cast<uint32_t>(Hex4(body, i + 2));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
          lib::format::AppendUtf8(out, cp);
          break;
        }
        default: out.push_back(e);  // '"', '\\', '/'
      }
    }
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string* out_;
  Escape mode_;
};

}  // namespace

Error Compact(std::string& out, std::string_view text, Escape mode) {
  return Scanner(text, &out, mode).Document();
}

Error SplitObject(std::string_view text, std::vector<RawMember>& members) {
  return Scanner(text, nullptr, Escape::kApi).Members(members);
}

Error SplitArray(std::string_view text, std::vector<std::string_view>& elements) {
  return Scanner(text, nullptr, Escape::kApi).Elements(elements);
}

}  // namespace lib::json
