#include "lib/json/value.h"

#include <charconv>
#include <cmath>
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
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return lead + exp > 0;
}

}  // namespace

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

Value::Value(double v) {
  if (!std::isfinite(v)) return;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  v_ = Number{std::string(buf, r.ptr)};
}

std::optional<int64_t> Value::AsInt64() const {
  if (!is_number()) return std::nullopt;
  const std::string& t = number_text();
  if (!IsIntegralText(t)) return std::nullopt;
  int64_t out;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<uint64_t> Value::AsUint64() const {
  if (!is_number()) return std::nullopt;
  const std::string& t = number_text();
  if (!IsIntegralText(t)) return std::nullopt;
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
  const std::string& t = number_text();
  double out;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ptr != t.data() + t.size()) return std::nullopt;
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
  return const_cast<Value*>(std::as_const(*this).Find(name));
}

void Value::Set(std::string name, Value v) {
  Object& members = as_object();
  for (Member& m : members) {
    if (m.first == name) {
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
      members.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace lib::json
