/*
 * Compiles each name pattern on the first call of its accessor and hands out the same object from
 * then on; the length bounds come from the header's constants.
 */
#include "ambry/catalog/naming_patterns.h"

#include <string>

#include "lib/format/format.h"

namespace ambry {

namespace {

const RE2& compiled(const std::string& pattern) {
  // Never destroyed: the patterns are read until the process ends.
  return *new RE2(pattern);
}

}  // namespace

const RE2& tenantNamingRegexp() {
  static const RE2& re = compiled("^[a-z0-9]([-a-z0-9]*[a-z0-9])?([a-z0-9]([-a-z0-9]*[a-z0-9])?)*$");
  return re;
}

// "." and ".." match this pattern, so disallowedNames has to be checked separately.
const RE2& resourceNamingRegexp() {
  static const RE2& re = compiled("^([A-Za-z0-9-_.~@+:]+)$");
  return re;
}

const RE2& deleteDataPrefixAllAppsRegexp() {
  static const RE2& re = compiled(lib::format::Sprintf("^s_[A-Za-z0-9@+_-]{%d}__$", hashSegmentLength));
  return re;
}

// The bounds expand to {30} for the first segment and {25,30} for the second.
const RE2& deleteDataPrefixSpecificAppRegexp() {
  static const RE2& re = compiled(lib::format::Sprintf("^s_[A-Za-z0-9@+_-]{%d}__s_[A-Za-z0-9@+_-]{%d,%d}__$",
                                                       hashSegmentLength, minAppHashLength, maxAppHashLength));
  return re;
}

const RE2& deleteDataPrefixSpecificAppVyxRegexp() {
  static const RE2& re =
      compiled(lib::format::Sprintf("^s_[A-Za-z0-9@+_-]{%d,%d}_$", minAppHashLength, maxAppHashLength));
  return re;
}

}  // namespace ambry
