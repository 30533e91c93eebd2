// JSON values: null, boolean, number, string, array and object.
//
// Numbers keep their exact decimal text as read (no rounding through double),
// object members keep their order, and strings hold valid UTF-8.
// Used by the models, the request bodies, the query translation and the
// records' re-encodings.
// Not thread-safe for mutation; const access may be shared.
#pragma once

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/result.h"
#include "lib/json/detail/seq.h"

namespace lib::json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object".
std::string_view TypeName(Type t);

class Value;
}  // namespace lib::json

// A Value is its 16 bytes: moving it is copying them.
template <>
inline constexpr bool lib::json::detail::kRelocatable<lib::json::Value> = true;

namespace lib::json {

// Elements, and members in document order, each held in one allocation with
// the vector operations (iterators are pointers). Names of an object are
// unique (Set replaces in place).
using Array = detail::Seq<Value>;
using Member = std::pair<std::string, Value>;
using Object = detail::Seq<Member>;

// A view of a value's text (a string, or a number's decimal text); it
// converts to std::string where a copy is wanted.
class Text : public std::string_view {
 public:
  using std::string_view::string_view;
  constexpr Text(std::string_view s) noexcept : std::string_view(s) {}  // NOLINT
  operator std::string() const { return std::string(data(), size()); }  // NOLINT
};
// Test failures print a Text as text.
void PrintTo(const Text& t, std::ostream* os);

// The exact decimal text of a JSON number, as it appeared in the input.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

// 16 bytes: numbers' text and strings up to 14 bytes are held inline, longer
// ones in one allocation of their exact size; an array or object is one
// pointer to its elements or members.
class Value {
 public:
  Value() noexcept : raw_{} {}  // null
  Value(std::nullptr_t) noexcept : Value() {}  // NOLINT
  Value(bool b) noexcept : Value() {  // NOLINT
    raw_[0] = static_cast<uint8_t>(Type::kBool);
    raw_[1] = b ? 1 : 0;
  }
  Value(int v);  // NOLINT
  Value(int64_t v);  // NOLINT
  Value(uint64_t v);  // NOLINT
  // Shortest text that reads back as the same double; non-finite values are null.
  Value(double v);  // NOLINT
  Value(const Number& n) : Value() { SetText(Type::kNumber, n.text); }  // NOLINT
  Value(std::string_view s) : Value() { SetText(Type::kString, s); }  // NOLINT
  Value(const std::string& s) : Value(std::string_view(s)) {}  // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}  // NOLINT
  Value(Array a) noexcept : Value() {  // NOLINT
    raw_[0] = static_cast<uint8_t>(Type::kArray);
    new (raw_ + 8) Array(std::move(a));
  }
  Value(Object o) noexcept : Value() {  // NOLINT
    raw_[0] = static_cast<uint8_t>(Type::kObject);
    new (raw_ + 8) Object(std::move(o));
  }

  Value(const Value& other);
  Value(Value&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[0] = kNullTag;
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Reset();
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.raw_[0] = kNullTag;
    }
    return *this;
  }
  ~Value() {
    if ((raw_[0] & kHeapText) != 0 || type() >= Type::kArray) Reset();
  }

  // A number from its decimal text; the text must be a valid JSON number.
  static Value FromNumberText(std::string_view text) {
    Value v;
    v.SetText(Type::kNumber, text);
    return v;
  }

  Type type() const { return static_cast<Type>(raw_[0] & kTypeMask); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Accessors require the matching type (std::logic_error otherwise). The
  // views stay valid while the value is neither changed nor destroyed.
  bool as_bool() const {
    Require(Type::kBool);
    return raw_[1] != 0;
  }
  Text number_text() const {
    Require(Type::kNumber);
    return text();
  }
  Text as_string() const {
    Require(Type::kString);
    return text();
  }
  const Array& as_array() const {
    Require(Type::kArray);
    return *std::launder(reinterpret_cast<const Array*>(raw_ + 8));
  }
  Array& as_array() {
    Require(Type::kArray);
    return *std::launder(reinterpret_cast<Array*>(raw_ + 8));
  }
  const Object& as_object() const {
    Require(Type::kObject);
    return *std::launder(reinterpret_cast<const Object*>(raw_ + 8));
  }
  Object& as_object() {
    Require(Type::kObject);
    return *std::launder(reinterpret_cast<Object*>(raw_ + 8));
  }

  // Integer views of a number: nullopt when not a number, out of range, or
  // when the text is not an integer as written ("1.0", "1e2" and "1.5" all
  // give nullopt; "-0" gives 0).
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  // The nearest double (too small a magnitude gives a signed zero); nullopt
  // when not a number or beyond the double range.
  std::optional<double> AsDouble() const;

  // Object member access; nullptr when absent or when this is not an object.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  // Sets a member of an object (replacing an existing one in place); this
  // must be an object.
  void Set(std::string name, Value v);
  // Removes a member, keeping the order of the others; false when absent or
  // when this is not an object.
  bool Erase(std::string_view name);

  // Structural equality; numbers compare by their text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // raw_[0]: the type, with kHeapText for text held outside. Inline text:
  // its length in raw_[1], its bytes from raw_[2]. Text held outside: its
  // length in raw_[4..7], its pointer in raw_[8..15]. Array and object: the
  // sequence in raw_[8..15]. Boolean: raw_[1].
  static constexpr uint8_t kNullTag = 0;
  static constexpr uint8_t kTypeMask = 0x07;
  static constexpr uint8_t kHeapText = 0x08;
  static constexpr size_t kInlineText = 14;

  void SetText(Type t, std::string_view s);
  std::string_view text() const {
    if ((raw_[0] & kHeapText) == 0) return {reinterpret_cast<const char*>(raw_ + 2), raw_[1]};
    uint32_t n;
    const char* p;
    std::memcpy(&n, raw_ + 4, sizeof n);
    std::memcpy(&p, raw_ + 8, sizeof p);
    return {p, n};
  }
  void Require(Type t) const {
    if (type() != t) WrongType(t);
  }
  [[noreturn]] void WrongType(Type wanted) const;
  // Frees what the value holds; it is left null.
  void Reset() noexcept;

  alignas(8) uint8_t raw_[16];
};
static_assert(sizeof(Value) == 16);

// Parses one JSON document (surrounding white space allowed; a scalar is a
// document). Refuses invalid JSON, invalid UTF-8 (also when spelled with
// escapes: lone surrogates), trailing content and nesting deeper than
// kMaxDepth with a failure "invalid JSON: <what> at offset <n>". Repeated
// member names: the last value wins, at the position of the first. "\u0000"
// is kept as a zero byte. Thread-safe: each thread keeps a small scratch
// (at most 256 KiB) between calls.
inline constexpr int kMaxDepth = 512;
Result<Value> Parse(std::string_view text);

// How strings are escaped when written.
enum class Escape {
  kApi,     // "<", ">" and "&" are written as they are (API responses)
  kRecord,  // "<", ">" and "&" become \u003c, \u003e, \u0026 (records' own re-encodings)
};

// Appends s as a JSON string: quotes, backslash escapes for '"', '\\' and
// control characters (\b \f \n \r \t, others \u00XX), U+2028 and U+2029 as
// \u2028 and \u2029, and "<>&" per mode.
void AppendQuoted(std::string& out, std::string_view s, Escape mode = Escape::kApi);
// Appends the compact JSON text of v (no white space).
void Write(std::string& out, const Value& v, Escape mode = Escape::kApi);
std::string Serialize(const Value& v, Escape mode = Escape::kApi);

}  // namespace lib::json
