// The name patterns of the tenant catalog: tenant names, collection and
// index names, the names no resource may take, and the prefixes that the
// deletion of collections by prefix accepts.
// Thread-safe: the patterns are compiled once, on first use, and only read
// afterwards.
#pragma once

#include <array>
#include <string_view>

#include <re2/re2.h>

namespace ambry {

inline constexpr int hashSegmentLength = 30;
inline constexpr int minAppHashLength = 25;
inline constexpr int maxAppHashLength = 30;

inline constexpr std::array<std::string_view, 2> disallowedNames = {".", ".."};

// Lower-case letters, digits and inner hyphens.
const RE2& tenantNamingRegexp();
// Letters, digits and - _ . ~ @ + : only, at least one.
const RE2& resourceNamingRegexp();
const RE2& deleteDataPrefixAllAppsRegexp();
const RE2& deleteDataPrefixSpecificAppRegexp();
const RE2& deleteDataPrefixSpecificAppVyxRegexp();

}  // namespace ambry
