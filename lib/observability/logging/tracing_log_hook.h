// The log hook of the tracing library: the tracer reports its own events
// through GlobalTracingLogger(). The default does nothing; this package
// installs a hook at process initialisation that writes through From(ctx).
// Thread-safe for use; SetGlobalTracingLogger belongs to start-up.
#pragma once

#include <memory>
#include <string_view>

#include "lib/context/context.h"
#include "lib/observability/logging/fields.h"

namespace lib::observability::logging {

class TracingLogger {
 public:
  virtual ~TracingLogger() = default;
  virtual void Info(const lib::Context& ctx, std::string_view message, const FieldsBuilder& fields) = 0;
  virtual void Warn(const lib::Context& ctx, std::string_view message, const FieldsBuilder& fields) = 0;
};

// Replaces the hook; nullptr restores the one that does nothing.
void SetGlobalTracingLogger(std::shared_ptr<TracingLogger> logger);
TracingLogger& GlobalTracingLogger();

}  // namespace lib::observability::logging
