/*
 * Turns a lookup's scope and one row into a comparable cache key, and hashes such keys. Tenant,
 * collection and search id stay plain members; the rest of the scope and the row become JSON
 * lists, where quoting keeps neighbouring texts from running together. KeyHash covers the same
 * five members that equality compares, so equal keys hash alike.
 */
#include "ambry/cache/key.h"

#include <functional>

namespace ambry::cache {

namespace json = lib::json;

namespace {

// Escapes only introduce lower-case letters or hex digits, so folding the
// quoted text equals quoting the folded text.
void appendLowerQuoted(std::string& out, std::string_view s) {
  // Folding starts here because out already holds the field name, whose case must survive: F with
  // AbC gives ["F","abc"].
  const size_t start = out.size();
  json::AppendQuoted(out, s);
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
}

void hashCombine(size_t& seed, std::string_view s) {
  seed ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

size_t KeyHash::operator()(const Key& k) const noexcept {
  size_t h = 0;
  hashCombine(h, k.Tenant);
  hashCombine(h, k.Collection);
  hashCombine(h, k.SearchID);
  hashCombine(h, k.Scope);
  hashCombine(h, k.LookupKeys);
  return h;
}

std::string EncodeLookupKeys(std::span<const std::string> fields, std::span<const json::Value> values,
                             bool caseSensitive) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    json::AppendQuoted(out, fields[i]);
    out += ',';
    const json::Value& v = values[i];
    // Only a text directly in the pair is folded; texts inside a list or object keep their case.
    if (!caseSensitive && v.is_string()) {
      appendLowerQuoted(out, v.as_string());
    } else {
      json::Write(out, v);
    }
    out += ']';
  }
  out += ']';
  return out;
}

Key NewKey(const KeyScope& scope, std::span<const std::string> fields, std::span<const json::Value> values) {
  Key k;
  k.Tenant = scope.Tenant;
  k.Collection = scope.Collection;
  k.SearchID = scope.SearchID;
  // [namespace, owner, [output...], filter, caseSensitive, multiValue]
  std::string& s = k.Scope;
  // With no filter and default switches, namespace tenant, owner alice and outputs a and b give
  // ["tenant","alice",["a","b"],"-",true,false].
  s.push_back('[');
  json::AppendQuoted(s, scope.Namespace);
  s += ',';
  json::AppendQuoted(s, scope.Owner);
  s += ",[";
  for (size_t i = 0; i < scope.Output.size(); ++i) {
    if (i > 0) s += ',';
    json::AppendQuoted(s, scope.Output[i]);
  }
  s += "],";
  if (scope.Filter != nullptr) {
    json::Write(s, *scope.Filter);
  } else {
    s += "\"-\"";  // a filter is an object, so this text never collides with one
  }
  s += scope.CaseSensitive ? ",true" : ",false";
  s += scope.MultiValue ? ",true]" : ",false]";
  k.LookupKeys = EncodeLookupKeys(fields, values, scope.CaseSensitive);
  return k;
}

}  // namespace ambry::cache
