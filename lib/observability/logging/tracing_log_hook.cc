/*
 * Keeps the tracer's hook in one process-wide slot and fills it during static initialisation with
 * a hook that forwards to the context's logger.
 */
#include "lib/observability/logging/tracing_log_hook.h"

#include "lib/observability/logging/context.h"

namespace lib::observability::logging {

namespace {

class noopLogger : public TracingLogger {
 public:
  void Info(const lib::Context&, std::string_view, const FieldsBuilder&) override {}
  void Warn(const lib::Context&, std::string_view, const FieldsBuilder&) override {}
};

class tracingLogger : public TracingLogger {
 public:
  void Info(const lib::Context& ctx, std::string_view message, const FieldsBuilder& fields) override {
    From(ctx).Info(message, fields);
  }
  void Warn(const lib::Context& ctx, std::string_view message, const FieldsBuilder& fields) override {
    From(ctx).Warn(message, fields);
  }
};

// A function-local static is built on first use, so the slot exists even when another file's
// initialiser asks for it first.
std::shared_ptr<TracingLogger>& hookSlot() {
  static std::shared_ptr<TracingLogger> hook = std::make_shared<noopLogger>();
  return hook;
}

// The comma expression runs the installation for its side effect and yields the bool.
[[maybe_unused]] const bool kHookInstalled = (SetGlobalTracingLogger(std::make_shared<tracingLogger>()), true);

}  // namespace

void SetGlobalTracingLogger(std::shared_ptr<TracingLogger> logger) {
  // The slot never becomes null, so GlobalTracingLogger can dereference it unchecked.
  hookSlot() = logger ? std::move(logger) : std::make_shared<noopLogger>();
}

TracingLogger& GlobalTracingLogger() { return *hookSlot(); }

}  // namespace lib::observability::logging
