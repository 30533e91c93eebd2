// The request values that binding reads: the query string decoded once into
// a table of keys and their values, and percent-decoding of path values.
// Not thread-safe: one table per request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace restapi::operations {

class QueryValues {
 public:
  // Pairs are separated by "&", key and value by the first "="; both are
  // percent-decoded with "+" read as a blank. A key without "=" has the empty
  // value. A pair holding ";" or a malformed escape is left out.
  static QueryValues Parse(std::string_view raw_query);

  // The values of key in the order given; nullptr when the key never occurs.
  const std::vector<std::string>* Find(std::string_view key) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> values_;
};


}  // namespace restapi::operations
