// Test support: `promtool check metrics` over an exposition text.
// Thread-safe: each call uses its own temporary file.
#pragma once

#include <string>

namespace ambry::testing {

struct PromtoolReport {
  int status = -1;     // promtool's exit status (0 clean, 1 format error, 3 lint remarks)
  std::string output;  // its remarks, one per line
};

PromtoolReport PromtoolCheck(const std::string& exposition);

}  // namespace ambry::testing
