// Query parameters of REST requests: a record's fields become values under
// their names, a list either repeated (exploded) or joined with ",", a map
// of lists one parameter per value, named by the key.
// Thread-safe: plain functions and values.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace lib::cloudsdk {

using QueryValues = std::map<std::string, std::vector<std::string>>;

// A scalar field: set when its text is not empty, replacing what was there.
void AddScalar(QueryValues& q, const std::string& key, const std::string& text);
// A list field: each element under key (explode), or one value of them
// joined with ",", when there are any.
void AddList(QueryValues& q, const std::string& key, const std::vector<std::string>& values, bool explode);
// A map of lists: every value under its key; empty keys are skipped.
void AddMap(QueryValues& q, const std::map<std::string, std::vector<std::string>>& m);

// "a=1&a=2&b=x", keys in sorted order, values percent-encoded.
std::string EncodeQuery(const QueryValues& q);

}  // namespace lib::cloudsdk
