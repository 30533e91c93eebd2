// Ends a tracing span on every way out of a store call. Finish is
// idempotent, so a span ended earlier on purpose is not ended twice.
// Not thread-safe: one per call.
#pragma once

#include <utility>

#include "lib/observability/tracing/tracer.h"

namespace ambry {

class SpanGuard {
 public:
  explicit SpanGuard(lib::observability::tracing::SpanPtr span) : span_(std::move(span)) {}
  ~SpanGuard() { span_->Finish(); }
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  void Finish() { span_->Finish(); }

 private:
  lib::observability::tracing::SpanPtr span_;
};

}  // namespace ambry
