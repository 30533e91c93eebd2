// The identity environment chosen by TAVRIN_OSTREL_ENV, read at every call:
// "staging" or "playground" (trimmed of white space, any letter case);
// anything else, unset or empty included, is production.
// Thread-safe: reads the process environment only.
#pragma once

#include <string_view>

namespace lib::tavrin::utils {

enum class Environment { kProduction, kStaging, kPlayground };

inline constexpr const char* kEnvironmentVariable = "TAVRIN_OSTREL_ENV";

// The environment a value of the variable selects.
Environment ParseEnvironment(std::string_view value);
// The environment of the process now.
Environment CurrentEnvironment();

}  // namespace lib::tavrin::utils
