// Parameters that many operations declare in the same way: the caller's
// token and the acting user (headers) and some shared query flags.
// Used inside an operation's parameter list, e.g. AMBRY_CALLER_HEADERS(P).
// Thread-safe: constant declarations.
#pragma once

#include <cstdint>
#include <string_view>

#include "ambry/query/document.h"

namespace restapi::operations {

inline constexpr std::string_view kBearerPattern = "^Bearer .+";
// The store holds a document's "_user" to the same rule.
inline constexpr std::string_view kOwnerPattern = ambry::kOwnerPattern;
// A query's answer limits when the caller gives none: rows per query and
// megabytes per result (query, debug query and batch query operations).
inline constexpr int64_t kDefaultMaxRowsPerQuery = 50000;
inline constexpr int64_t kDefaultMaxSizePerResultMb = 50;

}  // namespace restapi::operations

#define AMBRY_AUTHORIZATION_HEADER(P) P(Authorization, OptionalText, Header("Authorization").Pattern(kBearerPattern))

#define AMBRY_CALLER_HEADERS(P)   \
  AMBRY_AUTHORIZATION_HEADER(P) \
  P(OstrelUserID, OptionalText, Header("Ostrel-User-Id").DefaultText("nobody").Pattern(kOwnerPattern))

#define AMBRY_ENABLE_MVL_QUERY(P) P(EnableMvl, OptionalBool, Query("enable_mvl").DefaultBool(false))

#define AMBRY_UPDATE_LAST_MODIFIED_TIME_QUERY(P) \
  P(UpdateLastModifiedTime, OptionalBool, Query("updateLastModifiedTime").DefaultBool(true))
