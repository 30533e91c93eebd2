/*
 * Keeps a logger in a context under one file-local key, which WithLogger writes and From reads,
 * with the global logger as fallback when none is usable.
 */
#include "lib/observability/logging/context.h"

namespace lib::observability::logging {

namespace {
const lib::ContextKey<Logger> loggerContextKey;
}  // namespace

Logger From(const lib::Context& ctx) {
  if (const Logger* logger = ctx.Value(loggerContextKey); logger != nullptr && !logger->empty()) {
    return *logger;
  }
  return globalLogger();
}

namespace detail {

lib::Context WithLogger(const lib::Context& ctx, Logger logger) {
  return ctx.WithValue(loggerContextKey, std::move(logger));
}

}  // namespace detail

}  // namespace lib::observability::logging
