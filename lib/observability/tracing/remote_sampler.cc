/*
 * Samples traces by a strategy that a background thread fetches from a sampling server over HTTP.
 * Until the first good answer an initial probability applies. Each refresh parses the JSON answer,
 * and when the strategy differs from the applied one it builds a new sampler and swaps it in
 * atomically, so sampling calls never wait for a fetch; a failed refresh leaves the sampler as it
 * was. Per-operation strategies give operations their own probability and an optional guaranteed
 * rate. Closing cancels the context the thread waits on and joins it.
 */
#include "lib/observability/tracing/remote_sampler.h"

#include <map>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "lib/http/curl_round_tripper.h"
#include "lib/http/percent_encode.h"
#include "lib/json/value.h"

namespace lib::observability::tracing {

// A strategy as the sampling server gives it; an unchanged answer keeps the
// samplers (and their rate-limiting balances) in place.
struct RemoteSampler::Strategy {
  enum class Kind { kProbabilistic, kRateLimiting, kPerOperation };
  Kind kind = Kind::kProbabilistic;
  double value = 0;        // probability, traces per second, or the default probability
  double lower_bound = 0;  // per operation: traces per second each operation gets at least
  std::vector<std::pair<std::string, double>> operations;  // per operation: name, probability
  // Compares the operations in order too, so a reordered list counts as a change.
  bool operator==(const Strategy&) const = default;
};

namespace {

using Strategy = RemoteSampler::Strategy;

constexpr std::chrono::seconds kFetchTimeout{10};

// Sampled when the probabilistic sampler says so, and otherwise while the
// operation is under its lower bound of traces per second.
class GuaranteedThroughputSampler : public Sampler {
 public:
  // A lower bound of 0 means no guarantee and leaves lower_bound_ null.
  GuaranteedThroughputSampler(double probability, double lower_bound)
      : probabilistic_(NewProbabilisticSampler(probability)),
        lower_bound_(lower_bound > 0 ? NewRateLimitingSampler(lower_bound) : nullptr) {}

  bool IsSampled(uint64_t trace_id_low, std::string_view operation) override {
    if (probabilistic_->IsSampled(trace_id_low, operation)) {
      // The answer is ignored. Without this call, an operation with a bound of 1 per second could
      // get its guaranteed trace on top of those already sampled.
      if (lower_bound_) lower_bound_->IsSampled(trace_id_low, operation);  // spends the credit
      return true;
    }
    return lower_bound_ && lower_bound_->IsSampled(trace_id_low, operation);
  }

 private:
  std::unique_ptr<Sampler> probabilistic_;
  std::unique_ptr<Sampler> lower_bound_;
};

// Keeps one sampler per operation name, made on first sight, until max_operations are held; new
// names beyond that share one sampler with the default probability and no lower bound.
class PerOperationSampler : public Sampler {
 public:
  PerOperationSampler(const Strategy& s, int64_t max_operations)
      : default_probability_(s.value),
        lower_bound_(s.lower_bound),
        max_operations_(max_operations),
        beyond_limit_(NewProbabilisticSampler(s.value)) {
    for (const auto& [name, probability] : s.operations) {
      // On a repeated name the first entry stays. Listed operations are added without regard to
      // max_operations, which limits those met later.
      samplers_.try_emplace(name, std::make_unique<GuaranteedThroughputSampler>(probability, lower_bound_));
    }
  }

  bool IsSampled(uint64_t trace_id_low, std::string_view operation) override {
    return samplerFor(operation).IsSampled(trace_id_low, operation);
  }

 private:
  Sampler& samplerFor(std::string_view operation) {
    {
      std::shared_lock lock(mu_);
      if (auto it = samplers_.find(operation); it != samplers_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    // Looked up again because another thread may have added it between the two locks.
    if (auto it = samplers_.find(operation); it != samplers_.end()) return *it->second;
    if (static_cast<int64_t>(samplers_.size()) >= max_operations_) return *beyond_limit_;
    auto sampler = std::make_unique<GuaranteedThroughputSampler>(default_probability_, lower_bound_);
    return *samplers_.emplace(std::string(operation), std::move(sampler)).first->second;
  }

  const double default_probability_;
  const double lower_bound_;
  const int64_t max_operations_;
  const std::unique_ptr<Sampler> beyond_limit_;
  std::shared_mutex mu_;
  // Entries are never removed, so a sampler found under the lock stays valid.
  std::map<std::string, std::unique_ptr<Sampler>, std::less<>> samplers_;  // guarded by mu_
};

std::shared_ptr<Sampler> samplerOf(const Strategy& s, int64_t max_operations) {
  switch (s.kind) {
    case Strategy::Kind::kProbabilistic: return NewProbabilisticSampler(s.value);
    case Strategy::Kind::kRateLimiting: return NewRateLimitingSampler(s.value);
    case Strategy::Kind::kPerOperation: return std::make_shared<PerOperationSampler>(s, max_operations);
  }
  return NewConstSampler(false);
}

// A member that is present and not null.
const json::Value* present(const json::Value& object, std::string_view name) {
  // A value of the wrong type counts as having no members, so nested look-ups need no type check
  // of their own.
  const json::Value* v = object.is_object() ? object.Find(name) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}

Result<double> number(const json::Value& object, std::string_view name, double low, double high) {
  const json::Value* v = present(object, name);
  if (v == nullptr) return errors::Errorf("sampling strategy: %s missing", name);
  std::optional<double> d = v->AsDouble();
  if (!d || *d < low || *d > high) return errors::Errorf("sampling strategy: %s out of range", name);
  return *d;
}

constexpr double kMaxRate = 1e9;

// Per-operation sampling is tried first, then probabilistic, then rate-limiting, so an answer with
// several uses the first of these. One bad value in the chosen part fails the whole answer.
Result<Strategy> parseStrategy(std::string_view answer) {
  auto doc = json::Parse(answer);
  if (!doc.ok()) return errors::Wrap(doc.error(), "sampling strategy");
  Strategy s;
  if (const json::Value* ops = present(*doc, "operationSampling")) {
    s.kind = Strategy::Kind::kPerOperation;
    auto probability = number(*ops, "defaultSamplingProbability", 0, 1);
    if (!probability.ok()) return probability.error();
    s.value = *probability;
    // Optional, but checked when given; left out, the bound stays 0 and nothing is guaranteed.
    if (present(*ops, "defaultLowerBoundTracesPerSecond")) {
      auto lower = number(*ops, "defaultLowerBoundTracesPerSecond", 0, kMaxRate);
      if (!lower.ok()) return lower.error();
      s.lower_bound = *lower;
    }
    if (const json::Value* list = present(*ops, "perOperationStrategies")) {
      if (!list->is_array()) return errors::New("sampling strategy: perOperationStrategies is not a list");
      for (const json::Value& op : list->as_array()) {
        const json::Value* name = present(op, "operation");
        const json::Value* sampling = present(op, "probabilisticSampling");
        if (!name || !name->is_string() || !sampling) {
          return errors::New("sampling strategy: an operation without a name or probabilistic sampling");
        }
        auto rate = number(*sampling, "samplingRate", 0, 1);
        if (!rate.ok()) return rate.error();
        s.operations.emplace_back(name->as_string(), *rate);
      }
    }
    return s;
  }
  if (const json::Value* p = present(*doc, "probabilisticSampling")) {
    auto rate = number(*p, "samplingRate", 0, 1);
    if (!rate.ok()) return rate.error();
    s.value = *rate;
    return s;
  }
  if (const json::Value* r = present(*doc, "rateLimitingSampling")) {
    s.kind = Strategy::Kind::kRateLimiting;
    auto rate = number(*r, "maxTracesPerSecond", 0, kMaxRate);
    if (!rate.ok()) return rate.error();
    s.value = *rate;
    return s;
  }
  return errors::New("sampling strategy: no probabilistic, rate-limiting or per-operation sampling");
}

}  // namespace

RemoteSampler::RemoteSampler(RemoteSamplerOptions options) : options_(std::move(options)) {
  if (!options_.transport) options_.transport = lib::http::NewCurlRoundTripper();
  if (options_.refresh_interval <= std::chrono::nanoseconds::zero()) options_.refresh_interval = std::chrono::minutes(1);
  if (options_.max_operations <= 0) options_.max_operations = 2000;
  // Needed before the thread starts: IsSampled dereferences current_ without a check.
  current_.store(NewProbabilisticSampler(options_.initial_probability));
  std::tie(stop_, cancel_) = WithCancel(Context());
  // Started last, since run uses the options, current_ and stop_.
  refresher_ = std::thread([this] { run(); });
}

RemoteSampler::~RemoteSampler() { Close(); }

bool RemoteSampler::IsSampled(uint64_t trace_id_low, std::string_view operation) {
  // The loaded pointer lasts until the call ends, so a refresh can swap the sampler meanwhile
  // without freeing it.
  return current_.load()->IsSampled(trace_id_low, operation);
}

void RemoteSampler::Close() {
  // Cancelling before the join ends the wait between refreshes early. The lock lets one caller
  // join while later ones find nothing to join. Not to be called from on_refreshed, which runs on
  // the very thread being joined.
  cancel_();
  std::lock_guard lock(close_mu_);
  if (refresher_.joinable()) refresher_.join();
}

void RemoteSampler::run() {
  do {
    Error err = refresh();
    // A fetch cut short by Close is neither logged nor passed to on_refreshed.
    if (stop_.Done()) return;
    if (err) options_.logger.Error("failed to fetch sampling strategy: " + err.Message());
    if (options_.on_refreshed) options_.on_refreshed(err);
  } while (!stop_.WaitFor(options_.refresh_interval));
}

Error RemoteSampler::refresh() {
  lib::http::ClientRequest request;
  request.method = "GET";
  request.url = options_.sampling_server_url;
  // A URL that already has a query gets the service as a further parameter.
  request.url += request.url.find('?') == std::string::npos ? '?' : '&';
  request.url += "service=" + lib::http::PercentEncode(options_.service_name);
  // Derived from stop_, so the request's context ends on Close or after ten seconds, whichever
  // comes first.
  auto [ctx, cancel] = WithTimeout(stop_, kFetchTimeout);
  request.context = ctx;
  auto answer = options_.transport->RoundTrip(std::move(request));
  cancel();
  if (!answer.ok()) return answer.error();
  if (answer->status != 200) {
    return errors::Errorf("sampling server answered %d: %s", answer->status, answer->body.substr(0, 200));
  }
  auto strategy = parseStrategy(answer->body);
  if (!strategy.ok()) return strategy.error();
  if (applied_ && *applied_ == *strategy) return {};
  // Has to come before the next line, which moves the strategy's contents away.
  current_.store(samplerOf(*strategy, options_.max_operations));
  applied_ = std::make_shared<const Strategy>(std::move(*strategy));
  return {};
}

}  // namespace lib::observability::tracing
