// The service's configuration records, filled once during start-up from
// AMBRYSERVICE_ environment variables (and sensitive values handed over in
// memory), and read without locks by every other part afterwards.
//
// Start-up order: SetConfStrategy (strategy.h), UpdateSensitiveConfigEntry,
// LoadCoreConfig, LoadFeatureConfig(-1), later LoadFeatureConfig(server major
// version). The loaders return failures that name the variable; the caller
// ends start-up with AbortStartup.
// Not thread-safe: written on the start-up path only, read-only afterwards.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/cfg/env.h"
#include "ambry/cfg/unmarshal.h"
#include "lib/errors/error.h"
#include "lib/json/value.h"

namespace ambry::cfg {

// A PostgreSQL SSL mode.
using SslModeOption = std::string;

struct DbConfig {
  std::string Host;
  std::string Port;
  std::string SslRootCert;
  SslModeOption SslMode;
  int64_t ConnectTimeout = 0;  // seconds
  int64_t ConnectRetries = 0;
  int64_t ReadLimit = 0;               // KB per second
  int64_t ReadBucket = 0;              // KB
  int64_t WriteLimit = 0;              // KB per second
  int64_t WriteBucket = 0;             // KB
  int64_t LimitTimeout = 0;            // seconds
  int64_t ConsistentReadTimeout = 0;   // milliseconds
  int64_t StorageLimit = 0;            // MB
  int64_t CollectionStorageLimit = 0;  // MB
  int64_t SizeCheckInterval = 0;       // seconds
  std::chrono::seconds MaxConnLifetime{0};
  std::string TargetHost;
  std::string RDSProxyReadWrite;
  std::string RDSProxyReadOnly;
  int64_t MaxIdleConns = 0;
  int64_t MaxOpenConns = 0;
  int64_t MaxOpenCursors = 0;           // cursors kept across requests, in all; 0: no limit
  int64_t MaxOpenCursorsPerTenant = 0;  // the same per tenant; 0: no limit
  int64_t LockTimeout = 0;              // milliseconds a catalog change waits for a lock; 0: no limit
  std::string ServiceUser;
  std::string ServicePassword;
  std::string RootUser;
  std::string RootPassword;  // never logged
  std::string AdminDb;
};

struct FeatureConfig {
  bool ExportToS3Enabled = false;
  bool LogDBConnectionInfo = false;
  bool DBPoolDiagnosticsEnabled = false;
  int64_t DBPoolDiagnosticsIntervalSeconds = 0;
  bool UseJsonpathToUnfoldArrays = false;
  bool GroupJsonpathNullPredicates = false;
  bool GroupJsonbNullPredicates = false;
  bool UseKnownScalarFieldOptimization = false;
  bool AssumeLowerCaseForCaseInsensitive = false;
  bool UseFirstLevelProjectionOptimization = false;
  int64_t LargeBatchOptDefaultSize = 0;
  int64_t LargeBatchOptMinSize = 0;
  int64_t LargeBatchOptMaxSize = 0;
  bool SortUpsertRecordsByKey = false;
  bool MultiClusters = false;
  bool KeepUserFieldFromDocument = false;
  bool UseRDSProxy = false;
  bool UseCustomConnectionPoolConfig = false;
  bool UseAdaptiveSnapshotExportBuffer = false;
  bool UseStreamingSnapshotExport = false;
  bool UseInputLookupCursorRecovery = false;
};

struct SingleTenantServiceConfigType {
  int64_t StartupDelaySec = 0;
  int64_t FailThresholdCount = 0;
  int64_t HealthCheckIntervalSec = 0;
  std::string SslMode;
  std::string PrimaryHost;
  std::string ReplicaHost;
  std::string PrimaryPort;
  std::string ReplicaPort;
  std::string Pass4SymmKey;  // never logged
  bool ZurnK = false;        // container-platform mode
  std::string SingleTenantToken;  // the accepted bearer token; never logged
};

struct ClusterConfig {
  std::string ID;
  std::string SecretDeriveClusterID;
  std::string ShortName;
  std::string Region;
  bool PinTenants = false;
  std::string TargetID;
  std::string CellEnv;
};

struct AuthConfig {
  std::string Endpoint;
};

// The bearer tokens of development mode's three principals; an empty one
// gives its principal no token. Never logged.
struct DevTokensConfig {
  std::string FullAccess;        // "principalA"
  std::string ReadOnly;          // "principalReadOnly"
  std::string SingleCollection;  // "principalSingleCollection"
};

struct LookupsConfig {
  int64_t CacheSize = 0;  // bytes; 0 for no cache
};

struct OpenAPIConfig {
  std::string SpecPath;
  std::vector<std::string> Versions;
};

struct FenwyEventsConfig {
  std::string StreamName;
  std::string CheckpointTableName;
  int64_t CheckpointReadCapacity = 0;
  int64_t CheckpointWriteCapacity = 0;
  std::string ConsumerApp;
  bool AwsEnableDebug = false;
};

struct MigrationStatusConfig {
  std::string TableName;
};

struct ServiceAccountConfig {
  std::string ClientID;
  std::string ClientSecret;  // never logged
  bool Enabled = false;
};

// Where the concurrent-query quota strategy reaches the quota service;
// empty texts keep its defaults (https, the in-cluster address, the
// system's roots).
struct QuotaServiceConfig {
  std::string Scheme;   // "https" or "http"
  std::string Address;  // host:port
  std::string CAFile;   // PEM file of the authorities its certificate is verified against
};

struct ReadAfterWriteConsistencyConfig {
  bool Enabled = false;
  std::string Collection;
};

// The records, set once at start.
extern DbConfig Db;
extern FeatureConfig Feature;
extern SingleTenantServiceConfigType SingleTenantConf;
extern ClusterConfig Cluster;
extern AuthConfig Auth;
extern DevTokensConfig DevTokens;
extern LookupsConfig Lookups;
extern OpenAPIConfig OpenAPI;
extern FenwyEventsConfig FenwyEvents;
extern MigrationStatusConfig MigrationStatus;
extern ServiceAccountConfig ServiceAccount;
extern QuotaServiceConfig QuotaService;
extern ReadAfterWriteConsistencyConfig ReadAfterWriteConsistency;
extern std::string ClusterScope;    // AMBRYSERVICE_CLUSTER_SCOPE
extern std::string Environment;     // KUBERNETES_CLUSTER
extern std::string IDPHost;         // identity provider of Environment, or empty
extern std::string E2ETestTenants;  // QO_AMBRYSERVICE_TEST_TENANTS
extern bool DevMode;
extern bool LocalSecrets;
extern std::chrono::seconds ExportCSVTimeout;
// Build identity, stamped at configure time (cmake/build_stamp.cmake): the
// checkout's branch (empty on a detached HEAD) and commit hash, both empty
// without git, and the time in RFC 3339 UTC.
extern const std::string GitBranch;
extern const std::string GitCommit;
extern const std::string BuildTime;
inline constexpr int SessionMaxRetries = 3;

// The field tables of the records.
std::span<const FieldDescriptor<DbConfig>> DescriptorsOf(const DbConfig*);
std::span<const FieldDescriptor<FeatureConfig>> DescriptorsOf(const FeatureConfig*);
std::span<const FieldDescriptor<SingleTenantServiceConfigType>> DescriptorsOf(const SingleTenantServiceConfigType*);
std::span<const FieldDescriptor<ClusterConfig>> DescriptorsOf(const ClusterConfig*);
std::span<const FieldDescriptor<AuthConfig>> DescriptorsOf(const AuthConfig*);
std::span<const FieldDescriptor<DevTokensConfig>> DescriptorsOf(const DevTokensConfig*);
std::span<const FieldDescriptor<LookupsConfig>> DescriptorsOf(const LookupsConfig*);
std::span<const FieldDescriptor<OpenAPIConfig>> DescriptorsOf(const OpenAPIConfig*);
std::span<const FieldDescriptor<FenwyEventsConfig>> DescriptorsOf(const FenwyEventsConfig*);
std::span<const FieldDescriptor<MigrationStatusConfig>> DescriptorsOf(const MigrationStatusConfig*);
std::span<const FieldDescriptor<ServiceAccountConfig>> DescriptorsOf(const ServiceAccountConfig*);
std::span<const FieldDescriptor<QuotaServiceConfig>> DescriptorsOf(const QuotaServiceConfig*);
std::span<const FieldDescriptor<ReadAfterWriteConsistencyConfig>> DescriptorsOf(const ReadAfterWriteConsistencyConfig*);

// Fills *record from its field table for a server version (-1: unknown).
template <class R>
lib::Error UnmarshalWithPostgresVersion(const EnvSource& env, R* record, int64_t server_version) {
  if (record == nullptr) return lib::errors::New("need to unmarshal into a pointer");
  return UnmarshalFields(env, *record, DescriptorsOf(static_cast<const R*>(nullptr)), server_version);
}
template <class R>
lib::Error Unmarshal(const EnvSource& env, R* record) {
  return UnmarshalWithPostgresVersion(env, record, -1);
}

class confStrategy;

// Fills every record but Feature (which it resets); runs the configuration
// check chosen by SetConfStrategy (or the given one) and consumes the
// sensitive entries. program is the program's path (first command-line word).
lib::Error LoadCoreConfig(const EnvSource& env, std::string_view program);
lib::Error LoadCoreConfig(const EnvSource& env, std::string_view program, const confStrategy& check);
// Refills Feature for a server major version (-1 when not known) and checks
// the large-batch bounds.
lib::Error LoadFeatureConfig(const EnvSource& env, int64_t server_version);

// Stores a value that LoadCoreConfig moves into Db: AMBRYSERVICE_DB_PASSWORD,
// AMBRYSERVICE_DB_ROOT_USER, AMBRYSERVICE_DB_SERVICE_USER (texts).
void UpdateSensitiveConfigEntry(std::string key, std::any value);

// Sets AMBRYSERVICE_USE_INPUTLOOKUP_CURSOR_RECOVERY to "1" unless set.
void EnableInputLookupCursorRecoveryByDefault(EnvSource& env);

const std::string& Scope();

// Feature with its field names as keys (the debug query's view).
lib::json::Value FeatureJSON(const FeatureConfig& f);

// Ends start-up for a loader failure: a variable failure is a fatal log
// entry with "envVariable" and "error"; anything else is written to
// standard error. Exits with status 1.
[[noreturn]] void AbortStartup(const lib::Error& err);

}  // namespace ambry::cfg
