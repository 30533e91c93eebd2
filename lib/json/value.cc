#include "lib/json/value.h"

#include <charconv>
#include <cmath>

namespace lib::json {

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

}  // namespace lib::json
