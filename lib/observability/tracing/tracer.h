// The tracing API: spans, span contexts, the Tracer interface, the
// process-wide tracer and the span carried in a call Context.
//
// Until start-up installs another tracer the process-wide tracer is the no-op
// tracer, whose spans are one shared static object: starting, tagging and
// finishing them allocates nothing.
// Thread-safe: tracers and spans may be used from any thread; the
// process-wide tracer is set once at start-up before requests are served.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"

namespace lib::observability::tracing {

// Identity of a span within its trace. A zero trace id means "no span".
struct SpanContext {
  uint64_t trace_id_high = 0;  // non-zero only for 128-bit trace ids
  uint64_t trace_id_low = 0;
  uint64_t span_id = 0;
  uint64_t parent_id = 0;  // 0 for a root span
  bool sampled = false;
  bool debug = false;
  std::vector<std::pair<std::string, std::string>> baggage = {};
  // From an incoming "jaeger-debug-id" header; only used when the context
  // carries no trace.
  std::string debug_id = {};

  bool IsValid() const { return (trace_id_low != 0 || trace_id_high != 0) && span_id != 0; }
  // No trace, only a debug id: a child starts a new sampled debug trace.
  bool IsDebugIDContainerOnly() const { return !IsValid() && !debug_id.empty(); }
  // 16 lower-case hex digits, zero-padded; 32 when the high half is not zero.
  std::string TraceIDString() const;
};

// A tag or log value as passed in: text is a view, copied only by spans that
// record it.
class TagArg {
 public:
  TagArg(std::string_view s) : v_(s) {}  // NOLINT
  TagArg(const char* s) : v_(std::string_view(s)) {}  // NOLINT
  TagArg(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT
  TagArg(bool b) : v_(b) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  TagArg(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  TagArg(double d) : v_(d) {}  // NOLINT
  const std::variant<std::string_view, bool, int64_t, double>& get() const { return v_; }

 private:
  std::variant<std::string_view, bool, int64_t, double> v_;
};

// A recorded tag or log value.
using TagValue = std::variant<std::string, bool, int64_t, double>;
TagValue ToValue(const TagArg& arg);

class Tracer;

class Span {
 public:
  virtual ~Span() = default;
  virtual const SpanContext& Context() const = 0;
  virtual void SetOperationName(std::string_view name) = 0;
  virtual void SetTag(std::string_view key, TagArg value) = 0;
  // One log event with a single field.
  virtual void LogKV(std::string_view key, TagArg value) = 0;
  // The first call ends the span; later calls do nothing.
  virtual void Finish() = 0;
  virtual Tracer& tracer() const = 0;
};

using SpanPtr = std::shared_ptr<Span>;

struct StartSpanOptions {
  // The parent; none (or an invalid one) starts a new trace. A parent with
  // only a debug id starts a new sampled debug trace tagged "jaeger-debug-id".
  const SpanContext* parent = nullptr;
  std::optional<std::chrono::system_clock::time_point> start_time = std::nullopt;
  std::vector<std::pair<std::string_view, TagArg>> tags = {};
};

// Writes and reads propagation headers. Keys are compared case-insensitively
// by readers.
class CarrierWriter {
 public:
  virtual ~CarrierWriter() = default;
  virtual void Set(std::string_view key, std::string_view value) = 0;
};
class CarrierReader {
 public:
  virtual ~CarrierReader() = default;
  virtual void ForeachKey(const std::function<void(std::string_view key, std::string_view value)>& fn) const = 0;
};

// A plain header list, for tests and for callers without their own headers type.
class HeaderCarrier : public CarrierWriter, public CarrierReader {
 public:
  void Set(std::string_view key, std::string_view value) override;
  void ForeachKey(const std::function<void(std::string_view, std::string_view)>& fn) const override;
  // The value of key (case-insensitive), nullptr when absent.
  const std::string* Get(std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The failures of propagation.
const Error& ErrInvalidCarrier();            // "opentracing: Invalid Inject/Extract carrier"
const Error& ErrSpanContextNotFound();       // "opentracing: SpanContext not found in Extract carrier"
const Error& ErrSpanContextCorrupted();      // "opentracing: SpanContext data corrupted in Extract carrier"

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual SpanPtr StartSpan(std::string_view operation, const StartSpanOptions& options = {}) = 0;
  virtual Error Inject(const SpanContext& context, CarrierWriter& carrier) = 0;
  virtual Result<SpanContext> Extract(const CarrierReader& carrier) = 0;
  // Flushes and stops reporting; spans finished afterwards are dropped.
  virtual void Close() {}
  // True for tracers that record nothing; callers may skip work for them.
  virtual bool IsNoop() const { return false; }
};

// Records nothing; every span is the same static object.
class NoopTracer : public Tracer {
 public:
  SpanPtr StartSpan(std::string_view operation, const StartSpanOptions& options = {}) override;
  Error Inject(const SpanContext&, CarrierWriter&) override { return {}; }
  Result<SpanContext> Extract(const CarrierReader&) override { return ErrSpanContextNotFound(); }
  bool IsNoop() const override { return true; }
};

// The process-wide tracer (the no-op tracer until replaced).
Tracer& GlobalTracer();
std::shared_ptr<Tracer> GlobalTracerPtr();
// Set once during start-up, before spans are started from other threads.
void SetGlobalTracer(std::shared_ptr<Tracer> tracer);

// The span in ctx; the no-op span when it carries none (never null).
SpanPtr SpanFromContext(const lib::Context& ctx);
bool HasSpan(const lib::Context& ctx);
lib::Context ContextWithSpan(const lib::Context& ctx, SpanPtr span);

// Starts a span named operation on tracer, as a child of ctx's span when it
// carries one, and returns it with a context carrying it. With a no-op
// tracer the context is returned unchanged.
std::pair<SpanPtr, lib::Context> StartSpanFromContext(const lib::Context& ctx, std::string_view operation,
                                                      Tracer& tracer = GlobalTracer());

}  // namespace lib::observability::tracing
