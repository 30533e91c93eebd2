/*
 * Looks up environment variables and turns their text into strings, integers and flags. The Getenv
 * functions ask an EnvSource, either the process environment or a fixed map, and pass numbers
 * through ParseInt64, wrapping a parse failure in an EnvFailure that names the variable. Unset and
 * set but empty stay distinct throughout: a default replaces only an unset variable.
 */
#include "ambry/cfg/env.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "lib/format/format.h"

namespace ambry::cfg {
namespace {

// Set writes to an overlay that Lookup consults first; the real process environment stays
// unchanged, so getenv elsewhere doesn't see the value.
class ProcessEnvSource : public EnvSource {
 public:
  std::optional<std::string> Lookup(EnvKey key) const override {
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = overlay_.find(key);
      if (it != overlay_.end()) return it->second;
    }
    const char* v = std::getenv(std::string(key).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  void Set(EnvKey key, std::string_view value) override {
    std::lock_guard<std::mutex> l(mu_);
    overlay_.insert_or_assign(std::string(key), std::string(value));
  }

 private:
  mutable std::mutex mu_;
  EnvVars overlay_;  // guarded by mu_
};

lib::Error notAnInt64(EnvKey key, const lib::Error& cause) {
  return lib::Error::Make<EnvFailure>(std::string(kNotAnInt64), std::string(key), cause.Message());
}

}  // namespace

EnvSource& ProcessEnv() {
  // Built on the first call and shared by all callers, so a Set through one reference is visible
  // through the others.
  static ProcessEnvSource env;
  return env;
}

std::optional<std::string> MapEnv::Lookup(EnvKey key) const {
  auto it = vars_.find(key);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

lib::Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view body = text;
  const bool negative = body.starts_with('-');
  if (negative || body.starts_with('+')) body.remove_prefix(1);
  // Rejects "", "-" and "+-5" as syntax errors, leaving overflow as the only failure from_chars
  // can still meet.
  bool digits = !body.empty();
  for (char c : body) digits = digits && c >= '0' && c <= '9';
  if (!digits) return lib::errors::Errorf("parsing %q: invalid syntax", text);
  // from_chars takes a leading '-' but not '+'.
  std::string_view number = negative ? text : body;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v, 10);
  // 9223372036854775808 ends here, while -9223372036854775808 parses because the sign is passed
  // along with the digits.
  if (ec != std::errc() || ptr != number.data() + number.size()) {
    return lib::errors::Errorf("parsing %q: value out of range", text);
  }
  return v;
}

lib::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return lib::errors::Errorf("parsing %q: invalid syntax", text);
}

lib::Result<std::string> GetenvRequired(const EnvSource& env, EnvKey key) {
  std::optional<std::string> v = env.Lookup(key);
  if (!v) {
    return lib::Error::Make<EnvFailure>(std::string(kMissingVariable), std::string(key), "configuration error");
  }
  return *v;
}

lib::Result<int64_t> GetenvRequiredInt64(const EnvSource& env, EnvKey key) {
  lib::Result<std::string> v = GetenvRequired(env, key);
  if (!v.ok()) return v.error();
  lib::Result<int64_t> n = ParseInt64(*v);
  if (!n.ok()) return notAnInt64(key, n.error());
  return n;
}

std::string GetenvOptional(const EnvSource& env, EnvKey key, std::string_view def) {
  std::optional<std::string> v = env.Lookup(key);
  return v ? *v : std::string(def);
}

lib::Result<int64_t> GetenvOptionalInt64(const EnvSource& env, EnvKey key, int64_t def) {
  std::optional<std::string> v = env.Lookup(key);
  // An empty value is not unset: it goes on to ParseInt64 and fails.
  if (!v) return def;
  lib::Result<int64_t> n = ParseInt64(*v);
  if (!n.ok()) return notAnInt64(key, n.error());
  return n;
}

}  // namespace ambry::cfg
