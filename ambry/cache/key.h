// The key a lookup row is cached under. Every parameter that changes which
// records a lookup finds, or what they hold, is part of the key, each in its
// own member; the row's field/value pairs are encoded so that no two
// different rows give the same text.
// Thread-safe: keys are values.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"

namespace ambry::cache {

// What a lookup is scoped by, apart from its row.
struct KeyScope {
  std::string Tenant = {};
  std::string Namespace = {};
  std::string Collection = {};
  std::string Owner = {};
  std::string SearchID = {};
  std::vector<std::string> Output = {};
  const lib::json::Value* Filter = nullptr;  // none when null
  bool CaseSensitive = true;
  bool MultiValue = false;
};

struct Key {
  std::string Tenant;
  std::string Collection;
  std::string SearchID;
  // Namespace, owner, output fields, filter and the matching switches,
  // encoded as one unambiguous text.
  std::string Scope;
  // The row's field/value pairs, encoded as one unambiguous text.
  std::string LookupKeys;

  // Bytes held by the key's texts.
  size_t Size() const {
    return Tenant.size() + Collection.size() + SearchID.size() + Scope.size() + LookupKeys.size();
  }
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const noexcept;
};

// The key of one row: fields[i] pairs with values[i]. values must hold at
// least as many entries as fields. Text values at the top level of a pair
// are lower-cased (ASCII) when the scope is not case-sensitive; field names
// never are.
Key NewKey(const KeyScope& scope, std::span<const std::string> fields, std::span<const lib::json::Value> values);

// The pairs text alone: a JSON list of [field, value] lists, so texts,
// numbers, null and nested values stay apart.
std::string EncodeLookupKeys(std::span<const std::string> fields, std::span<const lib::json::Value> values,
                             bool caseSensitive);

}  // namespace ambry::cache
