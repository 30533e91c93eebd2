// Names and help texts of the identity library's metrics: every name has
// the prefix "tavrin_v11_" and every help text "Tavrin v11 ".
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace lib::tavrin::utils {

inline std::string MetricName(std::string_view name) { return "tavrin_v11_" + std::string(name); }
inline std::string MetricHelp(std::string_view text) { return "Tavrin v11 " + std::string(text); }

}  // namespace lib::tavrin::utils
