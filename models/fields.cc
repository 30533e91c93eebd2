/*
 * Turns single JSON values into C++ scalars for the member tables of the models, and counts
 * characters for length rules. The FromValue overloads share one contract: null succeeds and
 * leaves the target untouched, a wrong type or unrepresentable number gives an error naming the
 * path, and the target is written only on success.
 */
#include "models/detail/fields.h"

#include "lib/format/format.h"

namespace models::detail {

int64_t CharCount(std::string_view s) {
  int64_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "é" is C3 A9: C3 counts,
  // A9 masks to 80 and does not, giving 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

lib::Error TypeMismatch(const Value& v, std::string_view path, std::string_view want) {
  return lib::errors::Errorf("json: cannot unmarshal %s into %s of type %s", lib::json::TypeName(v.type()), path, want);
}

lib::Error FromValue(const Value& v, std::string_view path, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeMismatch(v, path, "string");
  out = v.as_string();
  return {};
}

lib::Error FromValue(const Value& v, std::string_view path, int64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeMismatch(v, path, "int64");
  std::optional<int64_t> i = v.AsInt64();
  if (!i) {
    // The error quotes the number's own text, since no int64 exists to print.
    return lib::errors::Errorf("json: cannot unmarshal number %s into %s of type int64", v.number_text(), path);
  }
  out = *i;
  return {};
}

lib::Error FromValue(const Value& v, std::string_view path, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeMismatch(v, path, "float64");
  std::optional<double> d = v.AsDouble();
  if (!d) {
    return lib::errors::Errorf("json: cannot unmarshal number %s into %s of type float64", v.number_text(), path);
  }
  out = *d;
  return {};
}

lib::Error FromValue(const Value& v, std::string_view path, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeMismatch(v, path, "bool");
  out = v.as_bool();
  return {};
}

}  // namespace models::detail
