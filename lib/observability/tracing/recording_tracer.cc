/*
 * Creates spans, decides whether a new trace is sampled, and passes sampled spans to a reporter
 * when they finish. StartSpan either continues a valid parent or opens a trace, asking the sampler
 * unless a debug id forces sampling; the span then collects tags and logs under its own lock until
 * Finish reports them. Tracer and spans share one state object with the options and a closed flag,
 * which Close raises before it closes the sampler and reporter.
 */
#include "lib/observability/tracing/recording_tracer.h"

#include <atomic>
#include <random>

namespace lib::observability::tracing {

void CompositeReporter::Report(const FinishedSpan& span) {
  for (auto& r : reporters_) r->Report(span);
}

void CompositeReporter::Close() {
  for (auto& r : reporters_) r->Close();
}

void InMemoryReporter::Report(const FinishedSpan& span) {
  std::lock_guard lock(mu_);
  spans_.push_back(span);
}

// Returns a copy, so the caller can walk it while other threads go on reporting.
std::vector<FinishedSpan> InMemoryReporter::Spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

namespace {

class ConstSampler : public Sampler {
 public:
  explicit ConstSampler(bool sample) : sample_(sample) {}
  bool IsSampled(uint64_t, std::string_view) override { return sample_; }

 private:
  bool sample_;
};

class ProbabilisticSampler : public Sampler {
 public:
  explicit ProbabilisticSampler(double rate) {
    rate = rate < 0 ? 0 : rate > 1 ? 1 : rate;
    // The factor is 2 to the 63rd once stored as a double. Rate 0.5 gives 2 to the 62nd, and half
    // of the 63-bit values lie below it; rate 1 gives 2 to the 63rd, above all of them; rate 0
    // admits none.
    boundary_ = static_cast<uint64_t>(rate * 9223372036854775807.0);
  }
  // The low 63 bits of a random trace id are uniform, so comparing them with
  // a boundary samples that fraction and every service decides alike.
  bool IsSampled(uint64_t trace_id_low, std::string_view) override {
    return (trace_id_low & 0x7fffffffffffffffULL) < boundary_;
  }

 private:
  uint64_t boundary_;
};

// Keeps a balance of credits that grows with time, and each sampled trace spends one. At 2 per
// second two traces may pass at once and the next after half a second; at 0.1 the cap is 1, so a
// refill takes ten seconds.
class RateLimitingSampler : public Sampler {
 public:
  explicit RateLimitingSampler(double per_second)
      : per_second_(per_second), balance_(per_second < 1 ? 1 : per_second), last_(Clock::now()) {}
  bool IsSampled(uint64_t, std::string_view) override {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    double max_balance = per_second_ < 1 ? 1 : per_second_;
    balance_ += std::chrono::duration<double>(now - last_).count() * per_second_;
    if (balance_ > max_balance) balance_ = max_balance;
    last_ = now;
    if (balance_ < 1) return false;
    balance_ -= 1;
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mu_;
  double per_second_;
  double balance_;         // guarded by mu_
  Clock::time_point last_;  // guarded by mu_
};

uint64_t randomID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t id;
  // Zero is drawn again because a zero id means none, as with the parent_id of a root span.
  do {
    id = rng();
  } while (id == 0);
  return id;
}

}  // namespace

std::unique_ptr<Sampler> NewConstSampler(bool sample) { return std::make_unique<ConstSampler>(sample); }
std::unique_ptr<Sampler> NewProbabilisticSampler(double rate) { return std::make_unique<ProbabilisticSampler>(rate); }
std::unique_ptr<Sampler> NewRateLimitingSampler(double per_second) {
  return std::make_unique<RateLimitingSampler>(per_second);
}

struct RecordingTracer::State {
  RecordingTracerOptions options;
  std::atomic<bool> closed{false};
};

namespace {

class RecordingSpan : public Span {
 public:
  RecordingSpan(std::shared_ptr<RecordingTracer> tracer, std::shared_ptr<RecordingTracer::State> state,
                SpanContext context)
      : tracer_(std::move(tracer)), state_(std::move(state)) {
    data_.context = std::move(context);
  }

  // Runs in StartSpan before anyone else holds the span, so it takes no lock.
  void begin(std::string_view operation, const StartSpanOptions& options, std::string_view debug_id) {
    if (!data_.context.sampled) return;
    data_.operation = std::string(operation);
    data_.start = options.start_time ? *options.start_time : state_->options.clock();
    if (!debug_id.empty()) data_.tags.emplace_back("jaeger-debug-id", std::string(debug_id));
    for (const auto& [k, v] : options.tags) data_.tags.emplace_back(std::string(k), ToValue(v));
  }

  const SpanContext& Context() const override { return data_.context; }
  void SetOperationName(std::string_view name) override {
    if (!data_.context.sampled) return;
    std::lock_guard lock(mu_);
    data_.operation = std::string(name);
  }
  void SetTag(std::string_view key, TagArg value) override {
    if (!data_.context.sampled) return;
    std::lock_guard lock(mu_);
    // Appends even when the key exists; a reader that wants one value takes the last.
    data_.tags.emplace_back(std::string(key), ToValue(value));
  }
  void LogKV(std::string_view key, TagArg value) override {
    if (!data_.context.sampled) return;
    auto now = state_->options.clock();
    std::lock_guard lock(mu_);
    data_.logs.push_back(LogRecord{now, {{std::string(key), ToValue(value)}}});
  }
  void Finish() override {
    // The exchange comes first, so of several calls, even concurrent ones, just one goes on. A
    // span that ends after Close is dropped for good.
    if (finished_.exchange(true) || !data_.context.sampled || state_->closed.load()) return;
    auto end = state_->options.clock();
    std::lock_guard lock(mu_);
    data_.duration = std::chrono::duration_cast<std::chrono::microseconds>(end - data_.start);
    // Reported with mu_ held, so a reporter must not call this span's setters.
    if (state_->options.reporter) state_->options.reporter->Report(data_);
  }
  Tracer& tracer() const override { return *tracer_; }

 private:
  std::shared_ptr<RecordingTracer> tracer_;
  std::shared_ptr<RecordingTracer::State> state_;
  std::atomic<bool> finished_{false};
  std::mutex mu_;
  FinishedSpan data_;  // tags, logs and name guarded by mu_ once the span is shared
};

}  // namespace

RecordingTracer::RecordingTracer(RecordingTracerOptions options) : state_(std::make_shared<State>()) {
  // From here on sampler, propagator and clock are used without a null check; a null reporter
  // stays null and is tested at each use.
  if (!options.sampler) options.sampler = NewConstSampler(true);
  if (!options.propagator) options.propagator = newCustomHTTPHeaderPropagator();
  if (!options.clock) options.clock = std::chrono::system_clock::now;
  state_->options = std::move(options);
}

std::shared_ptr<RecordingTracer> RecordingTracer::New(RecordingTracerOptions options) {
  // StartSpan calls shared_from_this, which needs a shared_ptr owner; make_shared cannot reach the
  // private constructor.
  return std::shared_ptr<RecordingTracer>(new RecordingTracer(std::move(options)));
}

SpanPtr RecordingTracer::StartSpan(std::string_view operation, const StartSpanOptions& options) {
  SpanContext sc;
  std::string_view debug_id;
  if (options.parent && options.parent->IsValid()) {
    const SpanContext& parent = *options.parent;
    sc.trace_id_high = parent.trace_id_high;
    sc.trace_id_low = parent.trace_id_low;
    sc.parent_id = parent.span_id;
    sc.span_id = randomID();
    // Inherited, not decided again: the sampler is consulted for new traces only.
    sc.sampled = parent.sampled;
    sc.debug = parent.debug;
    sc.baggage = parent.baggage;
  } else {
    sc.trace_id_low = randomID();
    if (state_->options.trace_id_128bit) sc.trace_id_high = randomID();
    sc.span_id = sc.trace_id_low;
    if (options.parent && options.parent->IsDebugIDContainerOnly()) {
      debug_id = options.parent->debug_id;
      // A debug id forces sampling without asking the sampler, so it spends no rate-limiting
      // credit.
      sc.sampled = true;
      sc.debug = true;
      sc.baggage = options.parent->baggage;
    } else {
      sc.sampled = state_->options.sampler->IsSampled(sc.trace_id_low, operation);
    }
  }
  auto span = std::make_shared<RecordingSpan>(shared_from_this(), state_, std::move(sc));
  span->begin(operation, options, debug_id);
  return span;
}

Error RecordingTracer::Inject(const SpanContext& context, CarrierWriter& carrier) {
  return state_->options.propagator->Inject(context, carrier);
}

Result<SpanContext> RecordingTracer::Extract(const CarrierReader& carrier) {
  return state_->options.propagator->Extract(carrier);
}

void RecordingTracer::Close() {
  // Later calls return here. The flag goes up before the reporter closes, so a Finish that starts
  // afterwards reports nothing.
  if (state_->closed.exchange(true)) return;
  state_->options.sampler->Close();
  if (state_->options.reporter) state_->options.reporter->Close();
}

}  // namespace lib::observability::tracing
