/*
 * Turns the selected strategies and the environment into a running service: one HTTP handler with
 * its database connections, background workers and shutdown hook. SetSingleTenantMode must run
 * first, because configureAPI and the shared handler services read the choices it makes.
 * configureAPI then works through numbered steps in which logging, configuration, secrets,
 * databases, workers, handlers and middleware build on one another. A step that fails ends the
 * composition with an error, except for a few that are only logged. Workers share one cancellable
 * context and one process-wide wait group, which the shutdown hook cancels and waits for.
 */
#include "cmd/ambry-vyx/service/api_composition.h"

#include <mutex>

#include "ambry/cache/cache_metrics.h"
#include "ambry/catalog/catalog.h"
#include "ambry/catalog/db_size_checker.h"
#include "ambry/catalog/entitlement_reconciler.h"
#include "ambry/catalog/entitlement_states.h"
#include "ambry/catalog/multi_tenant_limiter.h"
#include "ambry/cfg/config.h"
#include "ambry/cfg/strategy.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/db/diagnostics.h"
#include "ambry/db/migration_table.h"
#include "ambry/db/pools.h"
#include "ambry/db/tenant_db.h"
#include "ambry/db/unrecoverable.h"
#include "ambry/errors/serve.h"
#include "ambry/handlers/auth_strategy.h"
#include "ambry/handlers/batch_query_handlers.h"
#include "ambry/handlers/entitlement_handlers.h"
#include "ambry/handlers/export_handlers.h"
#include "ambry/handlers/frame.h"
#include "ambry/handlers/index_stats_handlers.h"
#include "ambry/handlers/lookup_handlers.h"
#include "ambry/handlers/output_lookup_handlers.h"
#include "ambry/handlers/record_read_handlers.h"
#include "ambry/handlers/record_write_handlers.h"
#include "ambry/handlers/snapshot_info_handlers.h"
#include "ambry/handlers/tenant_collection_handlers.h"
#include "ambry/lookups.h"
#include "ambry/metrics/metrics.h"
#include "ambry/pg_settings_metrics.h"
#include "ambry/secrets/local.h"
#include "ambry/tenant_events/event_processor.h"
#include "cmd/ambry-vyx/config/program_args.h"
#include "cmd/ambry-vyx/service/postgres_version.h"
#include "lib/context/wait_group.h"
#include "lib/format/format.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/level.h"
#include "lib/observability/metrics/http_metrics.h"
#include "lib/observability/tracing/config.h"
#include "lib/sql/sqlx/observe.h"
#include "libx/quotax/strategy.h"
#include "restapi/operations/json_consumer.h"
#include "restapi/operations/json_producer.h"
#include "restapi/operations/operation.h"
#include "restapi/server.h"

namespace ambry_vyx::service {
namespace {

namespace ops = restapi::operations;
namespace h = ambry::handlers;

std::mutex metricsMu;
std::shared_ptr<metricsStrategy> selectedMetrics;  // guarded by metricsMu
// Kept apart from the pointer, because an unknown name also counts as a decision and leaves the
// pointer null.
bool metricsDecided = false;                        // guarded by metricsMu

// The handlers' shared services in the selected strategies.
const h::Services& handlerServices() {
  // Built on the first call and kept for the life of the process, so the bound handlers can refer
  // to it without owning it. The strategy and the feature flags are read at that moment; later
  // changes to them have no effect here.
  static const h::Services* services = [] {
    auto* s = new h::Services;
    s->auth = h::tenantAuthStrategy();
    s->lease = [](const lib::Context& ctx, const h::LeasedWork& fn, const h::LeaseDimensions& dims,
                  std::string_view quota, std::chrono::nanoseconds expiry, bool failOpen) -> lib::Error {
      // The handlers and the quota library have separate dimension types, so the entries are
      // copied over. The work itself runs inside the lease, with the caller's context.
      libx::quotax::Dimensions d(dims.begin(), dims.end());
      return libx::quotax::Lease(ctx, [&] { return fn(ctx); }, d, std::string(quota), expiry, failOpen);
    };
    // One cluster: no tenant is ever being migrated.
    if (ambry::cfg::Feature.MultiClusters) {
      s->migrating = [](std::string_view tenant, const lib::Context& ctx) {
        return ambry::IsTenantMigrationInProgress(tenant, ctx);
      };
    }
    return s;
  }();
  return *services;
}

// Adapts a function over one operation's typed parameters to a plain HTTP handler: the function is
// wrapped in the operation's handler type, and the operation ties it to the API's context.
template <class Op>
lib::http::HandlerFunc bind(ops::AmbryAPI& api, std::function<ops::ResponderPtr(typename Op::Params)> fn) {
  auto handler = std::make_shared<ops::OperationHandlerFunc<typename Op::Params>>(std::move(fn));
  return Op(api.Context(), std::move(handler)).HTTPHandler();
}

// Each operation's slot gets the handler of its name, in the API's order.
void bindHandlers(ops::AmbryAPI& api) {
  // Refers to the process-wide object and not to a local copy, so the lambdas below may capture it
  // by reference and still run after this function has returned.
  const h::Services& s = handlerServices();
  // Static for the same reason: the bound lambdas name these objects directly and use them long
  // after this call.
  static const h::ExportServices exports;
  static const h::LookupServices lookups;
  static const h::SnapshotServices snapshots;
// One name fills four places: AMBRY_BIND(GetTenant) sets api.GetTenantHandler from ops::GetTenant,
// ops::GetTenantParams and h::GetTenantHandler. An operation whose names do not line up does not
// compile here and needs the second macro.
#define AMBRY_BIND(Op) \
  api.Op##Handler = bind<ops::Op>(api, [&s](ops::Op##Params p) { return h::Op##Handler(s, std::move(p)); });
// For handlers that take an extra service or go by another name: ExportSnapshot, for example, is
// served by ExportS3CollectionHandler with the export services.
#define AMBRY_BIND_WITH(Op, Fn, extra) \
  api.Op##Handler = bind<ops::Op>(api, [&s](ops::Op##Params p) { return h::Fn(s, extra, std::move(p)); });
  AMBRY_BIND(CreateTenant)
  AMBRY_BIND(DeleteTenant)
  AMBRY_BIND(ListTenants)
  AMBRY_BIND(GetTenant)
  AMBRY_BIND(GetEntitlements)
  AMBRY_BIND(SetEntitlements)
  AMBRY_BIND(CreateCollection)
  AMBRY_BIND(DeleteCollection)
  AMBRY_BIND(ListCollections)
  AMBRY_BIND(CreateIndex)
  AMBRY_BIND(DeleteIndex)
  AMBRY_BIND(ListIndexes)
  AMBRY_BIND(SyncIndexes)
  AMBRY_BIND(InsertRecord)
  AMBRY_BIND(InsertRecords)
  AMBRY_BIND(TruncateRecords)
  AMBRY_BIND(DeleteRecordByKey)
  AMBRY_BIND(DeleteRecords)
  AMBRY_BIND(PutRecord)
  AMBRY_BIND(GetRecordByKey)
  AMBRY_BIND(GetRecordByKeyConsistent)
  AMBRY_BIND(ListRecords)
  AMBRY_BIND(QueryRecordsV1)
  AMBRY_BIND(QueryRecords)
  AMBRY_BIND(QueryRecordsV1Consistent)
  AMBRY_BIND(DebugQuery)
  AMBRY_BIND(BatchQueryRecordsV1)
  AMBRY_BIND(BatchQueryRecords)
  AMBRY_BIND(ConditionalUpdateRecords)
  AMBRY_BIND(ConditionalDeleteRecords)
  AMBRY_BIND(ExportCollection)
  AMBRY_BIND_WITH(ExportCollectionCursor, ExportCollectionCursorHandler, exports)
  AMBRY_BIND(ImportCollection)
  AMBRY_BIND(DeleteCollectionsByPrefix)
  AMBRY_BIND(GetCollectionStats)
  AMBRY_BIND(GetCollectionFieldStats)
  AMBRY_BIND(Ping)
  AMBRY_BIND(GetColMetaData)
  AMBRY_BIND(GetExportConfiguration)
  AMBRY_BIND(ConfigureExport)
  AMBRY_BIND_WITH(GetSnapshotInfo, GetSnapshotInfoHandler, snapshots)
  AMBRY_BIND_WITH(ExportSnapshot, ExportS3CollectionHandler, exports)
  AMBRY_BIND(GetReadiness)
  AMBRY_BIND(GetLiveness)
  AMBRY_BIND(Lookup)
  AMBRY_BIND(InputLookup)
  AMBRY_BIND_WITH(InputLookupCursor, InputLookupCursorHandler, lookups)
  AMBRY_BIND(OutputLookupCreateJob)
  AMBRY_BIND(OutputLookupInsertRecords)
  AMBRY_BIND(OutputLookupCommitJob)
#undef AMBRY_BIND_WITH
#undef AMBRY_BIND
}

void registerCommonMetrics(std::string_view dbType) {
  ambry::metrics::Register("ambry", dbType);
  lib::observability::metrics::RegisterHTTPMetrics("ambry");
}

}  // namespace

// Differs from the multi-tenant variant in the database label and in leaving out the cache
// metrics.
void singleTenantMetrics::enableObservability() {
  registerCommonMetrics("cohosted_postgres");
  lib::sql::sqlx::MustRegisterMetrics("ambry");
}

void multiTenantMetrics::enableObservability() {
  registerCommonMetrics("rds");
  ambry::cache::Register("ambry");
  lib::sql::sqlx::MustRegisterMetrics("ambry");
}

// The first call decides and later ones are only logged. That holds for an unknown name too: it
// uses up the choice, and no metrics are registered afterwards.
void SetMetricsStrategy(std::string_view name) {
  logging::globalLogger().Info("Setting tenant metrics strategy", "type", name);
  std::lock_guard<std::mutex> l(metricsMu);
  if (metricsDecided) return;
  metricsDecided = true;
  if (name == "MultiTenantMetrics") {
    selectedMetrics = std::make_shared<multiTenantMetrics>(std::string(name));
  } else if (name == "SingleTenantMetrics") {
    selectedMetrics = std::make_shared<singleTenantMetrics>(std::string(name));
  } else {
    logging::globalLogger().Error(lib::errors::New("Invalid Option"), "Unknown metrics option", "Type", name);
  }
}

// Hands out a shared copy taken under the lock, so the caller can use the strategy without holding
// it. Null until a valid name has been set.
std::shared_ptr<metricsStrategy> tenantMetricsStrategy() {
  std::lock_guard<std::mutex> l(metricsMu);
  return selectedMetrics;
}

// Must run before configureAPI, which builds the connection strategy, the metrics and the handler
// services from these choices. Each setter takes its own spelling of the name, so the strings are
// not interchangeable.
void SetSingleTenantMode() {
  ambry::cfg::SetConfStrategy("SingleTenantConf");
  ambry::SetLimiterStrategy("SingleTenantLimiter");
  libx::quotax::SetQuotaStrategy("SingleTenantQuota");
  h::SetAuthStrategy("SingleTenantConf");
  SetMetricsStrategy("SingleTenantMetrics");
  ambry::SetConnectionStrategy("SingleTenantConnection");
}

// Sets up logging, tracing and metrics before any other step can log. The level is taken from the
// custom setting if it parses, then from Verbose, then from Quiet, and is Info otherwise.
Observation configureObservation(ops::AmbryAPI& api, const CompositionOptions& options) {
  logging::Logger logger =
      options.logOutput != nullptr ? logging::NewWithOutput("ambry", *options.logOutput) : logging::New("ambry");
  logger.SetLevel(logging::InfoLevel);
  bool custom = false;
  const std::string& customVyxLogLevel = restapi::customVyxLogLevel();
  if (!customVyxLogLevel.empty()) {
    logging::Level level = logging::InfoLevel;
    if (lib::Error err = level.UnmarshalText(customVyxLogLevel)) {
      // A bad value is no reason to stop: custom stays false, so the command-line flags below
      // still decide.
      logger.Warn("Invalid customVyxLogLevel; falling back to flags", "value", customVyxLogLevel, "error", err);
    } else {
      logger.SetLevel(level);
      custom = true;
    }
  }
  if (!custom) {
    const restapi::CmdOptions& flags = restapi::cmdOptionsValues();
    // Verbose is tested first and wins when both flags are given.
    if (flags.Verbose) {
      logger.SetLevel(logging::DebugLevel);
    } else if (flags.Quiet) {
      logger.SetLevel(logging::ErrorLevel);
    }
  }
  // Installed only once the level is settled, so that code which takes the global logger from here
  // on gets the chosen level.
  logging::SetGlobalLogger(logger);
  lib::Context ctx = logging::NewRequestContext(logging::NewContext(lib::Context::Background(), logger, "component",
                                                                    "ambry-startup"),
                                                "");
  logger.Info("Starting service", "branch", ambry::cfg::GitBranch, "commit", ambry::cfg::GitCommit, "buildTime",
              ambry::cfg::BuildTime);
  // Tracing is optional: a failure is logged and start-up goes on.
  if (lib::Error err = lib::observability::tracing::OpenGlobalTracer(ctx, "ambry")) {
    logger.Warn("Unable to register distributed tracer, using no-op tracer", "error", err);
  }
  logging::Logger swagger = logger.With("component", "swagger");
  // The logger is captured by value, because the callback outlives this function.
  api.Logger = [swagger](std::string_view message) { swagger.Info(message); };
  if (options.registerMetrics) {
    // The strategy is null when none was set or its name was unknown; nothing is registered then.
    if (std::shared_ptr<metricsStrategy> m = tenantMetricsStrategy()) m->enableObservability();
  }
  return {ctx, logger};
}

lib::WaitGroup& shutdownWg() {
  // Lives as long as the process: workers sign off after any composition.
  static auto* wg = new lib::WaitGroup();
  return *wg;
}

// Uses a short-lived connection as the root user to the "postgres" database, separate from the
// service's own connections.
std::pair<int64_t, lib::Error> getPostgresVersion(const lib::Context& ctx) {
  lib::sql::sqlx::DB db = ambry::open(lib::sql::sqlx::Database{"postgres", nullptr, ambry::cfg::Db.RootUser,
                                                               ambry::cfg::Db.RootPassword});
  // The result is held until the connection is closed, so a failed read releases it as well.
  std::pair<int64_t, lib::Error> out = readPostgresVersion(ctx, db);
  if (db.SQLDB() != nullptr) (void)db.SQLDB()->Close();
  return out;
}

// Takes the options by value because it fills in the defaults. Returns the complete handler, or
// the error of the step that failed.
lib::Result<lib::http::HandlerFunc> configureAPI(ops::AmbryAPI& api, CompositionOptions options) {
  ambry::cfg::EnvSource& env = options.env != nullptr ? *options.env : ambry::cfg::ProcessEnv();
  lib::runtime::Runtime& rt = options.rt != nullptr ? *options.rt : lib::runtime::Default();
  if (!options.fatal) {
    options.fatal = [](const logging::Logger& logger, std::string_view message, const lib::Error& err) {
      logger.Fatal(err, message);
    };
  }
  // The two chains are replaced together: a caller who supplies only one of them gets both
  // defaults.
  if (!options.chains.global || !options.chains.perOperation) options.chains = DefaultMiddlewareChains();
  const std::vector<std::string> args = config::ProgramArgs();
  // The argument list may be empty, for instance when nobody has called SetProgramArgs, and
  // front() on an empty vector is undefined.
  const std::string program = args.empty() ? "" : args.front();

  // 1-2
  api.ServeError = [](lib::http::ResponseWriter& w, const lib::http::Request& r, const lib::Error& err) {
    ambry::errors::ServeError(w, r, err);
  };
  Observation obs = configureObservation(api, options);
  const lib::Context& ctx = obs.ctx;
  const logging::Logger& logger = obs.logger;
  // Reports through options.fatal and then still returns an error, because a supplied callback may
  // return. A failed secrets step thus ends as "Error initializing secrets: " followed by the
  // cause. The optional logger carries extra fields for one message.
  auto fatal = [&](std::string_view message, const lib::Error& err,
                   const logging::Logger* with = nullptr) -> lib::Error {
    options.fatal(with != nullptr ? *with : logger, message, err);
    return lib::errors::New(std::string(message) + ": " + err.Message());
  };

  // 3-5
  if (lib::Error err = ambry::cfg::LoadCoreConfig(env, program)) return err;
  // The server version is not known before the database is connected, so this first load passes
  // -1. The steps in between need the feature settings already; the load is repeated below with
  // the real version.
  if (lib::Error err = ambry::cfg::LoadFeatureConfig(env, -1)) return err;
  if (!ambry::cfg::ClusterScope.empty()) {
    logger.Info("Service configured with database cluster scope.", "clusterScope", ambry::cfg::ClusterScope);
  }
  // 6-8
  if (lib::Error err = ambry::secrets::Initialize(ctx)) return fatal("Error initializing secrets", err);
  // The strategy's servers are built from the configuration just loaded.
  if (auto strategy = ambry::initalizeAndReturnConnectionStrategy(); !strategy.ok()) {
    return fatal("Error connecting to service database", strategy.error());
  }
  // Comes after the secrets and the connection strategy, both of which have to be in place before
  // a connection is opened.
  if (lib::Error err = ambry::ServiceDatabaseConnect(ctx, rt)) {
    return fatal("Error connecting to service database", err);
  }
  // Asked once and kept, so that the reconciler further down is started exactly when its database
  // and table were prepared here.
  const bool entitlementState = ambry::EntitlementStateEnabled();
  if (entitlementState) {
    if (lib::Error err = ambry::ServiceStateDatabaseConnect(ctx, rt)) {
      return fatal("Error connecting to service state database", err);
    }
    if (lib::Error err = ambry::EnsureEntitlementStateTable(ctx)) {
      return fatal("Error ensuring entitlement state table", err);
    }
  } else {
    logger.Info("Skipping entitlement state setup in single-tenant mode");
  }
  // 9-11
  auto [version, versionErr] = getPostgresVersion(ctx);
  if (versionErr) return fatal("Failed to fetch Postgres Server version!", versionErr);
  // The second load sees the version just read, so settings that depend on it are final before the
  // migrations and the workers start.
  if (lib::Error err = ambry::cfg::LoadFeatureConfig(env, version)) return err;
  if (lib::Error err = ambry::InitializeDBMigrations(ctx)) return fatal("Error initializing db migrations", err);
  if (ambry::cfg::ServiceAccount.Enabled) {
    // The settings are handed over before the quota service is initialised. Without an enabled
    // service account both calls are left out.
    libx::quotax::SetServiceSettings(libx::quotax::ServiceSettingsFrom(ambry::cfg::QuotaService));
    if (lib::Error err = libx::quotax::InitializeQuotaService(ctx, ambry::cfg::ServiceAccount.ClientID,
                                                              ambry::cfg::ServiceAccount.ClientSecret)) {
      return fatal("Error intializing quota service", err);
    }
  }
  // 12-13
  if (lib::Result<lib::runtime::Task> checker = ambry::RunUpdateDBSizeChecker(rt); !checker.ok()) {
    // The size checker is not needed to serve requests, so its failure is logged and start-up
    // continues.
    logger.Error(checker.error(), "Database size checker not started");
  }
  ambry::SetStaticConfigurationMetrics(ambry::cfg::Cluster.ID);
  // 14-19
  auto [workersCtx, cancelWorkers] = lib::WithCancel(ctx);
  // Shared by every composition in the process, so waiting on it waits for all their workers.
  lib::WaitGroup& wg = shutdownWg();
  // Workers that get workersCtx and wg are the ones the shutdown hook stops: it cancels the
  // context and then waits for them to sign off.
  ambry::InitLookups(workersCtx, wg, rt);
  ambry::SetTenantLister([](const lib::Context& c) { return ambry::ListTenantsV1(c); });
  ambry::DbConnectionInfoTicker(rt);
  ambry::StartFenwyEventProcessor(workersCtx, wg, rt);
  if (entitlementState) ambry::StartEntitlementStateReconciler(workersCtx, wg, rt);
  if (ambry::cfg::Feature.MultiClusters) ambry::InitTenantMap(workersCtx);
  // 20-21
  api.JSONConsumer = std::make_shared<ops::JSONConsumer>();
  api.JSONProducer = std::make_shared<ops::JSONProducer>();
  // Placed after the configuration has been loaded, because the first call fixes the handler
  // services, including whether tenant migration is checked.
  bindHandlers(api);
  // 22
  lib::Result<lib::http::Middleware> global =
      options.chains.global(workersCtx, ambry::cfg::OpenAPI.SpecPath, ambry::cfg::OpenAPI.Versions);
  if (!global.ok()) {
    logging::Logger with = logger.With("cmd", program, "specPath", ambry::cfg::OpenAPI.SpecPath, "setting",
                                       "AMBRYSERVICE_OPENAPI_SPECPATH");
    // The workers are already running at this point, unlike at the earlier failures, so they are
    // told to stop before the error is returned.
    cancelWorkers();
    return fatal("Error loading OpenAPI specs", global.error(), &with);
  }
  // 23
  api.ServerShutdown = [cancelWorkers, &wg] {
    // The order matters: cancelling first lets the workers finish so that Wait can return, the
    // cursors are closed once no worker is left, and the tracer goes last so that the steps before
    // it can still be traced.
    cancelWorkers();
    wg.Wait();
    // No cursor transaction outlives the process.
    h::DefaultExportCursors().CloseAll();
    h::DefaultInputLookupCursors().CloseAll();
    lib::observability::tracing::CloseGlobalTracer();
  };
  // 24
  lib::http::HandlerFunc handler = (*global)(api.Serve(options.chains.perOperation));
  // Start-up counts as over only after the whole handler chain has been built, so an earlier
  // failure never reaches this line.
  ambry::EndStartup();
  return handler;
}

}  // namespace ambry_vyx::service
