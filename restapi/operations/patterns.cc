/*
 * Compiles each pattern text once into a process-wide table and runs unanchored matches against
 * the compiled form.
 */
#include "restapi/operations/patterns.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace restapi::operations {

const RE2& CompiledPattern(std::string_view pattern) {
  static std::mutex mu;
  // guarded by mu; entries are never removed, so a returned pattern stays valid.
  static auto* cache = new std::map<std::string, std::unique_ptr<const RE2>, std::less<>>();
  // Held across lookup, compile and insert, so two threads that need the same new pattern compile
  // it once.
  std::lock_guard lock(mu);
  auto it = cache->find(pattern);
  if (it != cache->end()) return *it->second;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // Thrown before the insert, so a refused pattern is not cached and throws again on its next use.
  if (!re->ok())
    throw std::invalid_argument("invalid parameter pattern '" + std::string(pattern) + "': " + re->error());
  return *cache->emplace(std::string(pattern), std::move(re)).first->second;
}

bool PatternMatches(const RE2& pattern, std::string_view value) {
  return RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), pattern);
}

}  // namespace restapi::operations
