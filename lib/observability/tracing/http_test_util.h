// Helpers shared by the HTTP tracing tests: a sampling tracer that keeps
// finished spans in memory, and tag look-up.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "lib/observability/tracing/recording_tracer.h"

namespace lib::observability::tracing::tracingtest {

struct MemoryTracer {
  std::shared_ptr<InMemoryReporter> reporter = std::make_shared<InMemoryReporter>();
  std::shared_ptr<RecordingTracer> tracer = RecordingTracer::New(
      {.sampler = std::shared_ptr<Sampler>(NewConstSampler(true)), .reporter = reporter});
};

inline std::optional<TagValue> Tag(const FinishedSpan& span, std::string_view key) {
  std::optional<TagValue> found;
  for (const auto& [k, v] : span.tags) {
    if (k == key) found = v;  // the last value set wins
  }
  return found;
}

}  // namespace lib::observability::tracing::tracingtest
