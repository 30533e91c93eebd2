/*
 * Stores a JSON value in a small byte array and converts numbers, which are kept as text, on
 * request. The first byte holds the type plus a flag for heap text. Short text sits inline, longer
 * text is a length and an owned pointer, and arrays and objects are built in place at offset 8.
 * SetText and the copy constructor fill that layout and Reset releases it. Object members are
 * found by linear search.
 */
#include "lib/json/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <system_error>

namespace lib::json {
namespace {

// True when text is an integer without fraction or exponent: -?digits.
bool IsIntegralText(std::string_view text) {
  size_t i = text.starts_with('-') ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// For a number too large or too small for a double: true when its magnitude
// is above 1 (overflow), false when below (underflow).
bool MagnitudeAboveOne(std::string_view text) {
  // Reads the number as a fraction 0.d... times ten to the power lead + exp and looks at the sign
  // of that sum. 123.4e400 has lead 3 and sum 403, so it is above 1; 0.001e-400 has lead -2 and
  // sum -402, so it is below.
  size_t i = text.starts_with('-') ? 1 : 0;
  int64_t lead = 0;  // decimal exponent of the first non-zero digit, plus one
  bool seen_digit = false;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      in_fraction = true;
    } else if (!seen_digit) {
      if (text[i] != '0') {
        seen_digit = true;
        if (!in_fraction) lead = 1;
      } else if (in_fraction) {
        --lead;
      }
    } else if (!in_fraction) {
      ++lead;
    }
  }
  int64_t exp = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Further digits are dropped once exp reaches a billion, so a very long exponent cannot
      // overflow int64_t.
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return lead + exp > 0;
}

template <class N>
std::string_view IntegerText(char (&buf)[32], N v) {
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return {buf, static_cast<size_t>(r.ptr - buf)};
}

}  // namespace

void PrintTo(const Text& t, std::ostream* os) { *os << '"' << std::string_view(t) << '"'; }

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNull: return "null";
    case Type::kBool: return "boolean";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "unknown";
}

Value::Value(int v) : Value() {
  char buf[32];
  SetText(Type::kNumber, IntegerText(buf, v));
}

Value::Value(int64_t v) : Value() {
  char buf[32];
  SetText(Type::kNumber, IntegerText(buf, v));
}

Value::Value(uint64_t v) : Value() {
  char buf[32];
  SetText(Type::kNumber, IntegerText(buf, v));
}

Value::Value(double v) : Value() {
  // JSON has no NaN or infinity, so for these the value stays as Value() left it.
  if (!std::isfinite(v)) return;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  SetText(Type::kNumber, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

Value::Value(const Value& other) : Value() {
  switch (other.type()) {
    case Type::kNull:
    case Type::kBool:
      std::memcpy(raw_, other.raw_, sizeof raw_);
      break;
    case Type::kNumber:
    case Type::kString:
      SetText(other.type(), other.text());
      break;
    case Type::kArray:
      // The tag is set only after the copy succeeds. Value() has already completed, so if copying
      // throws, the destructor runs, and it must not find an array tag over unbuilt storage.
      new (raw_ + 8) Array(other.as_array());
      raw_[0] = other.raw_[0];
      break;
    case Type::kObject:
      new (raw_ + 8) Object(other.as_object());
      raw_[0] = other.raw_[0];
      break;
  }
}

Value& Value::operator=(const Value& other) {
  // Copying into a temporary first keeps the old contents if the copy throws, and lets other be an
  // element inside *this.
  if (this != &other) *this = Value(other);
  return *this;
}

// Does not release what the value held before, so call it only on a value that owns nothing yet,
// as the constructors do.
void Value::SetText(Type t, std::string_view s) {
  if (s.size() <= kInlineText) {
    raw_[0] = static_cast<uint8_t>(t);
    raw_[1] = static_cast<uint8_t>(s.size());
    if (!s.empty()) std::memcpy(raw_ + 2, s.data(), s.size());
    return;
  }
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("json: text too long");
  char* p = static_cast<char*>(std::malloc(s.size()));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, s.data(), s.size());
  const auto n = static_cast<uint32_t>(s.size());
  std::memcpy(raw_ + 4, &n, sizeof n);
  std::memcpy(raw_ + 8, &p, sizeof p);
  // Set last: if a throw above leaves early, the value does not claim a pointer it lacks.
  raw_[0] = static_cast<uint8_t>(t) | kHeapText;
}

void Value::Reset() noexcept {
  // Inline text, booleans and null own nothing, so for them only the tag changes. The null tag set
  // at the end keeps a second Reset from freeing again.
  if ((raw_[0] & kHeapText) != 0) {
    char* p;
    std::memcpy(&p, raw_ + 8, sizeof p);
    std::free(p);
  } else if (type() == Type::kArray) {
    std::destroy_at(std::launder(reinterpret_cast<Array*>(raw_ + 8)));
  } else if (type() == Type::kObject) {
    std::destroy_at(std::launder(reinterpret_cast<Object*>(raw_ + 8)));
  }
  raw_[0] = kNullTag;
}

void Value::WrongType(Type wanted) const {
  throw std::logic_error("json: value is " + std::string(TypeName(type())) + ", not " + std::string(TypeName(wanted)));
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::kNull: return true;
    case Type::kBool: return a.raw_[1] == b.raw_[1];
    // Numbers compare by text, so 1, 1.0 and 1e0 all differ.
    case Type::kNumber:
    case Type::kString: return a.text() == b.text();
    case Type::kArray: return a.as_array() == b.as_array();
    case Type::kObject: return a.as_object() == b.as_object();
  }
  return false;
}

std::optional<int64_t> Value::AsInt64() const {
  if (!is_number()) return std::nullopt;
  const std::string_view t = number_text();
  // 1.0 and 1e2 are refused although their values are whole; 9223372036854775808 passes here but
  // is out of range below.
  if (!IsIntegralText(t)) return std::nullopt;
  int64_t out;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<uint64_t> Value::AsUint64() const {
  if (!is_number()) return std::nullopt;
  const std::string_view t = number_text();
  if (!IsIntegralText(t)) return std::nullopt;
  // from_chars takes no minus sign for an unsigned type, so negative text is settled first.
  if (t.starts_with('-')) {
    // Only a negative zero ("-0", "-00" cannot occur in JSON) fits.
    if (t.find_first_not_of('0', 1) == std::string::npos) return 0;
    return std::nullopt;
  }
  uint64_t out;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<double> Value::AsDouble() const {
  if (!is_number()) return std::nullopt;
  const std::string_view t = number_text();
  double out;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ptr != t.data() + t.size()) return std::nullopt;
  // from_chars reports overflow and underflow with the same code and leaves out unset. 1e400 gives
  // no value, 1e-400 gives 0.0 and -1e-400 gives -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (MagnitudeAboveOne(t)) return std::nullopt;
    return t.starts_with('-') ? -0.0 : 0.0;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return out;
}

const Value* Value::Find(std::string_view name) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view name) {
  // as_const selects the const overload; without it this call would recurse without end.
  return const_cast<Value*>(std::as_const(*this).Find(name));
}

void Value::Set(std::string name, Value v) {
  Object& members = as_object();
  for (Member& m : members) {
    if (m.first == name) {
      // Replacing in place keeps the member's position, while a new name goes to the end. If a
      // name occurs twice, only the first is changed.
      m.second = std::move(v);
      return;
    }
  }
  members.emplace_back(std::move(name), std::move(v));
}

bool Value::Erase(std::string_view name) {
  if (!is_object()) return false;
  Object& members = as_object();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first == name) {
      // Erasing invalidates the iterator, so the method returns at once; a later duplicate of the
      // name stays.
      members.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace lib::json
