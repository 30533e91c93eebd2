/*
 * Starts spans, decides whether they are sampled, and exports the finished ones in batches from a
 * background task. A span gets its IDs and sampling decision at the start, and when it ends a
 * sampled one moves into the processor's queue, which a mutex shares between ending threads and
 * the task. Shutdown drains that queue, and spans ended after it begins are dropped. The
 * process-wide provider and propagator choice are held here as well, along with the conversion of
 * span contexts to and from the traceparent header.
 */
#include "lib/wendle/telemetry/tracer_provider.h"

#include <atomic>
#include <cmath>
#include <random>

namespace lib::wendle::telemetry {

namespace {

std::mutex globalMu;
std::shared_ptr<TracerProvider>& globalTracerProvider() {
  static auto* p = new std::shared_ptr<TracerProvider>();  // guarded by globalMu; never destroyed
  return *p;
}
std::atomic<Propagator> globalPropagator{Propagator::kNone};

template <size_t N>
void randomBytes(std::array<uint8_t, N>& out) {
  // One engine per thread, so drawing IDs needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Draws again on all zeros, because Valid() treats a zero ID as no ID.
  do {
    for (auto& b : out) b = static_cast<uint8_t>(engine());
  } while (out == std::array<uint8_t, N>{});
}

int64_t unixNanos(const lib::runtime::Runtime& rt) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(rt.WallNow().time_since_epoch()).count();
}

const char kHex[] = "0123456789abcdef";

template <size_t N>
void appendHex(std::string& out, const std::array<uint8_t, N>& bytes) {
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

// Takes exactly 2 * N lower-case digits: "4b" gives 4 << 4 | 11 = 75. On false, out may be partly
// written.
template <size_t N>
bool parseHex(std::string_view in, std::array<uint8_t, N>& out) {
  if (in.size() != 2 * N) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < N; ++i) {
    const int hi = nibble(in[2 * i]), lo = nibble(in[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

bool ParentBasedRatioSample(double ratio, const SpanContext* parent, const TraceID& traceID) {
  if (parent != nullptr && parent->Valid()) return parent->sampled;
  if (ratio >= 1) return true;
  // Written as a negation so that NaN also samples nothing.
  if (!(ratio > 0)) return false;
  // Ratios of 1 or more have already returned, so the product stays below 2^63 and fits. A ratio
  // of 0.5 gives 2^62.
  const uint64_t bound = static_cast<uint64_t>(ratio * std::ldexp(1.0, 63));
  uint64_t x = 0;
  for (size_t i = 8; i < 16; ++i) x = x << 8 | traceID[i];
  // Compares the upper 63 bits of the last eight bytes, read big-endian. With a bound of 2^62,
  // 0x8000000000000000 shifts to exactly 2^62 and is not sampled. The same trace ID and ratio give
  // the same answer each time.
  return (x >> 1) < bound;
}

BatchSpanProcessor::BatchSpanProcessor(lib::runtime::Runtime& rt, std::shared_ptr<SpanExporter> exporter,
                                       BatchSettings settings)
    : rt_(rt), exporter_(std::move(exporter)), settings_(settings) {
  // Started in the body, once the mutex, condition variable and queue exist, because run uses
  // them.
  task_ = rt_.Start("batch span processor", [this](const lib::Context& ctx) { run(ctx); });
}

BatchSpanProcessor::~BatchSpanProcessor() { Shutdown(); }

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= settings_.maxQueueSize) return;
  queue_.push_back(std::move(span));
  // Below a full batch nothing is signalled; the spans wait for the schedule delay.
  if (queue_.size() >= settings_.maxExportBatchSize) cv_.notify_all();
}

void BatchSpanProcessor::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Called with mu_ released, since run must take it to drain the queue.
  task_.Stop();
}

void BatchSpanProcessor::exportBatch(const lib::Context& ctx, std::vector<SpanData> batch) {
  if (batch.empty()) return;
  // The last batch may go out after ctx is done, so the export drops that cancellation and is
  // bounded by its own timeout instead.
  auto [c, cancel] = lib::WithDeadline(ctx.WithoutCancel(), lib::Context::Clock::now() + settings_.exportTimeout);
  (void)exporter_->ExportSpans(c, batch);
  cancel();
}

void BatchSpanProcessor::run(const lib::Context& ctx) {
  // The condition variable doesn't watch ctx, so this callback wakes the wait. Taking mu_ first
  // keeps the signal from falling between the predicate's check and the sleep, where it would be
  // lost.
  lib::DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  for (;;) {
    std::vector<SpanData> batch;
    bool last = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, settings_.scheduleDelay, [&] {
        return stopping_ || ctx.Done() || queue_.size() >= settings_.maxExportBatchSize;
      });
      last = stopping_ || ctx.Done();
      // A normal round takes at most one full batch and leaves the rest for the next; the last
      // round takes the whole queue, whatever its size. A timeout with nothing queued yields an
      // empty batch, which exportBatch ignores.
      while (!queue_.empty() && (last || batch.size() < settings_.maxExportBatchSize)) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    exportBatch(ctx, std::move(batch));
    if (last) return;
  }
}

void Span::End() {
  if (ended_) return;
  // Set before the data is moved out, so that a second call or the destructor can't queue the span
  // again.
  ended_ = true;
  if (!data_.context.sampled) return;
  data_.endUnixNanos = unixNanos(provider_->rt_);
  provider_->processor_.OnEnd(std::move(data_));
}

TracerProvider::TracerProvider(lib::runtime::Runtime& rt, std::shared_ptr<const Resource> resource, double ratio,
                               std::shared_ptr<SpanExporter> exporter, BatchSettings batch)
    : rt_(rt), resource_(std::move(resource)), ratio_(ratio), processor_(rt, std::move(exporter), batch) {}

std::unique_ptr<Span> TracerProvider::StartSpan(std::string_view tracer, std::string name, const SpanContext* parent) {
  SpanData d;
  d.name = std::move(name);
  d.scope = std::string(tracer);
  d.resource = resource_;
  // A null or invalid parent makes a root: it gets a new trace ID and parentSpanID is left as it
  // was.
  if (parent != nullptr && parent->Valid()) {
    d.context.traceID = parent->traceID;
    d.parentSpanID = parent->spanID;
  } else {
    randomBytes(d.context.traceID);
  }
  randomBytes(d.context.spanID);
  // Must follow the choice of trace ID, which decides the result for a root.
  d.context.sampled = ParentBasedRatioSample(ratio_, parent, d.context.traceID);
  d.startUnixNanos = unixNanos(rt_);
  // The span shares ownership of the provider, so the processor is still there when it ends. This
  // needs the provider itself to be held by a shared_ptr; otherwise shared_from_this throws.
  return std::make_unique<Span>(shared_from_this(), std::move(d));
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lock(globalMu);
  globalTracerProvider() = std::move(provider);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard lock(globalMu);
  // Returns a copy, so the caller's provider stays alive if another is set meanwhile. It is null
  // until one is set.
  return globalTracerProvider();
}

std::string InjectTraceparent(const SpanContext& sc) {
  if (!sc.Valid()) return "";
  std::string out = "00-";
  appendHex(out, sc.traceID);
  out += '-';
  appendHex(out, sc.spanID);
  out += sc.sampled ? "-01" : "-00";
  return out;
}

std::optional<SpanContext> ExtractTraceparent(std::string_view h) {
  // version "ff" is invalid; later versions may carry more fields after a "-".
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  SpanContext sc;
  if (!parseHex(h.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  if (version[0] == 0 && h.size() != 55) return std::nullopt;
  if (h.size() > 55 && h[55] != '-') return std::nullopt;
  if (!parseHex(h.substr(3, 32), sc.traceID) || !parseHex(h.substr(36, 16), sc.spanID) ||
      !parseHex(h.substr(53, 2), flags) || !sc.Valid()) {
    return std::nullopt;
  }
  // Only the lowest flag bit is read; the others are ignored.
  sc.sampled = (flags[0] & 1) != 0;
  sc.remote = true;
  return sc;
}

void SetTextMapPropagator(Propagator p) { globalPropagator.store(p); }
Propagator GetTextMapPropagator() { return globalPropagator.load(); }

}  // namespace lib::wendle::telemetry
