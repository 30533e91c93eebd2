// The parameters that every tenant operation declares in the same way: the
// caller's token and the acting user, both read from headers.
// Used inside an operation's parameter list: AMBRY_CALLER_HEADERS(P).
// Thread-safe: constant declarations.
#pragma once

#include <string_view>

namespace restapi::operations {

inline constexpr std::string_view kBearerPattern = "^Bearer .+";
inline constexpr std::string_view kOwnerPattern = "^[^\\/\\s]*$";

}  // namespace restapi::operations

#define AMBRY_CALLER_HEADERS(P)                                                       \
  P(Authorization, OptionalText, Header("Authorization").Pattern(kBearerPattern)) \
  P(OstrelUserID, OptionalText, Header("Ostrel-User-Id").DefaultText("nobody").Pattern(kOwnerPattern))
