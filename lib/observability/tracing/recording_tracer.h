// The recording tracer: samples new traces, records tags and log events of
// sampled spans and hands finished spans to a Reporter. Spans of unsampled
// traces keep only their ids (for propagation) and record nothing.
// Also the reporters that need no network: the composite and an in-memory
// one for tests (the span log reporter is in tracer_logging.h).
// Thread-safe: the tracer, its spans and the reporters here may be used from
// any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/observability/tracing/propagation.h"
#include "lib/observability/tracing/tracer.h"

namespace lib::observability::tracing {

using Tags = std::vector<std::pair<std::string, TagValue>>;

struct LogRecord {
  std::chrono::system_clock::time_point time;
  Tags fields;
};

struct FinishedSpan {
  SpanContext context;
  std::string operation;
  std::chrono::system_clock::time_point start;
  std::chrono::microseconds duration{0};
  Tags tags;
  std::vector<LogRecord> logs;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Called for every finished sampled span, on the finishing thread.
  virtual void Report(const FinishedSpan& span) = 0;
  // Flushes what is queued; Report must not be called afterwards.
  virtual void Close() {}
};

// Hands every span to each reporter in order.
class CompositeReporter : public Reporter {
 public:
  explicit CompositeReporter(std::vector<std::unique_ptr<Reporter>> reporters) : reporters_(std::move(reporters)) {}
  void Report(const FinishedSpan& span) override;
  void Close() override;

 private:
  std::vector<std::unique_ptr<Reporter>> reporters_;
};

// Keeps finished spans in memory.
class InMemoryReporter : public Reporter {
 public:
  void Report(const FinishedSpan& span) override;
  std::vector<FinishedSpan> Spans() const;

 private:
  mutable std::mutex mu_;
  std::vector<FinishedSpan> spans_;  // guarded by mu_
};

// Decides whether a new trace is sampled; called from any thread.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual bool IsSampled(uint64_t trace_id_low, std::string_view operation) = 0;
  // Stops background work; called by the tracer's Close.
  virtual void Close() {}
};

std::unique_ptr<Sampler> NewConstSampler(bool sample);
// Samples the fraction rate (0..1) of traces, decided by the trace id.
std::unique_ptr<Sampler> NewProbabilisticSampler(double rate);
// At most per_second new traces per second.
std::unique_ptr<Sampler> NewRateLimitingSampler(double per_second);

struct RecordingTracerOptions {
  std::shared_ptr<Sampler> sampler = nullptr;
  std::shared_ptr<Reporter> reporter = nullptr;
  std::shared_ptr<Propagator> propagator = nullptr;  // both header formats when null
  bool trace_id_128bit = false;
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
};

class RecordingTracer : public Tracer, public std::enable_shared_from_this<RecordingTracer> {
 public:
  static std::shared_ptr<RecordingTracer> New(RecordingTracerOptions options);

  SpanPtr StartSpan(std::string_view operation, const StartSpanOptions& options = {}) override;
  Error Inject(const SpanContext& context, CarrierWriter& carrier) override;
  Result<SpanContext> Extract(const CarrierReader& carrier) override;
  // Closes the reporter (flushing queued spans); later spans are not reported.
  void Close() override;

  struct State;

 private:
  explicit RecordingTracer(RecordingTracerOptions options);
  std::shared_ptr<State> state_;
};

}  // namespace lib::observability::tracing
