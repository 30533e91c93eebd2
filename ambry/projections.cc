/*
 * Turns field entries into a checked set of names, and reduces such a set to what a first-level
 * select needs. Both functions collect names in sorted sets, so duplicates merge.
 */
#include "ambry/projections.h"

#include <algorithm>

#include "ambry/errors/ambry_error.h"
#include "ambry/query/statement.h"

namespace ambry {

lib::Result<builtProjections> buildProjections(std::span<const std::string> entries, bool processNested) {
  builtProjections out;
  out.projections.processNested = processNested;
  bool sawInclude = false;
  bool sawExclude = false;
  for (const std::string& entry : entries) {
    auto [name, flag] = ParseFieldParameter(entry, 1);
    // The first valid flag fixes the mode: after a (flag 1), b:0 fails as a mix and b:-1 as an
    // invalid spec.
    if (flag == 1 && !sawExclude) {
      sawInclude = true;
    } else if (flag == 0 && !sawInclude) {
      sawExclude = true;
    } else if (flag == 0 || flag == 1) {
      return errors::New("InvalidFields", "A fields value cannot contain both include and exclude specifications");
    } else {
      return errors::New("InvalidFields", "Invalid fields include/exclude spec: %d", flag);
    }
    out.projections.fields.emplace(name);
    if (processNested) out.topLevel.emplace(name.substr(0, name.find('.')));
  }
  // Without entries this stays false, the same value as for exclusions.
  out.projections.include = sawInclude;
  return out;
}

std::set<std::string> composeFirstLevelProjectionFieldsOptimization(const std::set<std::string>& fields) {
  if (fields.empty()) return fields;
  std::set<std::string> whole;
  for (const std::string& f : fields) {
    // For {a.b.c, a.d} the two dots put a into the whole set, so a.d is dropped and the result is
    // {a}.
    const size_t dots = static_cast<size_t>(std::count(f.begin(), f.end(), '.'));
    if (dots == 0 || dots >= 2) whole.insert(f.substr(0, f.find('.')));
  }
  std::set<std::string> out = whole;
  for (const std::string& f : fields) {
    if (std::count(f.begin(), f.end(), '.') == 1 && !whole.contains(f.substr(0, f.find('.')))) out.insert(f);
  }
  return out;
}

}  // namespace ambry
