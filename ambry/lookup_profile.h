// Run-time switches that the lookup handlers read on every request (whether
// answers stream, whether stage timings are logged) and the profiling lines
// that the record reads write when a request carries the profiling marker.
// Thread-safe: the switches read the environment on each call; the set of
// invalid values already warned about is shared and locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "lib/context/context.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/logging/context.h"

namespace ambry {

// The profiling marker of a request: its text is the message of every
// profiling line.
struct externalLookupProfileContext {
  std::string_view marker;
};
inline const lib::ContextKey<externalLookupProfileContext> externalLookupProfileContextKey;

inline constexpr std::string_view kLookupProfileMarker = "lookup_profile";
inline constexpr std::string_view kInputLookupProfileMarker = "inputlookup_profile";

// name's value as a switch: 1/0, yes/no, on/off, true/false (trimmed, any
// case); unset gives def; any other value gives def and one warning per name
// and value for the life of the process.
bool envBool(const char* name, bool def);

// Default: on in single-tenant mode.
bool InputLookupStreamingResponseEnabled();
bool LookupStreamingResponseEnabled();
// Default: off.
bool LookupProfilingEnabled();
bool InputLookupProfilingEnabled();

lib::Context WithLookupProfiling(const lib::Context& ctx);
lib::Context WithInputLookupProfiling(const lib::Context& ctx);

// One info line with the marker as message and "stage", the fields,
// "request_id", "elapsed_us" and "elapsed_ms", when ctx carries a marker.
template <class... F>
void logExternalLookupProfile(const lib::Context& ctx, std::string_view stage, std::chrono::nanoseconds elapsed,
                              const F&... fields) {
  const externalLookupProfileContext* profile = ctx.Value(externalLookupProfileContextKey);
  if (profile == nullptr) return;
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const double ms = static_cast<double>(elapsed.count()) / 1e6;
  lib::observability::logging::From(ctx).Info(lib::observability::logging::LogMessage(profile->marker), "stage", stage,
                                              fields..., "request_id",
                                              lib::observability::contextutils::RequestIDFrom(ctx), "elapsed_us", us,
                                              "elapsed_ms", ms);
}

template <class... F>
void LogInputLookupProfile(const lib::Context& ctx, std::string_view stage,
                           std::chrono::steady_clock::time_point start, const F&... fields) {
  logExternalLookupProfile(ctx, stage, std::chrono::steady_clock::now() - start, fields...);
}

}  // namespace ambry
