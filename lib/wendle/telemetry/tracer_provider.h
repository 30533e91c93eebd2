// The process's span pipeline for export: a parent-based sampler with a
// trace-ID ratio for root spans, a batching span processor over a span
// exporter, the tracer provider that starts spans, and the W3C Trace
// Context propagator.
// Thread-safe: all methods may be called concurrently; a Span is used by
// one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/runtime.h"
#include "lib/wendle/telemetry/export.h"

namespace lib::wendle::telemetry {

// A span with a parent follows the parent's sampled flag; a root span is
// sampled when the low 63 bits of its trace ID's last eight bytes fall
// below ratio * 2^63 (1.0 or more samples all, 0 or less none).
bool ParentBasedRatioSample(double ratio, const SpanContext* parent, const TraceID& traceID);

struct BatchSettings {
  size_t maxQueueSize = 2048;
  size_t maxExportBatchSize = 512;
  std::chrono::nanoseconds scheduleDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds exportTimeout = std::chrono::seconds(30);
};

// Queues ended spans (dropping those past the queue's size) and exports
// them in batches from a task of rt, on a full batch or every delay.
class BatchSpanProcessor {
 public:
  BatchSpanProcessor(lib::runtime::Runtime& rt, std::shared_ptr<SpanExporter> exporter, BatchSettings settings = {});
  ~BatchSpanProcessor();
  void OnEnd(SpanData span);
  // Exports what is queued, then stops the task.
  void Shutdown();

 private:
  void run(const lib::Context& ctx);
  void exportBatch(const lib::Context& ctx, std::vector<SpanData> batch);

  lib::runtime::Runtime& rt_;
  const std::shared_ptr<SpanExporter> exporter_;
  const BatchSettings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> queue_;  // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  lib::runtime::Task task_;
};

class TracerProvider;

class Span {
 public:
  Span(std::shared_ptr<TracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), data_(std::move(data)) {}
  ~Span() { End(); }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  const SpanContext& Context() const { return data_.context; }
  void SetAttribute(std::string key, std::string value) { data_.attributes.emplace_back(std::move(key), std::move(value)); }
  // Idempotent; an unsampled span goes nowhere.
  void End();

 private:
  std::shared_ptr<TracerProvider> provider_;
  SpanData data_;
  bool ended_ = false;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  TracerProvider(lib::runtime::Runtime& rt, std::shared_ptr<const Resource> resource, double ratio,
                 std::shared_ptr<SpanExporter> exporter, BatchSettings batch = {});
  // parent: a span context from the caller or from Extract; null for a root.
  std::unique_ptr<Span> StartSpan(std::string_view tracer, std::string name, const SpanContext* parent = nullptr);
  void Shutdown() { processor_.Shutdown(); }
  const std::shared_ptr<const Resource>& resource() const { return resource_; }

 private:
  friend class Span;
  lib::runtime::Runtime& rt_;
  const std::shared_ptr<const Resource> resource_;
  const double ratio_;
  BatchSpanProcessor processor_;
};

void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();

// "traceparent" ("00-<32 hex>-<16 hex>-<2 hex flags>").
std::string InjectTraceparent(const SpanContext& sc);
std::optional<SpanContext> ExtractTraceparent(std::string_view header);

// Which propagator the process uses for outgoing and incoming requests.
enum class Propagator { kNone, kTraceContext };
void SetTextMapPropagator(Propagator p);
Propagator GetTextMapPropagator();

}  // namespace lib::wendle::telemetry
