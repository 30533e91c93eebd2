/*
 * Turns environment variables into switches and marks a request's context for profiling. The
 * switches go through envBool, which reads the environment anew on each call and falls back to a
 * default: single-tenant mode for streaming, off for profiling. The two With functions store their
 * marker under one shared key, where logExternalLookupProfile looks it up.
 */
#include "ambry/lookup_profile.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "ambry/db/connection_strategy.h"
#include "lib/http/headers.h"
#include "lib/observability/logging/logger.h"

namespace ambry {

namespace {

std::string trimLower(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n\v\f");
  // Text of nothing but white space becomes empty, which envBool treats as invalid.
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n\v\f");
  return lib::http::LowerAscii(text.substr(first, last - first + 1));
}

// Whether name=value was warned about before; records it when not.
bool firstWarning(std::string entry) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> warned;  // guarded by mu
  std::lock_guard lock(mu);
  // insert reports true just for the call that added the entry, so checking and recording are one
  // step under the lock.
  return warned.insert(std::move(entry)).second;
}

bool singleTenant() {
  auto strategy = GetConnectionStrategy();
  // Without a connection strategy the answer is false, so streaming defaults to off.
  return strategy != nullptr && strategy->IsSingleTenant();
}

}  // namespace

bool envBool(const char* name, bool def) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return def;
  const std::string value = trimLower(raw);
  if (value == "1" || value == "on" || value == "yes" || value == "true") return true;
  if (value == "0" || value == "no" || value == "off" || value == "false") return false;
  // The entry uses the raw text, so "maybe" and " maybe" each get their own warning. A variable
  // set to an empty text is not unset and ends up here too.
  if (firstWarning(std::string(name) + "=" + raw)) {
    lib::observability::logging::globalLogger().Warn("Invalid boolean environment value; using default",
                                                     "environment", std::string_view(name), "value",
                                                     std::string_view(raw), "default", def);
  }
  return def;
}

bool InputLookupStreamingResponseEnabled() {
  return envBool("AMBRYSERVICE_USE_STREAMING_INPUTLOOKUP_RESPONSE", singleTenant());
}

bool LookupStreamingResponseEnabled() {
  return envBool("AMBRYSERVICE_USE_STREAMING_LOOKUP_RESPONSE", singleTenant());
}

bool LookupProfilingEnabled() { return envBool("AMBRYSERVICE_PROFILE_LOOKUP_RESPONSE", false); }

bool InputLookupProfilingEnabled() { return envBool("AMBRYSERVICE_PROFILE_INPUTLOOKUP_RESPONSE", false); }

lib::Context WithLookupProfiling(const lib::Context& ctx) {
  return ctx.WithValue(externalLookupProfileContextKey, externalLookupProfileContext{kLookupProfileMarker});
}

lib::Context WithInputLookupProfiling(const lib::Context& ctx) {
  return ctx.WithValue(externalLookupProfileContextKey, externalLookupProfileContext{kInputLookupProfileMarker});
}

}  // namespace ambry
