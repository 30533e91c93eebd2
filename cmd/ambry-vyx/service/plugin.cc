/*
 * Runs the sidecar from the supervisor's call to its cancellation. Run decides between idling and
 * serving; to serve it prepares the configuration, has the server, handler and health ticker
 * built, and blocks in Serve while a watcher task turns the end of the context into a shutdown.
 * Teardown follows a fixed order, because the watcher borrows locals of Run. Meanwhile the control
 * endpoint's calls meet Run through two things only: the fields under the lock and the atomic
 * health check pointer.
 */
#include "cmd/ambry-vyx/service/plugin.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include "cmd/ambry-vyx/config/ostrel_settings.h"
#include "cmd/ambry-vyx/config/plain_log.h"
#include "cmd/ambry-vyx/config/program_args.h"
#include "cmd/ambry-vyx/service/api_composition.h"
#include "cmd/ambry-vyx/service/wait_group.h"
#include "lib/errors/error.h"
#include "lib/json/value.h"
#include "lib/runtime/heap_trim.h"
#include "lib/wendle/tls_config.h"
#include "restapi/api/documents.h"

namespace ambry_vyx::service {
namespace {

using config::PlainLog;
using config::PlainLogf;
using lib::errors::Errorf;
using lib::errors::New;

// CheckHealth returns this text with the idle state, and a test compares it word for word.
constexpr std::string_view kIdleMessage =
    "Vyx sidecar is idle because Ambry is disabled or Postgres is disabled or defaultAmbryType is not "
    "cohosted/local in server.conf";

// Writes v as indented JSON by recursion. Members stand at depth + 1 and the closing bracket at
// depth, two spaces a level; at depth 1 that is 4 and 2 spaces. The caller has already placed the
// opening position, so no indent is written first. Scalars and empty containers go to the compact
// writer, which keeps an empty object on one line.
void appendIndented(std::string& out, const lib::json::Value& v, int depth) {
  const std::string pad(2 * (depth + 1), ' '), close(2 * depth, ' ');
  if (v.is_object() && !v.as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [k, m] : v.as_object()) {
      // The separator goes before every member but the first, so none trails the last one.
      out += first ? "" : ",\n";
      first = false;
      out += pad;
      lib::json::AppendQuoted(out, k);
      out += ": ";
      appendIndented(out, m, depth + 1);
    }
    out += "\n" + close + "}";
  } else if (v.is_array() && !v.as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const lib::json::Value& e : v.as_array()) {
      out += first ? "" : ",\n";
      first = false;
      out += pad;
      appendIndented(out, e, depth + 1);
    }
    out += "\n" + close + "]";
  } else {
    lib::json::Write(out, v);
  }
}

}  // namespace

// Returns nothing on success. The help option also comes back as a failure, with code 0 and the
// help text as its message, so the caller must not take code 0 for a successful parse.
std::optional<ParseFailure> parseServerArgs(restapi::Server& server, const std::vector<std::string>& args) {
  CLI::App app("Ambry API", "ambry-vyx");
  app.footer("Ambry is a JSON document store that lets applications save and retrieve their data and keep their state.");
  server.ConfigureOptions(app);
  // These values outlive the call, so they are set back to their defaults; otherwise flags of an
  // earlier parse in this process would carry over.
  restapi::cmdOptionsValues() = restapi::CmdOptions();
  server.ConfigureFlags(app);
  // What follows "--" is left to others.
  const auto end = std::find(args.begin(), args.end(), "--");
  // CLI11 takes a vector of arguments in reverse order, last one first. For -v --scheme https -- x
  // the vector is https, --scheme, -v: the "--" and what follows it are dropped.
  std::vector<std::string> reversed(std::make_reverse_iterator(end), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // exit only formats here and does not end the process: help text goes to out, error text to
    // err. Capturing both lets the caller log them.
    std::ostringstream out, err;
    (void)app.exit(e, out, err);
    ParseFailure f;
    // CLI11 has a separate exit code for each kind of error; all but success are folded into 1.
    f.code = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 1;
    f.message = out.str() + err.str();
    while (!f.message.empty() && f.message.back() == '\n') f.message.pop_back();
    return f;
  }
  return std::nullopt;
}

plugin::plugin() : plugin(Options{}) {}

// Fills in the collaborators left empty, so later code can use rt, healthSettings and compose
// without checking them.
plugin::plugin(Options options) : options_(std::move(options)) {
  if (options_.rt == nullptr) options_.rt = &lib::runtime::Default();
  if (!options_.healthSettings) options_.healthSettings = HealthSettingsFromConfig;
  if (!options_.compose) {
    options_.compose = [](restapi::operations::AmbryAPI& api) { return configureAPI(api); };
  }
}

lib::Error plugin::UpdateToken(const lib::Context&, const lib::wendle::Token& token) {
  std::lock_guard<std::mutex> l(mu_);
  token_ = token;
  return {};
}

lib::Error plugin::UpdateSettings(const lib::Context&, const lib::wendle::PackageSettings& settings) {
  {
    // The inner scope releases the lock before the text is built and logged. The log uses the
    // argument, not settings_, so it needs no lock.
    std::lock_guard<std::mutex> l(mu_);
    settings_ = settings;
  }
  // Secrets are never written.
  std::string text = "{\n  \"settings\": ";
  // Only the Settings member is passed on. Depth 1 fits its place inside the outer braces: for
  // {"a":{"b":1}} the key a gets 4 spaces and b gets 6.
  appendIndented(text, settings.Settings, 1);
  PlainLog("Heartbeat settings: " + text + "\n}");
  return {};
}

lib::json::Value plugin::getSecrets() const {
  std::lock_guard<std::mutex> l(mu_);
  return settings_.Secrets;
}

lib::wendle::Token plugin::token() const {
  std::lock_guard<std::mutex> l(mu_);
  return token_;
}

void plugin::setSidecarHealth(lib::wendle::HealthStatus status, std::string message) {
  std::lock_guard<std::mutex> l(mu_);
  startUpHealthStatus_ = std::move(status);
  startUpHealthMsg_ = std::move(message);
}

std::pair<lib::wendle::HealthStatus, std::string> plugin::getSidecarStartUpHealth() const {
  std::lock_guard<std::mutex> l(mu_);
  return {startUpHealthStatus_, startUpHealthMsg_};
}

// Idle wins over everything else, as no health check exists then. Otherwise the answer is healthy
// with no message until Run has published the health check, whose counters decide from then on.
lib::Error plugin::CheckHealth(const lib::Context&, lib::wendle::RuntimeStatus& status) {
  auto [startup, message] = getSidecarStartUpHealth();
  lib::Error err;
  if (startup == lib::wendle::kIdle) {
    status = {startup, message};
  } else {
    status = {lib::wendle::kHealthy, ""};
    if (vyxServiceHealthCheck* h = health_.load()) h->fetchHealthStatus(status, err);
  }
  PlainLogf("Health check reply with response status: %s", status.HealthStatus);
  return err;
}

// Builds document, router, server, handler and health check in that order, each needing the one
// before or the parsed flags. The ticker's start is the last step that can fail, so the caller has
// no ticker to cancel after an error. Requires confPc_ to be set.
lib::Result<vyxServiceHealthCheck::Ticker> plugin::initVyxService(int port) {
  lib::Result<std::shared_ptr<const restapi::operations::AnalyzedDocument>> doc =
      restapi::operations::AnalyzedDocument::Load(std::string(restapi::api::SwaggerJSON()),
                                                  std::string(restapi::api::FlatSwaggerJSON()));
  if (!doc.ok()) {
    PlainLog(doc.error().Message());
    // _Exit runs no exit handlers and need not flush streams, so the reason is flushed by hand.
    std::fflush(stderr);
    std::_Exit(1);
  }
  api_ = std::make_unique<restapi::operations::AmbryAPI>(*doc);
  server_ = std::make_unique<restapi::Server>(api_.get());
  std::vector<std::string> args = config::ProgramArgs();
  if (!args.empty()) args.erase(args.begin());
  if (std::optional<ParseFailure> f = parseServerArgs(*server_, args)) {
    if (!f->message.empty()) PlainLog(f->message);
    PlainLogf("Parser failed with the failure code:  %d", f->code);
    return New("failed to initialize Vyx service");
  }
  lib::Result<lib::http::HandlerFunc> handler = options_.compose(*api_);
  if (!handler.ok()) return handler.error();
  server_->SetHandler(std::move(*handler));
  // Set after the flags are parsed, so the assigned port and the loopback address replace whatever
  // the flags gave.
  server_->TLSPort = port;
  server_->TLSHost = "127.0.0.1";
  HealthSettings hs = options_.healthSettings();
  if (hs.HealthCheckIntervalSec <= 0) {
    return Errorf("health check interval must be positive, got %d seconds", hs.HealthCheckIntervalSec);
  }
  lib::Result<lib::http::RoundTripperPtr> transport = lib::wendle::DataPlaneTLSClientTransport(confPc_);
  if (!transport.ok()) return transport.error();
  healthCheck_ = std::make_unique<vyxServiceHealthCheck>(*options_.rt, hs, *transport);
  lib::Result<vyxServiceHealthCheck::Ticker> ticker = healthCheck_->startServiceHealthChecks(port);
  if (!ticker.ok()) return ticker.error();
  // Published last: CheckHealth may run on another thread and must find a fully started object.
  // healthCheck_ keeps ownership, so the pointer stays valid after Run returns.
  health_ = healthCheck_.get();
  return ticker;
}

lib::Error plugin::Run(const lib::Context& ctx, lib::wendle::PluginContext pc) {
  if (pc.OstrelTokenClient == nullptr) return New("no token client provided by the supervisor");
  lib::Result<config::ostrelConfigSettings> s = config::GetOstrelServerConfigSettings(ctx, pc, options_.retry);
  if (!s.ok()) {
    PlainLogf("Failed to get disabled settings from Ostrel REST API. error: %v", s.error());
    return s.error();
  }
  // The comparison is exact, so "Local" idles just as "remote" does.
  const bool serve = !s->AmbryDisabled && !s->PostgresDisabled &&
                     (s->DefaultAmbryType == "cohosted" || s->DefaultAmbryType == "local");
  if (!serve) {
    PlainLog("Ambry is disabled or Postgres is disabled or defaultAmbryType is not cohosted/local in server.conf");
    setSidecarHealth(lib::wendle::kIdle, std::string(kIdleMessage));
    PlainLog("Put Vyx sidecar into idle status, waiting for supervisor to cancel the ctx");
    // WaitFor returns true once the context has ended; the hour only bounds one wait and has no
    // other effect.
    while (!ctx.WaitFor(std::chrono::hours(1))) {
    }
    return {};
  }
  confPc_ = pc;
  confFetcher_ = std::make_unique<config::confCtxt>(pc, ctx, options_.discover, options_.env, options_.retry);
  // The in-memory root certificate file lives as long as this run.
  struct RootCertRemoval {
    config::confCtxt& conf;
    ~RootCertRemoval() { conf.removeRootCertFile(); }
  } rootCertRemoval{*confFetcher_};
  if (lib::Error err = confFetcher_->setVyxServiceConfig()) {
    PlainLogf("Vyx config setup failed. error: %v", err);
    return err;
  }
  lib::Result<lib::wendle::ServerTLSConfig> tls = lib::wendle::DataPlaneTLSServerConfig(pc);
  if (!tls.ok()) return New("error creating TLS config for the data plane: " + tls.error().Message());
  restapi::UpdateTLSServerConfig({tls->CertificateChain, tls->PrivateKey, tls->ClientCAs});
  restapi::UpdateLogLevelConfig(pc.LogLevelConfig);
  lib::Result<int> port = confFetcher_->getMyServicePortNum("ambry-vyx");
  if (!port.ok()) return port.error();
  PlainLogf("IPC asigned Port=%d for Vyx Service", *port);
  lib::Result<vyxServiceHealthCheck::Ticker> ticker = initVyxService(*port);
  if (!ticker.ok()) return ticker.error();
  restapi::Server* server = server_.get();
  // watch_ctx ends with ctx or by stop_watch, so the watcher is released both on cancellation and
  // when Serve returns by itself.
  auto [watch_ctx, stop_watch] = lib::WithCancel(ctx);
  WaitGroup watching;
  watching.Add(1);
  lib::runtime::Task watcher =
      options_.rt->Start("shutdown watcher", [ctx, watch_ctx, server, &watching](const lib::Context& task_ctx) {
        // Covers a runtime that stops while the supervisor's context is still live: without it
        // Serve would go on blocking.
        lib::DoneCallback on_stop = task_ctx.OnDone([server] { server->Shutdown(); });
        while (!watch_ctx.WaitFor(std::chrono::hours(1))) {
        }
        // Tells the two endings apart: after stop_watch alone, Serve has already returned and
        // there is nothing to shut down.
        if (ctx.Err()) {
          PlainLog("Context cancelled, shutting down Vyx service gracefully");
          server->Shutdown();
        }
        watching.Done();
      });
  // A task that did not start never calls Done, and the Wait below would hang.
  if (!watcher.Started()) watching.Done();
  // Large answers leave freed memory in the heap; an idle service gives it
  // back. On the process's runtime: the heap is the process's.
  lib::runtime::Task heap_trim = lib::runtime::StartHeapTrim(lib::runtime::Default());
  lib::Error served_err = server->Serve();
  if (served_err) PlainLogf("Server stopped with error: %v", served_err);
  PlainLog("Shutting down Vyx service successfully.");
  stop_watch();
  // The watcher holds a reference to watching, so Run may not return before it is done.
  watching.Wait();
  heap_trim.Stop();
  ticker->cancel();
  ticker->waiter->Wait();
  // The frame fails only before serving: the start failed.
  return served_err;
}

}  // namespace ambry_vyx::service
