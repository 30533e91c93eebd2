// Projections of record reads: the "fields" entries of a request split into
// included or excluded names, and the first-level set that the SQL
// optimisation selects.
// Thread-safe: pure functions.
#pragma once

#include <set>
#include <span>
#include <string>

#include "lib/errors/result.h"

namespace ambry {

struct projectionsParameters {
  std::set<std::string> fields;  // names without their flags
  bool include = false;          // the entries are inclusions
  bool processNested = false;
};

struct builtProjections {
  projectionsParameters projections;
  std::set<std::string> topLevel;  // roots of the names, with processNested
};

// Splits each entry into name and flag (1 include, the default; 0 exclude);
// inclusions and exclusions cannot be mixed.
lib::Result<builtProjections> buildProjections(std::span<const std::string> entries, bool processNested);

// The roots selected whole (alone, or under a path of two or more dots) once
// each, plus every one-dot path whose root is not whole.
std::set<std::string> composeFirstLevelProjectionFieldsOptimization(const std::set<std::string>& fields);

}  // namespace ambry
