// JSON values: null, boolean, number, string, array and object.
//
// Numbers keep their exact decimal text as read (no rounding through double),
// object members keep their order, and strings hold valid UTF-8.
// Used by the models, the request bodies, the query translation and the
// records' re-encodings.
// Not thread-safe for mutation; const access may be shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/errors/result.h"

namespace lib::json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object".
std::string_view TypeName(Type t);

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members in document order; names are unique (Set replaces in place).
using Object = std::vector<Member>;

// The exact decimal text of a JSON number, as it appeared in the input.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  Value(int v) : v_(Number{std::to_string(v)}) {}  // NOLINT
  Value(int64_t v) : v_(Number{std::to_string(v)}) {}  // NOLINT
  Value(uint64_t v) : v_(Number{std::to_string(v)}) {}  // NOLINT
  // Shortest text that reads back as the same double; non-finite values are null.
  Value(double v);  // NOLINT
  Value(Number n) : v_(std::move(n)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}  // NOLINT
  Value(Object o) : v_(std::move(o)) {}  // NOLINT

  // A number from its decimal text; the text must be a valid JSON number.
  static Value FromNumberText(std::string text) { return Value(Number{std::move(text)}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Accessors require the matching type.
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& number_text() const { return std::get<Number>(v_).text; }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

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
  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// Parses one JSON document (surrounding white space allowed; a scalar is a
// document). Refuses invalid JSON, invalid UTF-8 (also when spelled with
// escapes), trailing content and nesting deeper than kMaxDepth with a failure
// "invalid JSON: <what> at offset <n>". Repeated member names: the last value
// wins, at the position of the first. "\u0000" is kept as a zero byte.
// Thread-safe: each thread reuses its own parser for inputs up to 4 MiB.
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
