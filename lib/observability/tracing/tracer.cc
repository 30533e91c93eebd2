/*
 * Provides what tracers share: no-op tracer and span, the process-wide tracer, spans carried in a
 * Context, header carriers and tag conversion. Lookups that find nothing yield the no-op objects,
 * so callers need no null checks. The global tracer is kept both as an owning pointer under a
 * mutex and as an atomic raw pointer, which lets GlobalTracer read it without locking;
 * SetGlobalTracer updates the two together.
 */
#include "lib/observability/tracing/tracer.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "lib/http/headers.h"

namespace lib::observability::tracing {

namespace {

class NoopSpan : public Span {
 public:
  const SpanContext& Context() const override { return context_; }
  void SetOperationName(std::string_view) override {}
  void SetTag(std::string_view, TagArg) override {}
  void LogKV(std::string_view, TagArg) override {}
  void Finish() override {}
  Tracer& tracer() const override;

 private:
  SpanContext context_;
};

NoopTracer& noopTracer() {
  // Never deleted, so references stay valid even while other statics are being destroyed at exit.
  static NoopTracer* tracer = new NoopTracer();
  return *tracer;
}

Tracer& NoopSpan::tracer() const { return noopTracer(); }

const SpanPtr& noopSpan() {
  static const SpanPtr* span = new SpanPtr(std::make_shared<NoopSpan>());
  return *span;
}

inline const lib::ContextKey<SpanPtr> kSpanKey;

std::mutex global_mu;
std::shared_ptr<Tracer>* global_owner = nullptr;  // guarded by global_mu
std::atomic<Tracer*> global_tracer{nullptr};

}  // namespace

std::string SpanContext::TraceIDString() const {
  // The longest text is 32 digits plus the terminator. With a zero high half only 16 digits are
  // written: a low half of 0x1f gives "000000000000001f".
  char buf[40];
  if (trace_id_high != 0) {
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(trace_id_high),
                  static_cast<unsigned long long>(trace_id_low));
  } else {
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(trace_id_low));
  }
  return buf;
}

TagValue ToValue(const TagArg& arg) {
  return std::visit(
      [](const auto& v) -> TagValue {
        // Text is copied, since the view may not outlive the call; other types pass through
        // unchanged.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
          return std::string(v);
        } else {
          return v;
        }
      },
      arg.get());
}

void HeaderCarrier::Set(std::string_view key, std::string_view value) {
  // Names match without regard to case. A match keeps its stored spelling and only its value
  // changes, so setting "X-A" over "x-a" leaves one entry.
  for (auto& [k, v] : headers) {
    if (lib::http::EqualFold(k, key)) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(key), std::string(value));
}

void HeaderCarrier::ForeachKey(const std::function<void(std::string_view, std::string_view)>& fn) const {
  for (const auto& [k, v] : headers) fn(k, v);
}

const std::string* HeaderCarrier::Get(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    // Points into headers, so it is valid only until the entries change.
    if (lib::http::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

const Error& ErrInvalidCarrier() {
  static const Error err = errors::New("opentracing: Invalid Inject/Extract carrier");
  return err;
}
const Error& ErrSpanContextNotFound() {
  static const Error err = errors::New("opentracing: SpanContext not found in Extract carrier");
  return err;
}
const Error& ErrSpanContextCorrupted() {
  static const Error err = errors::New("opentracing: SpanContext data corrupted in Extract carrier");
  return err;
}

SpanPtr NoopTracer::StartSpan(std::string_view, const StartSpanOptions&) { return noopSpan(); }

Tracer& GlobalTracer() {
  Tracer* t = global_tracer.load(std::memory_order_acquire);
  return t ? *t : noopTracer();
}

std::shared_ptr<Tracer> GlobalTracerPtr() {
  std::lock_guard lock(global_mu);
  if (global_owner) return *global_owner;
  // The no-op tracer is never freed, hence the empty deleter.
  return std::shared_ptr<Tracer>(&noopTracer(), [](Tracer*) {});
}

void SetGlobalTracer(std::shared_ptr<Tracer> tracer) {
  std::lock_guard lock(global_mu);
  // Earlier tracers stay alive: references from GlobalTracer() may outlive the swap.
  static std::vector<std::shared_ptr<Tracer>>* retired = new std::vector<std::shared_ptr<Tracer>>();
  if (global_owner) retired->push_back(*global_owner);
  else global_owner = new std::shared_ptr<Tracer>();
  *global_owner = std::move(tracer);
  // Release pairs with the acquire load in GlobalTracer, so a reader that sees the pointer also
  // sees the finished tracer.
  global_tracer.store(global_owner->get(), std::memory_order_release);
}

SpanPtr SpanFromContext(const lib::Context& ctx) {
  const SpanPtr* span = ctx.Value(kSpanKey);
  // A null span stored in the context counts as no span.
  return span && *span ? *span : noopSpan();
}

bool HasSpan(const lib::Context& ctx) {
  const SpanPtr* span = ctx.Value(kSpanKey);
  return span && *span;
}

lib::Context ContextWithSpan(const lib::Context& ctx, SpanPtr span) { return ctx.WithValue(kSpanKey, std::move(span)); }

std::pair<SpanPtr, lib::Context> StartSpanFromContext(const lib::Context& ctx, std::string_view operation,
                                                      Tracer& tracer) {
  // The context comes back unchanged, so a span already in it stays the current one.
  if (tracer.IsNoop()) return {noopSpan(), ctx};
  const SpanPtr* parent = ctx.Value(kSpanKey);
  StartSpanOptions options;
  // options.parent borrows from the span held by ctx, which keeps it alive through StartSpan. A
  // parent without a valid context is not linked.
  if (parent && *parent && (*parent)->Context().IsValid()) options.parent = &(*parent)->Context();
  SpanPtr span = tracer.StartSpan(operation, options);
  // The context takes its own reference before span is moved into the result.
  lib::Context child = ctx.WithValue(kSpanKey, span);
  return {std::move(span), std::move(child)};
}

}  // namespace lib::observability::tracing
