/*
 * Turns one bootstrap record into one run of a plugin. Startup goes step by step on the calling
 * thread, and a step that fails returns its error at once. After that the runtime tasks and the
 * server's own callback push into one Events queue, and the loop at the end of doMain decides from
 * it. Cancelling supervisor_ctx links the parts: it tells Run to stop and starts the grace period
 * after which the server is closed. Tasks may outlive doMain, so apart from rt they hold copies or
 * shared pointers.
 */
#include "lib/wendle/sidecar_main.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "lib/observability/logging/logger.h"
#include "lib/observability/metrics/prometheus_handler.h"
#include "lib/observability/metrics/registry.h"
#include "lib/wendle/control_routes.h"
#include "lib/wendle/control_server.h"
#include "lib/wendle/tls_config.h"
#include "lib/wendle/token_service.h"

namespace lib::wendle {

namespace {

namespace logging = lib::observability::logging;
namespace http = lib::http;

// Bounds the wait for the record, so a process started with an input that stays open fails instead
// of hanging.
constexpr auto kBootstrapLimit = std::chrono::seconds(1);
constexpr auto kDefaultGracePeriod = std::chrono::seconds(60);
constexpr size_t kSignalRoom = 5;

// What ends a wait of the main loop.
struct Event {
  // kSignal comes with an empty err. For the other two, err tells how the source ended, and an
  // empty one makes the run a success.
  enum Kind { kSignal, kWorkload, kServer } kind;
  Error err;
};

// The three sources of the loop feed one queue, so no sender ever waits.
class Events {
 public:
  void Push(Event e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_one();
  }
  Event Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty(); });
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;  // guarded by mu_
};

// Runs its function on every way out of the scope.
template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

// The port in addr stays 0, so the kernel picks a free one; getsockname then writes the choice
// back into addr. On success the Listener gets the descriptor.
Result<std::shared_ptr<Listener>> listenEphemeral() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::New(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close, which may change errno.
    Error err = errors::New(std::strerror(errno));
    close(fd);
    return err;
  }
  return std::make_shared<Listener>(fd, ntohs(addr.sin_port));
}

}  // namespace

void WithIPCAddresses(Options& o) {
  if (o.dataEndpoint) {
    logging::globalLogger().Fatal(errors::New("cannot set both WithIPCAddresses and WithDataEndpoint - use either"),
                                  "error setting WithIPCAddresses");
  }
  o.ipcAddresses = true;
}

Error doMain(std::shared_ptr<Plugin> plugin, const std::vector<OptionProvider>& providers, runtime::Runtime& rt) {
  logging::Logger log = logging::globalLogger();
  log.Info("starting package...");

  Options opts;
  for (const OptionProvider& p : providers) p(opts);
  if (!opts.reader) opts.reader = FdStream(STDIN_FILENO);
  // Subscribed before the bootstrap is read: a signal that arrives during startup waits in the
  // queue until the forwarder runs.
  if (!opts.sigChan) opts.sigChan = SubscribeStopSignals(kSignalRoom);
  if (opts.gracePeriod == std::chrono::nanoseconds::zero()) opts.gracePeriod = kDefaultGracePeriod;

  Result<Bootstrap> boot = readBootstrap(rt, opts.reader, kBootstrapLimit);
  if (!boot.ok()) return errors::Errorf("read bootstrap: %w", boot.error());
  const Bootstrap& b = *boot;
  setSidecarLogLevel(b.LogLevelConfig);

  Result<ServerTLSConfig> tls = controlPlaneTLSServerConfig(b.ServerConfiguration);
  if (!tls.ok()) return errors::Errorf("get TLS config: %w", tls.error());

  auto [supervisor_ctx, cancel] = lib::WithCancel(lib::Context::Background());
  std::shared_ptr<Listener> data_listener;
  // Does nothing until telemetry starts, so the cleanup and the signal branch can call it without
  // a check.
  telemetry::ExporterShutdownFunc telemetryShutdown = [](const lib::Context&) { return Error(); };
  // Declared after everything it refers to, so it runs before those are destroyed, on early error
  // returns as well. After a stop signal it calls telemetryShutdown a second time, which that
  // function has to bear.
  OnExit cleanup{[&, cancel = cancel] {
    (void)telemetryShutdown(supervisor_ctx);
    if (data_listener) data_listener->Close();
    cancel();
  }};

  ControlHandler handler{plugin, supervisor_ctx};
  http::HandlerFunc metrics;
  // A plugin without the Metrics interface, or one that returns an empty handler, gets the
  // exposition of the default registry.
  if (auto* m = dynamic_cast<Metrics*>(plugin.get())) metrics = m->MetricsHandler();
  if (!metrics) {
    metrics = lib::observability::metrics::NewExpositionHandler(lib::observability::metrics::DefaultRegistry());
  }
  http::HandlerFunc proxy;
  if (auto* p = dynamic_cast<Proxy*>(plugin.get())) proxy = p->ProxyHandler();

  http::HandlerFunc data_endpoint;
  if (opts.dataEndpoint) {
    Result<std::shared_ptr<Listener>> l = listenEphemeral();
    if (!l.ok()) return errors::Errorf("create listener on ephemeral port: %w", l.error());
    data_listener = *l;
    // Port 40123 gives {"port":40123,"transport":"tcp"} and a newline. The handler keeps its own
    // copy of the string.
    const std::string record =
        R"({"port":)" + std::to_string(data_listener->port()) + R"(,"transport":"tcp"})" + "\n";
    data_endpoint = [record](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(200);
      (void)w.Write(record);
    };
  }

  // Three states reach the plugin: absent when not asked for, an empty map when the bootstrap has
  // no sockets, else the converted ones.
  std::optional<std::map<std::string, NetAddr>> ipc;
  if (opts.ipcAddresses) {
    ipc.emplace();
    if (b.PackageServerDataPlaneConfig) {
      Result<std::map<std::string, NetAddr>> m = transformPackageServerDataPlaneConfig(*b.PackageServerDataPlaneConfig);
      if (!m.ok()) return errors::Errorf("invalid PackageServerDataPlaneConfig bootstrap field: %w", m.error());
      ipc = std::move(*m);
    }
  }

  http::HandlerFunc routes = NewControlRoutes(handler, metrics, proxy, data_endpoint);
  const int port = static_cast<int>(b.ServerConfiguration.Port);
  auto server = std::make_shared<ControlServer>(*tls, port, routes);
  auto events = std::make_shared<Events>();
  // Serving ends by the closer, or here when the listener breaks.
  lib::Error listened =
      server->Listen([events](const Error& err) { events->Push({Event::kServer, err}); });
  if (listened) return errors::Errorf("listen on %d: %w", port, listened);

  Result<std::shared_ptr<TokenClient>> tokens = createTokenClient(b, rt);
  if (!tokens.ok()) return errors::Errorf("cound not create token client: %w", tokens.error());

  PluginContext pc;
  pc.Context = b.Context;
  pc.Settings = b.Settings;
  pc.Secrets = b.Secrets;
  pc.Token = b.Token;
  pc.Listener = data_listener;
  pc.IPCAddresses = std::move(ipc);
  // The optional parts are copied to the heap because boot dies with doMain while Run may still
  // use pc; a missing part leaves its pointer unset.
  if (b.SupervisorControlPlaneClientConfiguration) {
    pc.Supervisor = std::make_shared<const ServerConfiguration>(*b.SupervisorControlPlaneClientConfiguration);
  }
  if (b.FlavorAssignment) pc.FlavorAssignment = std::make_shared<const FlavorAssignment>(*b.FlavorAssignment);
  if (b.PackageServerDataPlaneTLS) {
    pc.DataPlaneTLS = std::make_shared<const PackageServerDataPlaneTLS>(*b.PackageServerDataPlaneTLS);
  }
  if (b.IPCBrokerClientConfig) pc.ipcBrokerClientConfig = std::make_shared<const TCPSocket>(*b.IPCBrokerClientConfig);
  pc.OstrelTokenClient = *tokens;
  pc.LogLevelConfig = b.LogLevelConfig;

  if (opts.openTelemetryConfigured) {
    telemetry::OTLPConfiguration otlp;
    otlp.TraceConfig.TraceSamplingRatio = 1.0;
    otlp.MetricConfig.ExportInterval = std::chrono::nanoseconds::zero();
    telemetry::DiscoveryDeps retry;
    retry.clock = &rt.clock();
    Result<telemetry::ExporterShutdownFunc> shutdown =
        initOTLP(rt, supervisor_ctx, pc, otlp, opts.telemetryDiscovery, retry);
    if (!shutdown.ok()) return shutdown.error();
    telemetryShutdown = *shutdown;
  }

  rt.Start("workload", [plugin, supervisor_ctx = supervisor_ctx, pc, events](const lib::Context&) {
    events->Push({Event::kWorkload, plugin->Run(supervisor_ctx, pc)});
  });
  // Serving is under way since Listen; it ends when the closer closes the
  // server, with the closed-server error, or when the listener breaks.
  rt.Start("control server closer", [&rt, server, supervisor_ctx = supervisor_ctx, grace = opts.gracePeriod,
                                     events](const lib::Context& task) {
    // Waits for the cancellation, looking at the end of the runtime between.
    while (!supervisor_ctx.WaitFor(std::chrono::milliseconds(100))) {
      if (task.Done()) return;
    }
    if (task.Done()) return;
    // The endpoint goes on answering during the grace. With 60 s, a Run that needs 5 s ends first
    // and the run succeeds; one that needs 70 s meets the closed server, and doMain returns an
    // error.
    if (rt.Sleep(task, grace)) return;
    server->Close();
    events->Push({Event::kServer, errors::New("http: Server closed")});
  });
  // The signal number is dropped here: SIGINT and SIGTERM count the same.
  rt.Start("stop signal forwarder", [sig = opts.sigChan, events](const lib::Context& task) {
    while (sig->Pop(task)) events->Push({Event::kSignal, Error()});
  });

  int signalCount = 0;
  for (;;) {
    Event e = events->Pop();
    switch (e.kind) {
      case Event::kSignal:
        // The first signal makes the count 1 and goes on to the stop below; the second makes it 2
        // and returns without waiting for Run.
        if (++signalCount > 1) return errors::New("error: immediate exit on multiple signals");
        log.Info("stopping package...");
        (void)telemetryShutdown(supervisor_ctx);
        // Comes after the telemetry shutdown, which is given the same context and would otherwise
        // get it cancelled. The loop then waits for Run or the closer to end.
        cancel();
        break;
      case Event::kWorkload:
        if (e.err) return errors::Errorf("workload exit: %w", e.err);
        return Error();
      case Event::kServer:
        if (e.err) return errors::Errorf("server close: %w", e.err);
        return Error();
    }
  }
}

void Main(std::shared_ptr<Plugin> plugin, std::vector<OptionProvider> providers) {
  Error err = doMain(std::move(plugin), providers, runtime::Default());
  logging::Logger log = logging::globalLogger();
  if (err) log.Fatal(err, "error running plugin main method");
  (void)log.Flush();
  // _Exit does not flush stdio buffers, so it is done by hand.
  std::fflush(nullptr);
  // exit() would run static destructors under threads that still run.
  std::_Exit(0);
}

}  // namespace lib::wendle
