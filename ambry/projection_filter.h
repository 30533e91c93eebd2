// Nested projections (fields such as a.b.c) applied to raw JSON values:
// keeps only the listed sub-members (inclusion) or drops them (exclusion),
// walking objects and arrays, and re-encodes what is left. Used by row
// materialisation on each read's document and projected columns.
// Thread-safe: a built tree is only read; the functions are pure.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/json/raw_json.h"

namespace ambry {

// A node per path part; a node without subfields is a leaf, where the
// projection ends.
struct FilterFieldsTree {
  std::map<std::string, FilterFieldsTree, std::less<>> subfields;
};

// The tree of the projected paths, each split at every ".". A path that is a
// prefix of another adds nothing: with a and a.b only a.b is kept.
FilterFieldsTree buildFilterFieldsTree(std::span<const std::string> fields);

// Filters data with node. A leaf keeps data unchanged under inclusion and
// drops it (nothing) under exclusion. Below an inner node objects and arrays
// are filtered and re-encoded (see filterFieldsInObject); any other value is
// returned without its leading blanks under exclusion and is nothing under
// inclusion. An object or array that is not valid JSON is the error.
lib::Result<std::optional<std::string>> filterFieldsInRawJson(std::string_view data, const FilterFieldsTree& node,
                                                              bool include);

// Filters each element with node; an element that becomes nothing is null in
// its place, so the array keeps its length.
lib::Result<std::string> filterFieldsInArray(std::span<const std::string_view> elements, const FilterFieldsTree& node,
                                             bool include);

// A member with a child of its name in node is filtered with the child and
// kept unless it becomes nothing; any other member stays under exclusion and
// goes under inclusion. Members are written sorted by name (a repeated name
// keeps its last value), values compacted, "<", ">" and "&" escaped.
lib::Result<std::string> filterFieldsInObject(std::span<const lib::json::RawMember> members,
                                              const FilterFieldsTree& node, bool include);

}  // namespace ambry
