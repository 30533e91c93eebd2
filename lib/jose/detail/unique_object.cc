/*
 * Parses JSON text that must be an object without repeated member names. The text is split into
 * raw members first, and is parsed into a value only once their names prove distinct.
 */
#include "lib/jose/detail/unique_object.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lib/json/raw_json.h"

namespace lib::jose::detail {

Result<json::Value> ParseUniqueObject(std::string_view text, std::string_view what) {
  std::vector<json::RawMember> members;
  if (Error err = json::SplitObject(text, members)) return errors::Wrap(err, std::string(what));
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const auto& m : members) names.push_back(m.name);
  // Sorting puts equal names side by side, where adjacent_find sees them.
  std::sort(names.begin(), names.end());
  if (auto it = std::adjacent_find(names.begin(), names.end()); it != names.end()) {
    return errors::New(std::string(what) + ": repeated member \"" + std::string(*it) + "\"");
  }
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return errors::Wrap(v.error(), std::string(what));
  return v;
}

}  // namespace lib::jose::detail
