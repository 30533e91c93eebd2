#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "lib/errors/error.h"
#include "lib/format/utf8.h"
#include "lib/json/value.h"

namespace lib::json {
namespace {

// Lengths inside values are 32-bit.
constexpr size_t kMaxInput = std::numeric_limits<uint32_t>::max();

// An array with more elements than this takes over the buffer it was
// gathered in (shrunk to its size) rather than a copy, so that a huge array
// is never held twice.
constexpr size_t kAdoptedElements = 4096;

// Scratch bytes a thread keeps between parses; the rest is freed after each.
constexpr size_t kKeptScratch = 256 << 10;

// Objects up to this many members find repeated names by a linear search;
// larger ones fold them at the end.
constexpr size_t kLinearMembers = 16;

// Per depth, the elements or members of the container open at that depth,
// gathered before they move into one allocation of their exact number; and
// the text of a string with escapes.
struct Scratch {
  std::vector<Array> arrays = std::vector<Array>(kMaxDepth + 1);
  std::vector<Object> objects = std::vector<Object>(kMaxDepth + 1);
  std::string text;
  int deepest = 0;  // no buffer is held past this depth

  // Empties the lists (a failed parse leaves document text in them) and
  // frees buffers past what a thread keeps.
  void Done(int depth) {
    size_t kept = text.capacity();
    if (kept > kKeptScratch) {
      std::string().swap(text);
      kept = 0;
    }
    const int last = std::max(depth, deepest);
    deepest = 0;
    for (int d = 1; d <= last; ++d) {
      if (Keep(arrays[d], kept) | Keep(objects[d], kept)) deepest = d;
    }
  }

  // True when the list keeps a buffer.
  template <class List>
  static bool Keep(List& list, size_t& kept) {
    list.clear();
    const size_t bytes = list.capacity() * sizeof(typename List::value_type);
    if (kept + bytes > kKeptScratch) {
      List().swap(list);
      return false;
    }
    kept += bytes;
    return bytes != 0;
  }
};

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
bool IsLetter(char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }

// Bytes that would continue a number or literal: "01", "1x", "truex" are
// refused as a whole rather than split.
bool ContinuesToken(char c) {
  return IsDigit(c) || IsLetter(c) || c == '.' || c == '+' || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool EndsPlainRun(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

constexpr uint64_t HasByte(uint64_t x, uint8_t c) {
  const uint64_t v = x ^ (kOnes * c);
  return (v - kOnes) & ~v & kHighs;
}

// Non-zero when one of the 8 bytes of x is a quote, a backslash or a control
// character (it may also flag bytes after such a one).
constexpr uint64_t WordEndsPlainRun(uint64_t x) {
  return ((x - kOnes * 0x20) & ~x & kHighs) | HasByte(x, '"') | HasByte(x, '\\');
}

int HexDigit(char c) {
  if (IsDigit(c)) return c - '0';
  const int l = c | 0x20;
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// Replaces out by a value built in its place (no temporary to move).
template <class... A>
void Emplace(Value& out, A&&... args) {
  std::destroy_at(&out);
  new (&out) Value(std::forward<A>(args)...);
}

bool SameName(const std::string& a, std::string_view b) {
  return a.size() == b.size() && (b.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), b.size()) == 0));
}

// Folds repeated names of an object into the first member of that name,
// which takes the last value. Sorting member indexes by name keeps the cost
// O(n log n) whatever the names are; a hash of names chosen by the sender
// could be made to collide.
void FoldRepeatedNames(Object& members) {
  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].first < members[b].first; });
  std::vector<bool> drop;
  for (size_t g = 0; g < order.size();) {
    size_t e = g + 1;
    while (e < order.size() && members[order[e]].first == members[order[g]].first) ++e;
    if (e - g > 1) {
      if (drop.empty()) drop.assign(members.size(), false);
      members[order[g]].second = std::move(members[order[e - 1]].second);
      for (size_t i = g + 1; i < e; ++i) drop[order[i]] = true;
    }
    g = e;
  }
  if (drop.empty()) return;
  size_t out = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (drop[i]) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

// A recursive descent over the input. The input's UTF-8 is checked before,
// so bytes past 0x7F need no care inside strings. On a failure the first
// fault is kept with its place.
class Reader {
 public:
  Reader(std::string_view text, Scratch& scratch)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), s_(scratch) {}

  Result<Value> Document() {
    SkipSpace();
    if (p_ == end_) return Failure("empty input", p_);
    Value out;
    if (!ReadValue(1, out)) return Failure(what_, where_);
    SkipSpace();
    if (p_ != end_) return Failure("trailing content", p_);
    return out;
  }

  // The deepest level whose scratch was used.
  int deepest() const { return deepest_; }

 private:
  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }

  // A value at p_ (past white space), for a container at depth.
  bool ReadValue(int depth, Value& out) {
    if (p_ == end_) return Fail("unexpected end of input", p_);
    switch (*p_) {
      case '"': {
        std::string_view s;
        if (!ReadString(s)) return false;
        Emplace(out, s);
        return true;
      }
      case '[': return ReadArray(depth, out);
      case '{': return ReadObject(depth, out);
      case 't': return ReadLiteral("true", true, out);
      case 'f': return ReadLiteral("false", false, out);
      case 'n': return ReadLiteral("null", nullptr, out);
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
      case '9': return ReadNumber(out);
      case '+':
      case '.': return Fail("invalid number", p_);
      default:
        if (IsLetter(*p_)) return Fail("invalid literal", p_);
        return Fail("expected a value", p_);
    }
  }

  bool ReadArray(int depth, Value& out) {
    if (depth > kMaxDepth) return Fail("nesting deeper than 512 levels", p_);
    ++p_;
    SkipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      Emplace(out, Array());
      return true;
    }
    deepest_ = std::max(deepest_, depth);
    Array& elements = s_.arrays[depth];
    while (true) {
      if (!ReadValue(depth + 1, elements.emplace_back())) return false;
      SkipSpace();
      if (p_ == end_) return Fail("unexpected end of input", p_);
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
      } else if (*p_ == ']') {
        ++p_;
        break;
      } else {
        return Fail("expected ',' or ']'", p_);
      }
    }
    if (elements.size() > kAdoptedElements) {
      elements.shrink_to_fit();
      Emplace(out, std::move(elements));
    } else {
      Emplace(out, elements.TakeExact());
    }
    return true;
  }

  bool ReadObject(int depth, Value& out) {
    if (depth > kMaxDepth) return Fail("nesting deeper than 512 levels", p_);
    ++p_;
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      Emplace(out, Object());
      return true;
    }
    deepest_ = std::max(deepest_, depth);
    Object& members = s_.objects[depth];
    while (true) {
      if (p_ == end_) return Fail("unexpected end of input", p_);
      if (*p_ != '"') return Fail("expected a member name", p_);
      std::string_view name;
      if (!ReadString(name)) return false;
      size_t at = members.size();
      if (members.size() < kLinearMembers) {
        for (size_t i = 0; i < members.size(); ++i) {
          if (SameName(members[i].first, name)) {
            at = i;  // a repeated name: the last value wins
            break;
          }
        }
      }
      // The name is copied before the value may reuse the scratch text.
      if (at == members.size()) members.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::tuple<>());
      SkipSpace();
      if (p_ == end_) return Fail("unexpected end of input", p_);
      if (*p_ != ':') return Fail("expected ':'", p_);
      ++p_;
      SkipSpace();
      if (!ReadValue(depth + 1, members[at].second)) return false;
      SkipSpace();
      if (p_ == end_) return Fail("unexpected end of input", p_);
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
      } else if (*p_ == '}') {
        ++p_;
        break;
      } else {
        return Fail("expected ',' or '}'", p_);
      }
    }
    if (members.size() > kLinearMembers) FoldRepeatedNames(members);
    Emplace(out, members.TakeExact());
    return true;
  }

  template <class V>
  bool ReadLiteral(std::string_view word, V v, Value& out) {
    const size_t left = static_cast<size_t>(end_ - p_);
    if (left < word.size() || std::memcmp(p_, word.data(), word.size()) != 0 ||
        (left > word.size() && ContinuesToken(p_[word.size()]))) {
      return Fail("invalid literal", p_);
    }
    p_ += word.size();
    Emplace(out, v);
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool ReadNumber(Value& out) {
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
    std::destroy_at(&out);
    new (&out) Value(Value::FromNumberText(std::string_view(start, static_cast<size_t>(q - start))));
    p_ = q;
    return true;
  }

  // The first byte at or after q that ends a run of plain string bytes, or end_.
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

  // The string whose opening quote is at p_: a view of the input when it has
  // no escapes, else of the scratch text.
  bool ReadString(std::string_view& out) {
    const char* const open = p_;
    const char* q = PlainRun(open + 1);
    if (q == end_) return Fail("unclosed string", open);
    if (*q == '"') {
      out = std::string_view(open + 1, static_cast<size_t>(q - open - 1));
      p_ = q + 1;
      return true;
    }
    std::string& text = s_.text;
    text.assign(open + 1, q);
    while (true) {
      if (*q != '\\') return Fail("unescaped control character in string", q);
      if (!Unescape(open, q, text)) return false;
      const char* const run = q;
      q = PlainRun(q);
      text.append(run, q);
      if (q == end_) return Fail("unclosed string", open);
      if (*q == '"') break;
    }
    out = text;
    p_ = q + 1;
    return true;
  }

  // The escape at q (a backslash) appended to text; q moves past it.
  bool Unescape(const char* open, const char*& q, std::string& text) {
    const char* const escape = q;
    if (end_ - q < 2) return Fail("unclosed string", open);
    char c;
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
        lib::format::AppendUtf8(text, cp);
        return true;
      }
      default: return Fail("invalid string escape", escape);
    }
    text.push_back(c);
    q += 2;
    return true;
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

  bool Fail(const char* what, const char* where) {
    what_ = what;
    where_ = where;
    return false;
  }

  Error Failure(std::string_view what, const char* where) const {
    std::string message = "invalid JSON: ";
    message += what;
    message += " at offset ";
    message += std::to_string(where - begin_);
    return errors::New(std::move(message));
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  Scratch& s_;
  int deepest_ = 0;
  const char* what_ = nullptr;
  const char* where_ = nullptr;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (text.size() > kMaxInput) {
    return errors::New("invalid JSON: document too large at offset " + std::to_string(kMaxInput));
  }
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return errors::New("invalid JSON: invalid UTF-8 at offset " + std::to_string(lib::format::FirstInvalidUtf8(text)));
  }
  thread_local Scratch scratch;
  Reader reader(text, scratch);
  Result<Value> out = reader.Document();
  scratch.Done(reader.deepest());
  return out;
}

}  // namespace lib::json
