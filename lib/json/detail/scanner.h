// The one reader of JSON text: blanks, literals, numbers, strings with their
// escapes (Reader), nesting up to kMaxDepth over a whole text (Scanner), and
// the errors "invalid JSON: <what> at offset <n>". A builder decides what the
// tokens become (values, compact text, slices of the input); the stream
// parser drives Reader one step at a time over a text in pieces.
// Not thread-safe: one scanner per text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/error.h"
#include "lib/format/utf8.h"
#include "lib/json/value.h"

namespace lib::json::detail {

inline bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline bool IsLetter(char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }

// Bytes that would continue a number or literal: "01", "1x", "truex" are
// refused as a whole rather than split.
inline bool ContinuesToken(char c) {
  return IsDigit(c) || IsLetter(c) || c == '.' || c == '+' || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

inline constexpr uint64_t kOnes = 0x0101010101010101u;
inline constexpr uint64_t kHighs = 0x8080808080808080u;

// Non-zero when one of the 8 bytes of x is c (it may also flag bytes after
// such a one).
constexpr uint64_t HasByte(uint64_t x, uint8_t c) {
  const uint64_t v = x ^ (kOnes * c);
  return (v - kOnes) & ~v & kHighs;
}

// Offset of the first byte of text that is not valid UTF-8, or text.size().
size_t FirstInvalidUtf8(std::string_view text);

// "invalid JSON: <what> at offset <at>".
Error SyntaxError(std::string_view what, size_t at);

// Finds the first invalid UTF-8 byte of a text handed over in pieces, at the
// offset FirstInvalidUtf8 gives for the whole text; a sequence may be split
// between pieces.
class Utf8Checker {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Checks the next piece, which starts at offset base of the text. The
  // offset of the first invalid byte found so far, or kNone.
  size_t Check(std::string_view piece, size_t base);
  // At the end of the text, where a sequence left open is invalid.
  size_t End();
  // The first invalid byte found so far, or kNone.
  size_t bad() const { return bad_; }
  // Where the sequence left open by the last piece starts, or kNone.
  size_t open_at() const { return held_n_ != 0 ? held_at_ : kNone; }

 private:
  char held_[4] = {};
  size_t held_n_ = 0;
  size_t held_at_ = 0;
  size_t bad_ = kNone;
};

// The tokens of one text: blanks, literals, numbers and strings with their
// escapes. Shared by the recursive scanner below and the stream parser,
// which reads a text handed over in pieces. On a failure the first fault is
// kept with its place.
class Reader {
 public:
  // scratch holds the text of an unescaped string with escapes.
  Reader(std::string_view text, std::string& scratch)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), text_(scratch) {}

  const char* begin() const { return begin_; }
  const char* end() const { return end_; }
  // The current place.
  const char* at() const { return p_; }
  void MoveTo(const char* p) { p_ = p; }
  bool AtEnd() const { return p_ == end_; }

  void SkipBlanks() {
    while (p_ != end_ && IsBlank(*p_)) ++p_;
  }

  // Fails with what at the current place, or at where.
  bool Fail(const char* what) { return Fail(what, p_); }
  bool Fail(const char* what, const char* where) {
    what_ = what;
    where_ = where;
    return false;
  }

  // The first fault, once a step has returned false.
  const char* what() const { return what_; }
  const char* where() const { return where_; }
  Error error() const { return SyntaxError(what_, static_cast<size_t>(where_ - begin_)); }

  // The literal word at the current place, not followed by a byte that
  // would continue it.
  bool ReadLiteral(std::string_view word) {
    const size_t left = static_cast<size_t>(end_ - p_);
    if (left < word.size() || std::memcmp(p_, word.data(), word.size()) != 0 ||
        (left > word.size() && ContinuesToken(p_[word.size()]))) {
      return Fail("invalid literal", p_);
    }
    p_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool ReadNumber(std::string_view& text) {
    const char* const start = p_;
    const char* q = p_;
    auto digits = [&] {
      const char* const first = q;
      while (q != end_ && IsDigit(*q)) ++q;
      return q != first;
    };
    if (*q == '-') ++q;
    if (q != end_ && *q == '0') {
      ++q;
    } else if (!digits()) {
      return Fail("invalid number", start);
    }
    if (q != end_ && *q == '.') {
      ++q;
      if (!digits()) return Fail("invalid number", start);
    }
    if (q != end_ && (*q | 0x20) == 'e') {
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (!digits()) return Fail("invalid number", start);
    }
    if (q != end_ && ContinuesToken(*q)) return Fail("invalid number", start);
    text = std::string_view(start, static_cast<size_t>(q - start));
    p_ = q;
    return true;
  }

  static bool EndsPlainRun(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

  // The string whose opening quote is at the current place. Unescaped
  // (kDecode): a view of the input when it has no escapes, else of the
  // scratch text; otherwise the checked text between the quotes.
  template <bool kDecode>
  bool ReadString(std::string_view& out) {
    const char* const open = p_;
    const char* q = PlainRun(open + 1);
    if (q == end_) return Fail("unclosed string", open);
    if (*q == '"') {
      out = std::string_view(open + 1, static_cast<size_t>(q - open - 1));
      p_ = q + 1;
      return true;
    }
    if constexpr (kDecode) text_.assign(open + 1, q);
    while (true) {
      if (*q != '\\') return Fail("unescaped control character in string", q);
      if (!Unescape<kDecode>(open, q)) return false;
      const char* const run = q;
      q = PlainRun(q);
      if constexpr (kDecode) text_.append(run, q);
      if (q == end_) return Fail("unclosed string", open);
      if (*q == '"') break;
    }
    if constexpr (kDecode) {
      out = text_;
    } else {
      out = std::string_view(open + 1, static_cast<size_t>(q - open - 1));
    }
    p_ = q + 1;
    return true;
  }

 protected:
  // Non-zero when one of the 8 bytes of x is a quote, a backslash or a
  // control character (it may also flag bytes after such a one).
  static constexpr uint64_t WordEndsPlainRun(uint64_t x) {
    return ((x - kOnes * 0x20) & ~x & kHighs) | HasByte(x, '"') | HasByte(x, '\\');
  }

  // The first byte at or after q that ends a run of plain string bytes, or
  // end_. The UTF-8 is checked apart, so bytes past 0x7F are plain.
  const char* PlainRun(const char* q) const {
    while (end_ - q >= 8) {
      uint64_t word;
      std::memcpy(&word, q, 8);
      if (WordEndsPlainRun(word) != 0) break;
      q += 8;
    }
    while (q != end_ && !EndsPlainRun(*q)) ++q;
    return q;
  }

  // Checks the escape at q (a backslash) and moves q past it; with kDecode
  // its text is appended to the scratch text.
  template <bool kDecode>
  bool Unescape(const char* open, const char*& q) {
    const char* const escape = q;
    if (end_ - q < 2) return Fail("unclosed string", open);
    [[maybe_unused]] char c;
    switch (q[1]) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(q + 2, cp)) return Fail("invalid string escape", escape);
        q += 6;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // Only a high surrogate followed by the escape of a low one is text.
          uint32_t low;
          if (cp > 0xDBFF || end_ - q < 6 || q[0] != '\\' || q[1] != 'u' || !Hex4(q + 2, low) || low < 0xDC00 ||
              low > 0xDFFF) {
            return Fail("lone surrogate in string escape", escape);
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          q += 6;
        }
        if constexpr (kDecode) lib::format::AppendUtf8(text_, cp);
        return true;
      }
      default: return Fail("invalid string escape", escape);
    }
    if constexpr (kDecode) text_.push_back(c);
    q += 2;
    return true;
  }

  static int HexDigit(char c) {
    if (IsDigit(c)) return c - '0';
    const int l = c | 0x20;
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
  }

  bool Hex4(const char* h, uint32_t& cp) const {
    if (end_ - h < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(h[i]);
      if (d < 0) return false;
      cp = cp << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string& text_;
  const char* what_ = nullptr;
  const char* where_ = nullptr;
};

// A recursive descent over one text. The builder B, held by the scanner so
// that its state is one step away in the hot loop, is called for a slot S
// that a value goes into (a small struct; S::kDecode says whether its
// strings, and its members' names when it is an object, come unescaped or
// as their checked text between the quotes):
//   String(S, text), Number(S, text), Bool(S, b), Null(S)
//   EmptyArray(S); BeginArray(S, depth) -> A; Element(A&, at) -> slot;
//     ElementEnd(A&, end); EndArray(A&, S)
//   EmptyObject(S); BeginObject(S, depth) -> O; Name(O&, name) -> N;
//     Member(O&, N, at) -> slot; MemberEnd(O&, end); EndObject(O&, S)
// where at/end bound the element's or member value's text. A name's text
// lives only until the next string is read.
template <class B>
class Scanner : public Reader {
 public:
  // scratch holds the text of an unescaped string with escapes; args make
  // the builder, which the scanner holds.
  template <class... A>
  Scanner(std::string_view text, std::string& scratch, A&&... args)
      : Reader(text, scratch), b_(std::forward<A>(args)...) {}

  B& builder() { return b_; }

  // The whole text is one value, blanks around it allowed.
  template <class S>
  bool Document(S slot) {
    return Start() && ReadValue(1, slot) && Finish();
  }

  // Checks the text's UTF-8 and moves to the first byte of its value.
  bool Start() {
    const size_t bad = FirstInvalidUtf8(std::string_view(begin_, static_cast<size_t>(end_ - begin_)));
    if (begin_ + bad != end_) return Fail("invalid UTF-8", begin_ + bad);
    SkipBlanks();
    if (p_ == end_) return Fail("empty input", p_);
    return true;
  }

  // After the value: only blanks are left.
  bool Finish() {
    SkipBlanks();
    if (p_ != end_) return Fail("trailing content", p_);
    return true;
  }

  // The byte at the current place; Start has found there is one.
  char Peek() const { return *p_; }

  // A value at the current place (past blanks), for a container at depth.
  template <class S>
  bool ReadValue(int depth, S slot) {
    if (p_ == end_) return Fail("unexpected end of input", p_);
    switch (*p_) {
      case '"': {
        std::string_view s;
        if (!ReadString<S::kDecode>(s)) return false;
        b_.String(slot, s);
        return true;
      }
      case '[': return ReadArray(depth, slot);
      case '{': return ReadObject(depth, slot);
      case 't':
        if (!ReadLiteral("true")) return false;
        b_.Bool(slot, true);
        return true;
      case 'f':
        if (!ReadLiteral("false")) return false;
        b_.Bool(slot, false);
        return true;
      case 'n':
        if (!ReadLiteral("null")) return false;
        b_.Null(slot);
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        std::string_view text;
        if (!ReadNumber(text)) return false;
        b_.Number(slot, text);
        return true;
      }
      case '+':
      case '.': return Fail("invalid number", p_);
      default:
        if (IsLetter(*p_)) return Fail("invalid literal", p_);
        return Fail("expected a value", p_);
    }
  }

 private:
  template <class S>
  bool ReadArray(int depth, S slot) {
    if (depth > kMaxDepth) return Fail("nesting deeper than 512 levels", p_);
    ++p_;
    SkipBlanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      b_.EmptyArray(slot);
      return true;
    }
    auto list = b_.BeginArray(slot, depth);
    while (true) {
      if (!ReadValue(depth + 1, b_.Element(list, p_))) return false;
      b_.ElementEnd(list, p_);
      SkipBlanks();
      if (p_ == end_) return Fail("unexpected end of input", p_);
      if (*p_ == ',') {
        ++p_;
        SkipBlanks();
      } else if (*p_ == ']') {
        ++p_;
        break;
      } else {
        return Fail("expected ',' or ']'", p_);
      }
    }
    b_.EndArray(list, slot);
    return true;
  }

  template <class S>
  bool ReadObject(int depth, S slot) {
    if (depth > kMaxDepth) return Fail("nesting deeper than 512 levels", p_);
    ++p_;
    SkipBlanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      b_.EmptyObject(slot);
      return true;
    }
    auto members = b_.BeginObject(slot, depth);
    while (true) {
      if (p_ == end_) return Fail("unexpected end of input", p_);
      if (*p_ != '"') return Fail("expected a member name", p_);
      std::string_view name;
      if (!ReadString<S::kDecode>(name)) return false;
      auto member = b_.Name(members, name);
      SkipBlanks();
      if (p_ == end_) return Fail("unexpected end of input", p_);
      if (*p_ != ':') return Fail("expected ':'", p_);
      ++p_;
      SkipBlanks();
      if (!ReadValue(depth + 1, b_.Member(members, member, p_))) return false;
      b_.MemberEnd(members, p_);
      SkipBlanks();
      if (p_ == end_) return Fail("unexpected end of input", p_);
      if (*p_ == ',') {
        ++p_;
        SkipBlanks();
      } else if (*p_ == '}') {
        ++p_;
        break;
      } else {
        return Fail("expected ',' or '}'", p_);
      }
    }
    b_.EndObject(members, slot);
    return true;
  }

  B b_;
};

}  // namespace lib::json::detail
