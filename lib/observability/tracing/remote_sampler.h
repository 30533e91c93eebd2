// The sampler that follows the sampling server's strategy for the service:
// probabilistic, rate-limiting or per operation. Until a strategy arrives
// (and while the server cannot be reached) new traces are sampled with the
// initial probability. A background thread owned by the sampler fetches the
// strategy at once and then at every refresh interval; Close stops and joins
// it, also cutting short a fetch in flight.
// Thread-safe: IsSampled may be called from any thread, also during a refresh.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/client.h"
#include "lib/observability/tracing/recording_tracer.h"
#include "lib/observability/tracing/tracer_logging.h"

namespace lib::observability::tracing {

struct RemoteSamplerOptions {
  std::string service_name;
  std::string sampling_server_url;  // "http://agent:5778/sampling"; "?service=<name>" is added
  double initial_probability = 0;
  // Operations that get their own sampler under a per-operation strategy;
  // later ones use the default probability.
  int64_t max_operations = 2000;
  std::chrono::nanoseconds refresh_interval = std::chrono::minutes(1);
  lib::http::RoundTripperPtr transport;  // libcurl when null
  JaegerLogger logger;                   // failed fetches and unusable answers
  // Called on the refresher thread after each fetch with its failure (empty
  // when the strategy was applied).
  std::function<void(const Error&)> on_refreshed;
};

class RemoteSampler : public Sampler {
 public:
  // Starts the refresher.
  explicit RemoteSampler(RemoteSamplerOptions options);
  ~RemoteSampler() override;
  RemoteSampler(const RemoteSampler&) = delete;
  RemoteSampler& operator=(const RemoteSampler&) = delete;

  bool IsSampled(uint64_t trace_id_low, std::string_view operation) override;
  // Idempotent; the current strategy keeps deciding afterwards.
  void Close() override;

  struct Strategy;

 private:
  void run();
  Error refresh();

  RemoteSamplerOptions options_;
  Context stop_;
  CancelFunc cancel_;
  std::atomic<std::shared_ptr<Sampler>> current_;
  std::shared_ptr<const Strategy> applied_;  // the refresher thread's own
  std::mutex close_mu_;
  std::thread refresher_;  // joined under close_mu_
};

}  // namespace lib::observability::tracing
