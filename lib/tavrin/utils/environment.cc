/*
 * Maps the text of an environment variable to an enumerator, trimming and lower-casing it with
 * plain ASCII comparisons so that the process locale has no influence.
 */
#include "lib/tavrin/utils/environment.h"

#include <cstdlib>
#include <string>

namespace lib::tavrin::utils {

Environment ParseEnvironment(std::string_view value) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  std::string lower(value);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "staging") return Environment::kStaging;
  if (lower == "playground") return Environment::kPlayground;
  return Environment::kProduction;
}

Environment CurrentEnvironment() {
  const char* v = std::getenv(kEnvironmentVariable);
  // getenv gives null for an unset variable, and a string_view must not be built from null; the
  // empty text falls through to production.
  return ParseEnvironment(v ? v : "");
}

}  // namespace lib::tavrin::utils
