// HTTP header fields: an ordered list with case-insensitive names.
// Not thread-safe: one per request or response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::http {

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);
// The ASCII lower-case form of a name (HTTP/2 sends header names so).
std::string LowerAscii(std::string_view s);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace lib::http
