// Exporters that find their collector in the background: each starts with a
// no-op inner exporter, runs one configuration (endpoint and authorization
// value from the providers, then a switch to a new inner exporter made by
// its creator) at once, and one more after each failed export. Data goes
// to whichever inner exporter is current; discovery, token fetching and
// exporter creation never run on the exporting thread.
// Thread-safe: all operations may be called concurrently; exports run in
// parallel and wait only while a switch or a shutdown runs.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/observability/logging/logger.h"
#include "lib/runtime/runtime.h"
#include "lib/wendle/telemetry/export.h"
#include "lib/wendle/telemetry/meter.h"

namespace lib::wendle::telemetry {

// Gives the collector endpoint ("host:port"); may block while discovery runs.
using ServicePortProvider = std::function<std::string(const lib::Context& ctx)>;
// Gives the value of the "authorization" header; empty for none.
using AuthTokenProvider = std::function<std::string()>;
using ExporterShutdownFunc = std::function<lib::Error(const lib::Context& ctx)>;

template <class Exporter>
class reconfigurableExporter : public std::enable_shared_from_this<reconfigurableExporter<Exporter>> {
 public:
  using ExporterPtr = std::shared_ptr<Exporter>;
  using Creator = std::function<lib::Result<ExporterPtr>(const lib::Context& ctx, const std::string& endpoint,
                                                         const std::string& authorization)>;

  // Starts the watcher and the first configuration as tasks of rt that end
  // with ctx (or with rt); rt must outlive them.
  static std::shared_ptr<reconfigurableExporter> newReconfigurableExporter(
      lib::runtime::Runtime& rt, const lib::Context& ctx, ServicePortProvider endpoints, AuthTokenProvider tokens,
      ExporterPtr initial, Creator creator);

  // Replaces the inner exporter unless endpoint and authorization are the
  // current ones or the exporter is shut down.
  void switchEndpoint(const lib::Context& ctx, const std::string& endpoint, const std::string& authorization);
  ExporterPtr getExporter() const;
  // Offers err to the watcher; dropped when one is already waiting.
  void handleExportError(const lib::Error& err);
  lib::Error Shutdown(const lib::Context& ctx);

  const std::string& typeName() const { return typeName_; }

  reconfigurableExporter(ServicePortProvider endpoints, AuthTokenProvider tokens, ExporterPtr initial,
                         Creator creator);

 private:
  void configure(const lib::Context& ctx);
  void watch(const lib::Context& ctx);

  const ServicePortProvider endpoints_;
  const AuthTokenProvider tokens_;
  const Creator creator_;
  const std::string typeName_;
  std::optional<Int64Counter> counter_;  // set before the tasks start

  mutable std::shared_mutex lock_;
  ExporterPtr wrappedExporter_;   // guarded by lock_
  std::string currentEndpoint_;   // guarded by lock_
  std::string currentAuthToken_;  // guarded by lock_
  bool isShutdown_ = false;       // guarded by lock_

  // The error queue of capacity 1.
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::optional<lib::Error> exportErrors_;  // guarded by queueMu_
};

// What the tracing and metrics pieces are given.
class reconfigurableTraceExporter final : public SpanExporter {
 public:
  explicit reconfigurableTraceExporter(std::shared_ptr<reconfigurableExporter<SpanExporter>> core)
      : core_(std::move(core)) {}
  lib::Error ExportSpans(const lib::Context& ctx, const std::vector<SpanData>& spans) override;
  lib::Error Shutdown(const lib::Context& ctx) override { return core_->Shutdown(ctx); }
  reconfigurableExporter<SpanExporter>& core() const { return *core_; }

 private:
  const std::shared_ptr<reconfigurableExporter<SpanExporter>> core_;
};

class reconfigurableMetricsExporter final : public MetricExporter {
 public:
  explicit reconfigurableMetricsExporter(std::shared_ptr<reconfigurableExporter<MetricExporter>> core)
      : core_(std::move(core)) {}
  telemetry::Temporality Temporality(InstrumentKind kind) const override;
  telemetry::Aggregation Aggregation(InstrumentKind kind) const override;
  lib::Error Export(const lib::Context& ctx, const ResourceMetrics& metrics) override;
  lib::Error ForceFlush(const lib::Context& ctx) override;
  lib::Error Shutdown(const lib::Context& ctx) override { return core_->Shutdown(ctx); }
  reconfigurableExporter<MetricExporter>& core() const { return *core_; }

 private:
  const std::shared_ptr<reconfigurableExporter<MetricExporter>> core_;
};

// ---- implementation ----

template <class Exporter>
reconfigurableExporter<Exporter>::reconfigurableExporter(ServicePortProvider endpoints, AuthTokenProvider tokens,
                                                         ExporterPtr initial, Creator creator)
    : endpoints_(std::move(endpoints)),
      tokens_(std::move(tokens)),
      creator_(std::move(creator)),
      typeName_(initial == nullptr                              ? "unknown"
                : std::is_same_v<Exporter, MetricExporter> ? "metrics"
                : std::is_same_v<Exporter, SpanExporter>   ? "traces"
                                                           : "unknown"),
      wrappedExporter_(std::move(initial)) {}

template <class Exporter>
std::shared_ptr<reconfigurableExporter<Exporter>> reconfigurableExporter<Exporter>::newReconfigurableExporter(
    lib::runtime::Runtime& rt, const lib::Context& ctx, ServicePortProvider endpoints, AuthTokenProvider tokens,
    ExporterPtr initial, Creator creator) {
  auto e = std::make_shared<reconfigurableExporter>(std::move(endpoints), std::move(tokens), std::move(initial),
                                                    std::move(creator));
  lib::Result<Int64Counter> counter = NewInt64Counter("sdk-telemetry", "configure_exporter.count",
                                                      "Number of times telemetry exporter was configured");
  if (counter.ok()) {
    e->counter_ = *counter;
  } else {
    lib::observability::logging::globalLogger().Error(counter.error(),
                                                      "Unable to create configure_exporter.count metric counter",
                                                      "exporter_type", e->typeName_);
  }
  // The tasks end with ctx or with the runtime, whichever ends first.
  auto joined = [ctx](const lib::Context& task) {
    auto [c, cancel] = lib::WithCancel(task);
    return std::make_pair(c, std::make_shared<lib::DoneCallback>(ctx.OnDone([cancel = cancel] { cancel(); })));
  };
  rt.Start("telemetry exporter watcher", [e, joined](const lib::Context& task) {
    auto [c, hold] = joined(task);
    e->watch(c);
  });
  rt.Start("telemetry exporter configuration", [e, joined](const lib::Context& task) {
    auto [c, hold] = joined(task);
    e->configure(c);
  });
  return e;
}

template <class Exporter>
void reconfigurableExporter<Exporter>::configure(const lib::Context& ctx) {
  const std::string endpoint = endpoints_(ctx);
  const std::string authorization = tokens_();
  switchEndpoint(ctx, endpoint, authorization);
  if (counter_) counter_->Add(1, {{"exporter_type", typeName_}});
}

template <class Exporter>
void reconfigurableExporter<Exporter>::watch(const lib::Context& ctx) {
  lib::DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(queueMu_);
    queueCv_.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [&] { return ctx.Done() || exportErrors_.has_value(); });
      if (ctx.Done()) return;
      exportErrors_.reset();
    }
    configure(ctx);
  }
}

template <class Exporter>
void reconfigurableExporter<Exporter>::switchEndpoint(const lib::Context& ctx, const std::string& endpoint,
                                                      const std::string& authorization) {
  std::unique_lock lock(lock_);
  if ((endpoint == currentEndpoint_ && authorization == currentAuthToken_) || isShutdown_) return;
  if (wrappedExporter_) (void)wrappedExporter_->Shutdown(ctx);
  lib::Result<ExporterPtr> made = creator_(ctx, endpoint, authorization);
  if (!made.ok()) return;
  currentEndpoint_ = endpoint;
  currentAuthToken_ = authorization;
  wrappedExporter_ = std::move(*made);
  // A failure of the old exporter must not start another configuration.
  std::lock_guard queue(queueMu_);
  exportErrors_.reset();
}

template <class Exporter>
typename reconfigurableExporter<Exporter>::ExporterPtr reconfigurableExporter<Exporter>::getExporter() const {
  std::shared_lock lock(lock_);
  return wrappedExporter_;
}

template <class Exporter>
void reconfigurableExporter<Exporter>::handleExportError(const lib::Error& err) {
  {
    std::lock_guard lock(queueMu_);
    if (exportErrors_.has_value()) return;
    exportErrors_ = err;
  }
  queueCv_.notify_all();
}

template <class Exporter>
lib::Error reconfigurableExporter<Exporter>::Shutdown(const lib::Context& ctx) {
  std::unique_lock lock(lock_);
  isShutdown_ = true;
  return wrappedExporter_ ? wrappedExporter_->Shutdown(ctx) : lib::Error();
}

}  // namespace lib::wendle::telemetry
