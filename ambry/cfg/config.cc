/*
 * Fills the process-wide settings from environment variables and from secrets handed over in
 * memory. Tables tie struct fields to a variable name and its options, and DescriptorsOf picks the
 * table by the struct's type for Unmarshal. Secrets are stored first with
 * UpdateSensitiveConfigEntry; LoadCoreConfig then resets and reads the settings, derives the fixed
 * ones and applies the secrets last, so they win over the environment. LoadFeatureConfig must
 * follow, because it needs the database server's version and LoadCoreConfig clears Feature. The
 * settings are plain globals without a lock, so loading has to be over before other threads read
 * them.
 */
#include "ambry/cfg/config.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <utility>

#include "ambry/cfg/strategy.h"
#include "lib/format/format.h"
#include "lib/format/type_name.h"
#include "lib/observability/logging/logger.h"

#ifndef AMBRY_GIT_BRANCH
// The build may define these three as string literals; without them the build details are empty
// strings.
#define AMBRY_GIT_BRANCH ""
#endif
#ifndef AMBRY_GIT_COMMIT
#define AMBRY_GIT_COMMIT ""
#endif
#ifndef AMBRY_BUILD_TIME
#define AMBRY_BUILD_TIME ""
#endif

namespace ambry::cfg {

DbConfig Db;
FeatureConfig Feature;
SingleTenantServiceConfigType SingleTenantConf;
ClusterConfig Cluster;
AuthConfig Auth;
DevTokensConfig DevTokens;
LookupsConfig Lookups;
OpenAPIConfig OpenAPI;
FenwyEventsConfig FenwyEvents;
MigrationStatusConfig MigrationStatus;
ServiceAccountConfig ServiceAccount;
QuotaServiceConfig QuotaService;
ReadAfterWriteConsistencyConfig ReadAfterWriteConsistency;
std::string ClusterScope;
std::string Environment;
std::string IDPHost;
std::string E2ETestTenants;
bool DevMode = false;
bool LocalSecrets = false;
// LoadCoreConfig sets the same 120 seconds again, so a change made at run time does not outlive a
// reload, and a new default has to be entered in both places.
std::chrono::seconds ExportCSVTimeout{120};
const std::string GitBranch = AMBRY_GIT_BRANCH;
const std::string GitCommit = AMBRY_GIT_COMMIT;
const std::string BuildTime = AMBRY_BUILD_TIME;

namespace {

// Filled by the host frame before LoadCoreConfig, emptied by it.
std::map<std::string, std::any>& sensitiveConfig() {
  // Built at the first call, so an entry can be stored even during another file's static
  // initialisation. Nothing guards the map itself: storing and loading must not overlap.
  static std::map<std::string, std::any> entries;
  return entries;
}

// Cluster environment name to its identity provider's base URL. Deployment
// data; an unknown name gives no identity provider.
const std::map<std::string, std::string, std::less<>>& identityProviders() {
  // The transparent comparator allows lookups by string view without building a string. With no
  // entries, each lookup misses and LoadCoreConfig leaves IDPHost empty.
  static const std::map<std::string, std::string, std::less<>> kProviders;
  return kProviders;
}

using D = DbConfig;
// Each row gives the field's name, its variable with comma-separated options, and the member to
// fill. Unset, "AMBRYSERVICE_DB_LOCK_TIMEOUT_MS,default=5000" leaves 5000 in LockTimeout. An empty
// second column means no variable sets the field: LoadCoreConfig assigns SslMode, ConnectTimeout,
// MaxConnLifetime and AdminDb itself. OtherKind stands in for a member pointer where the field's
// type is not one the table handles. Units appear in the variable names alone, so milliseconds,
// seconds, KB and MB sit side by side as bare numbers.
const FieldDescriptor<D> kDbFields[] = {
    {"Host", "AMBRYSERVICE_DB_HOST", &D::Host},
    {"Port", "AMBRYSERVICE_DB_PORT,default=5432", &D::Port},
    {"SslRootCert", "AMBRYSERVICE_DB_ROOTCERT,default=~/.ssl/root.crt", &D::SslRootCert},
    {"SslMode", "", &D::SslMode},
    {"ConnectTimeout", "", &D::ConnectTimeout},
    {"ConnectRetries", "AMBRYSERVICE_DB_CONNECT_RETRIES,default=5", &D::ConnectRetries},
    {"ReadLimit", "AMBRYSERVICE_DB_READLIMIT_KBPERSECOND", &D::ReadLimit},
    {"ReadBucket", "AMBRYSERVICE_DB_READBUCKETMAX_KB", &D::ReadBucket},
    {"WriteLimit", "AMBRYSERVICE_DB_WRITELIMIT_KBPERSECOND", &D::WriteLimit},
    {"WriteBucket", "AMBRYSERVICE_DB_WRITEBUCKETMAX_KB", &D::WriteBucket},
    {"LimitTimeout", "AMBRYSERVICE_MAX_THROTTLE_DURATION_SECONDS", &D::LimitTimeout},
    {"ConsistentReadTimeout", "AMBRYSERVICE_CONSISTENT_READ_TIMEOUT_MS,default=200", &D::ConsistentReadTimeout},
    {"StorageLimit", "AMBRYSERVICE_DB_STORAGELIMIT_MB", &D::StorageLimit},
    {"CollectionStorageLimit", "AMBRYSERVICE_DB_COLLECTION_STORAGELIMIT_MB", &D::CollectionStorageLimit},
    {"SizeCheckInterval", "AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS,required", &D::SizeCheckInterval},
    {"MaxConnLifetime", "", OtherKind{"time.Duration"}},
    {"TargetHost", "AMBRYSERVICE_TARGET_DB_HOST", &D::TargetHost},
    {"RDSProxyReadWrite", "AMBRYSERVICE_RDS_PROXY_READWRITE", &D::RDSProxyReadWrite},
    {"RDSProxyReadOnly", "AMBRYSERVICE_RDS_PROXY_READONLY", &D::RDSProxyReadOnly},
    {"MaxIdleConns", "AMBRYSERVICE_DB_MAX_IDLE_CONNS,default=2", &D::MaxIdleConns},
    {"MaxOpenConns", "AMBRYSERVICE_DB_MAX_OPEN_CONNS,default=5", &D::MaxOpenConns},
    {"MaxOpenCursors", "AMBRYSERVICE_DB_MAX_OPEN_CURSORS,default=32", &D::MaxOpenCursors},
    {"MaxOpenCursorsPerTenant", "AMBRYSERVICE_DB_MAX_OPEN_CURSORS_PER_TENANT,default=8", &D::MaxOpenCursorsPerTenant},
    {"LockTimeout", "AMBRYSERVICE_DB_LOCK_TIMEOUT_MS,default=5000", &D::LockTimeout},
    {"ServiceUser", "AMBRYSERVICE_DB_SERVICE_USER,default=ambry_service", &D::ServiceUser},
    {"ServicePassword", "", &D::ServicePassword},
    {"RootUser", "AMBRYSERVICE_DB_ROOT_USER,default=ambry_root", &D::RootUser},
    {"RootPassword", "AMBRYSERVICE_DB_PASSWORD", &D::RootPassword},
    {"AdminDb", "", &D::AdminDb},
};

using F = FeatureConfig;
// One row depends on the server: UseJsonpathToUnfoldArrays asks for version 15 or later, which is
// why this table is read with UnmarshalWithPostgresVersion. FeatureJSON walks the same rows, so a
// new row also appears in its output under the name given here. The three batch sizes are checked
// against each other in LoadFeatureConfig, and a changed default has to pass there too.
const FieldDescriptor<F> kFeatureFields[] = {
    {"ExportToS3Enabled", "AMBRYSERVICE_EXPORT_TO_S3,default=false", &F::ExportToS3Enabled},
    {"LogDBConnectionInfo", "AMBRYSERVICE_LOG_DB_CONNECTION_INFO,default=false", &F::LogDBConnectionInfo},
    {"DBPoolDiagnosticsEnabled", "AMBRYSERVICE_DB_POOL_DIAGNOSTICS_ENABLED,default=false",
     &F::DBPoolDiagnosticsEnabled},
    {"DBPoolDiagnosticsIntervalSeconds", "AMBRYSERVICE_DB_POOL_DIAGNOSTICS_INTERVAL_SECONDS,default=60",
     &F::DBPoolDiagnosticsIntervalSeconds},
    {"UseJsonpathToUnfoldArrays", "AMBRYSERVICE_USE_JSONPATH_TO_UNFOLD_ARRAYS,postgres_version>=15,default=false",
     &F::UseJsonpathToUnfoldArrays},
    {"GroupJsonpathNullPredicates", "AMBRYSERVICE_GROUP_JSONPATH_NULL_PREDICATES,default=false",
     &F::GroupJsonpathNullPredicates},
    {"GroupJsonbNullPredicates", "AMBRYSERVICE_GROUP_JSONB_NULL_PREDICATES,default=false",
     &F::GroupJsonbNullPredicates},
    {"UseKnownScalarFieldOptimization", "AMBRYSERVICE_USE_KNOWN_SCALAR_FIELD_OPTIMIZATION,default=true",
     &F::UseKnownScalarFieldOptimization},
    {"AssumeLowerCaseForCaseInsensitive", "AMBRYSERVICE_COLLECTION_DATA_ALREADY_IN_LOWERCASE,default=false",
     &F::AssumeLowerCaseForCaseInsensitive},
    {"UseFirstLevelProjectionOptimization", "AMBRYSERVICE_USE_FIRST_LEVEL_PROJECTION_OPTIMIZATION,default=false",
     &F::UseFirstLevelProjectionOptimization},
    {"LargeBatchOptDefaultSize", "AMBRYSERVICE_LARGE_BATCH_OPT_DEFAULT_SIZE,default=100", &F::LargeBatchOptDefaultSize},
    {"LargeBatchOptMinSize", "AMBRYSERVICE_LARGE_BATCH_OPT_MIN_SIZE,default=10", &F::LargeBatchOptMinSize},
    {"LargeBatchOptMaxSize", "AMBRYSERVICE_LARGE_BATCH_OPT_MAX_SIZE,default=100", &F::LargeBatchOptMaxSize},
    {"SortUpsertRecordsByKey", "AMBRYSERVICE_SORT_UPSERT_RECORDS_BY_KEY,default=false", &F::SortUpsertRecordsByKey},
    {"MultiClusters", "AMBRYSERVICE_MULTI_CLUSTERS,default=false", &F::MultiClusters},
    {"KeepUserFieldFromDocument", "AMBRYSERVICE_KEEP_USER_FIELD_FROM_DOCUMENT,default=false",
     &F::KeepUserFieldFromDocument},
    {"UseRDSProxy", "AMBRYSERVICE_USE_RDS_PROXY,default=false", &F::UseRDSProxy},
    {"UseCustomConnectionPoolConfig", "AMBRYSERVICE_USE_CUSTOM_CONNECTION_POOL_CONFIG,default=false",
     &F::UseCustomConnectionPoolConfig},
    {"UseAdaptiveSnapshotExportBuffer", "AMBRYSERVICE_USE_ADAPTIVE_SNAPSHOT_EXPORT_BUFFER,default=false",
     &F::UseAdaptiveSnapshotExportBuffer},
    {"UseStreamingSnapshotExport", "AMBRYSERVICE_USE_STREAMING_SNAPSHOT_EXPORT,default=false",
     &F::UseStreamingSnapshotExport},
    {"UseInputLookupCursorRecovery", "AMBRYSERVICE_USE_INPUTLOOKUP_CURSOR_RECOVERY,default=false",
     &F::UseInputLookupCursorRecovery},
};

using S = SingleTenantServiceConfigType;
// This SslMode is separate from the one in Db. Its default, verify-ca, checks the server's
// certificate chain but not its host name, whereas Db is fixed to verify-full, which checks both.
const FieldDescriptor<S> kSingleTenantFields[] = {
    {"StartupDelaySec", "AMBRYSERVICE_SINGLE_TENANT_VYX_STARTUP_DELAY_SEC,default=5", &S::StartupDelaySec},
    {"FailThresholdCount", "AMBRYSERVICE_SINGLE_TENANT_VYX_FAIL_THRESHOLD_COUNT,default=3", &S::FailThresholdCount},
    {"HealthCheckIntervalSec", "AMBRYSERVICE_SINGLE_TENANT_VYX_HEALTH_CHECK_INTERVAL_SEC,default=5",
     &S::HealthCheckIntervalSec},
    {"SslMode", "AMBRYSERVICE_SINGLE_TENANT_SSL_MODE,default=verify-ca", &S::SslMode},
    {"PrimaryHost", "AMBRYSERVICE_SINGLE_TENANT_PRIMARY_HOST", &S::PrimaryHost},
    {"ReplicaHost", "AMBRYSERVICE_SINGLE_TENANT_REPLICA_HOST", &S::ReplicaHost},
    {"PrimaryPort", "AMBRYSERVICE_SINGLE_TENANT_PRIMARY_PORT", &S::PrimaryPort},
    {"ReplicaPort", "AMBRYSERVICE_SINGLE_TENANT_REPLICA_PORT", &S::ReplicaPort},
    {"Pass4SymmKey", "AMBRYSERVICE_SINGLE_TENANT_PASS4_SYMM_KEY", &S::Pass4SymmKey},
    {"ZurnK", "AMBRYSERVICE_SINGLE_TENANT_K8S_MODE,default=false", &S::ZurnK},
    {"SingleTenantToken", "AMBRYSERVICE_SINGLE_TENANT_TOKEN", &S::SingleTenantToken},
};

using C = ClusterConfig;
// Two of these variables, KUBERNETES_CLUSTER_SHORT_NAME and CELL_ENV, lack the AMBRYSERVICE_
// prefix, so a search by prefix misses them.
const FieldDescriptor<C> kClusterFields[] = {
    {"ID", "AMBRYSERVICE_AURORA_CLUSTER_IDENTIFIER", &C::ID},
    {"SecretDeriveClusterID", "AMBRYSERVICE_SECRET_DERIVE_AURORA_CLUSTER_IDENTIFIER", &C::SecretDeriveClusterID},
    {"ShortName", "KUBERNETES_CLUSTER_SHORT_NAME", &C::ShortName},
    {"Region", "AMBRYSERVICE_AURORA_CLUSTER_REGION", &C::Region},
    {"PinTenants", "AMBRYSERVICE_PIN_TENANTS", &C::PinTenants},
    {"TargetID", "AMBRYSERVICE_AURORA_TARGET_CLUSTER_IDENTIFIER", &C::TargetID},
    {"CellEnv", "CELL_ENV", &C::CellEnv},
};

const FieldDescriptor<AuthConfig> kAuthFields[] = {
    {"Endpoint", "AMBRYSERVICE_AUTH_ENDPOINT", &AuthConfig::Endpoint},
};

const FieldDescriptor<DevTokensConfig> kDevTokensFields[] = {
    {"FullAccess", "AMBRYSERVICE_DEV_TOKEN_FULL_ACCESS", &DevTokensConfig::FullAccess},
    {"ReadOnly", "AMBRYSERVICE_DEV_TOKEN_READ_ONLY", &DevTokensConfig::ReadOnly},
    {"SingleCollection", "AMBRYSERVICE_DEV_TOKEN_SINGLE_COLLECTION", &DevTokensConfig::SingleCollection},
};

const FieldDescriptor<LookupsConfig> kLookupsFields[] = {
    {"CacheSize", "AMBRYSERVICE_LOOKUPS_CACHESIZE", &LookupsConfig::CacheSize},
};

// Versions is a list and has no variable; LoadCoreConfig sets it. An empty SpecPath is the signal
// to derive the folder from the program's path.
const FieldDescriptor<OpenAPIConfig> kOpenAPIFields[] = {
    {"SpecPath", "AMBRYSERVICE_OPENAPI_SPECPATH", &OpenAPIConfig::SpecPath},
    {"Versions", "", OtherKind{"[]string"}},
};

using FE = FenwyEventsConfig;
// ConsumerApp has no variable: LoadCoreConfig gives it a fixed name after this table has been
// read.
const FieldDescriptor<FE> kFenwyEventsFields[] = {
    {"StreamName", "AMBRYSERVICE_FENWY_KINESIS_STREAM", &FE::StreamName},
    {"CheckpointTableName", "AMBRYSERVICE_CHECKPOINT_TABLE", &FE::CheckpointTableName},
    {"CheckpointReadCapacity", "AMBRYSERVICE_CHECKPOINT_READ_CAPACITY,default=1", &FE::CheckpointReadCapacity},
    {"CheckpointWriteCapacity", "AMBRYSERVICE_CHECKPOINT_WRITE_CAPACITY,default=1", &FE::CheckpointWriteCapacity},
    {"ConsumerApp", "", &FE::ConsumerApp},
    {"AwsEnableDebug", "AMBRYSERVICE_AWS_ENABLE_DEBUG,default=false", &FE::AwsEnableDebug},
};

const FieldDescriptor<MigrationStatusConfig> kMigrationStatusFields[] = {
    {"TableName", "AMBRYSERVICE_MIGRATION_STATUS_TABLE", &MigrationStatusConfig::TableName},
};

using SA = ServiceAccountConfig;
// Only Enabled comes from the environment. The client's ID and secret are cleared by
// LoadCoreConfig and not filled in by it.
const FieldDescriptor<SA> kServiceAccountFields[] = {
    {"ClientID", "", &SA::ClientID},
    {"ClientSecret", "", &SA::ClientSecret},
    {"Enabled", "AMBRYSERVICE_SERVICE_ACCOUNT_ENABLED,default=false", &SA::Enabled},
};

using QS = QuotaServiceConfig;
const FieldDescriptor<QS> kQuotaServiceFields[] = {
    {"Scheme", "AMBRYSERVICE_QUOTA_SERVICE_SCHEME", &QS::Scheme},
    {"Address", "AMBRYSERVICE_QUOTA_SERVICE_ADDRESS", &QS::Address},
    {"CAFile", "AMBRYSERVICE_QUOTA_SERVICE_CA_FILE", &QS::CAFile},
};

using RAW = ReadAfterWriteConsistencyConfig;
const FieldDescriptor<RAW> kReadAfterWriteFields[] = {
    {"Enabled", "AMBRYSERVICE_ENABLE_RAW_CONSISTENCY,default=false", &RAW::Enabled},
    {"Collection", "AMBRYSERVICE_RAW_COLLECTION", &RAW::Collection},
};

const std::string* asText(const std::any& v) {
  // The pointer form of any_cast gives null on another type where the reference form would throw.
  // The result points into v and is valid only as long as v is.
  if (const auto* s = std::any_cast<std::string>(&v)) return s;
  return nullptr;
}

// Copies one secret into the Db field its key names. An unknown key is an error and not skipped,
// so a misspelt one stops the load. The messages name the type or the key but never the value,
// which keeps secrets out of the log.
lib::Error applySensitiveEntry(const std::string& key, const std::any& value) {
  // A C string is text too.
  std::string owned;
  const std::string* text = asText(value);
  if (text == nullptr) {
    // A string literal put into std::any is held as const char*, not as std::string, so it needs
    // this second try. A null pointer leaves text null and ends in the "Expected string" error
    // below. The copy lives in owned, declared outside this block, because text still points to it
    // afterwards.
    if (const auto* c = std::any_cast<const char*>(&value); c != nullptr && *c != nullptr) {
      owned = *c;
      text = &owned;
    }
  }
  // An empty std::any reports the type void, so it is named "<nil>" instead.
  const std::string type = value.has_value() ? lib::format::DemangledTypeName(value.type()) : "<nil>";
  if (key == "AMBRYSERVICE_DB_PASSWORD") {
    if (text == nullptr) return lib::errors::Errorf("Error: Reading DB password. Expected string, but got: %s", type);
    Db.RootPassword = *text;
  } else if (key == "AMBRYSERVICE_DB_ROOT_USER") {
    if (text == nullptr) {
      return lib::errors::Errorf("Error: Reading DB Root user value. Expected string, but got: %s", type);
    }
    Db.RootUser = *text;
  } else if (key == "AMBRYSERVICE_DB_SERVICE_USER") {
    if (text == nullptr) {
      return lib::errors::Errorf("Error: Reading DB service user. Expected string, but got: %s", type);
    }
    Db.ServiceUser = *text;
  } else {
    return lib::errors::Errorf("Error: unsupported config entry, key=%s", key);
  }
  return {};
}

lib::Error loadSensitiveConfig() {
  // The entries move to a local map before they are applied, so they leave the global one even
  // when one of them is refused. A second LoadCoreConfig therefore finds none and needs them
  // stored again.
  std::map<std::string, std::any> entries;
  entries.swap(sensitiveConfig());  // the values live only in Db afterwards
  for (const auto& [key, value] : entries) {
    // Entries come in key order and the first bad one ends the loop. Those before it are already
    // in Db, those after it are dropped.
    if (lib::Error err = applySensitiveEntry(key, value)) return err;
  }
  return {};
}

// The folder of the running program: the directory part of its path, or,
// when it was started through PATH, of /proc/self/exe.
std::filesystem::path programDir(std::string_view program) {
  // "/opt/ambry/tool" gives "/opt/ambry". A bare "tool" has no directory part, so the link to the
  // running executable is followed instead.
  std::filesystem::path dir = std::filesystem::path(program).parent_path();
  if (!dir.empty()) return dir;
  std::error_code ec;
  // With an error code the call does not throw. Where the link cannot be read the result is an
  // empty path, which derivedSpecPath takes as having no folder to try.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// "./bin/specs" from the working directory; when that is no folder, the
// "specs" folder beside the program (where the build puts it) when there is
// one. The fatal entry of a failed load names the path taken.
std::string derivedSpecPath(std::string_view program) {
  // For this program name the folder is settled by the path alone, without a look at the disk.
  // "/opt/ambry/ambry-server" gives "/opt/ambry/specs"; a bare "ambry-server" gives "specs",
  // relative to the working directory.
  if (program.ends_with("ambry-server")) {
    std::filesystem::path dir = std::filesystem::path(program).parent_path();
    if (dir.empty()) dir = ".";
    return (dir / "specs").lexically_normal().string();
  }
  constexpr std::string_view kFromWorkingDir = "./bin/specs";
  std::error_code ec;
  // The error-code form answers false for a missing or unreadable path, so the search goes on to
  // the next place and does not throw.
  if (std::filesystem::is_directory(kFromWorkingDir, ec)) return std::string(kFromWorkingDir);
  std::filesystem::path dir = programDir(program);
  if (!dir.empty()) {
    std::filesystem::path beside = (dir / "specs").lexically_normal();
    if (std::filesystem::is_directory(beside, ec)) return beside.string();
  }
  return std::string(kFromWorkingDir);
}

}  // namespace

// The overloads differ by pointer type only and never read the pointer, so null will do. The spans
// refer to static tables and stay valid for the whole run. A new settings struct needs its own
// table and its own overload here before Unmarshal can fill it.
std::span<const FieldDescriptor<DbConfig>> DescriptorsOf(const DbConfig*) { return kDbFields; }
std::span<const FieldDescriptor<FeatureConfig>> DescriptorsOf(const FeatureConfig*) { return kFeatureFields; }
std::span<const FieldDescriptor<SingleTenantServiceConfigType>> DescriptorsOf(const SingleTenantServiceConfigType*) {
  return kSingleTenantFields;
}
std::span<const FieldDescriptor<ClusterConfig>> DescriptorsOf(const ClusterConfig*) { return kClusterFields; }
std::span<const FieldDescriptor<AuthConfig>> DescriptorsOf(const AuthConfig*) { return kAuthFields; }
std::span<const FieldDescriptor<DevTokensConfig>> DescriptorsOf(const DevTokensConfig*) { return kDevTokensFields; }
std::span<const FieldDescriptor<LookupsConfig>> DescriptorsOf(const LookupsConfig*) { return kLookupsFields; }
std::span<const FieldDescriptor<OpenAPIConfig>> DescriptorsOf(const OpenAPIConfig*) { return kOpenAPIFields; }
std::span<const FieldDescriptor<FenwyEventsConfig>> DescriptorsOf(const FenwyEventsConfig*) {
  return kFenwyEventsFields;
}
std::span<const FieldDescriptor<MigrationStatusConfig>> DescriptorsOf(const MigrationStatusConfig*) {
  return kMigrationStatusFields;
}
std::span<const FieldDescriptor<ServiceAccountConfig>> DescriptorsOf(const ServiceAccountConfig*) {
  return kServiceAccountFields;
}
std::span<const FieldDescriptor<QuotaServiceConfig>> DescriptorsOf(const QuotaServiceConfig*) {
  return kQuotaServiceFields;
}
std::span<const FieldDescriptor<ReadAfterWriteConsistencyConfig>> DescriptorsOf(
    const ReadAfterWriteConsistencyConfig*) {
  return kReadAfterWriteFields;
}

lib::Error LoadCoreConfig(const EnvSource& env, std::string_view program) {
  // Takes the tenancy check from tenantConfStrategy(); the longer form lets the caller supply
  // another.
  return LoadCoreConfig(env, program, tenantConfStrategy());
}

lib::Error LoadCoreConfig(const EnvSource& env, std::string_view program, const confStrategy& check) {
  // These go back to their defaults first, so values of an earlier load do not linger. The load
  // stops at the first error and leaves the globals partly filled, so they are not to be used
  // after a failure. Clearing Feature means that LoadFeatureConfig has to run again after each
  // call.
  Feature = {};
  SingleTenantConf = {};
  Db = {};
  Auth = {};
  DevTokens = {};
  Lookups = {};
  OpenAPI = {};
  MigrationStatus = {};
  ServiceAccount = {};
  QuotaService = {};
  DevMode = false;
  LocalSecrets = false;

  // Has to be read before AdminDb is built below, which takes it through Scope().
  ClusterScope = GetenvOptional(env, "AMBRYSERVICE_CLUSTER_SCOPE", "");
  Environment = GetenvOptional(env, "KUBERNETES_CLUSTER", "");
  E2ETestTenants = GetenvOptional(env, "QO_AMBRYSERVICE_TEST_TENANTS", "");

  const auto& providers = identityProviders();
  auto idp = providers.find(Environment);
  IDPHost = idp == providers.end() ? std::string() : idp->second;

  if (lib::Error err = Unmarshal(env, &Db)) return err;
  // The database-size checker ticks with this period.
  if (Db.SizeCheckInterval <= 0) {
    // The "required" option covers a missing variable, but a 0 or a negative number still gets
    // this far, and no timer can tick with such a period. The failure reuses the missing-variable
    // reason and adds its own explanation.
    return lib::Error::Make<EnvFailure>(std::string(kMissingVariable), "AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS",
                                        "must be a positive number of seconds");
  }
  if (lib::Error err = Unmarshal(env, &SingleTenantConf)) return err;

  // The strategy sees Db as the environment and the defaults left it: the fixed fields below are
  // not set yet and the secrets are not applied. A password supplied only as a secret is still
  // absent from Db here.
  if (lib::Error err = check.CheckForMandatoryConfig(Db, lib::observability::logging::globalLogger())) return err;

  // Assigned after Unmarshal and without a variable of their own, so the environment cannot weaken
  // the certificate check or change these limits. Connections live for 600 seconds, ten minutes,
  // at the longest.
  Db.SslMode = "verify-full";
  Db.ConnectTimeout = 30;
  Db.MaxConnLifetime = std::chrono::seconds(600);
  // The scope is put in front as it is, with no separator: "eu_" gives "eu_sys$_ambry" and an
  // empty scope gives "sys$_ambry".
  Db.AdminDb = Scope() + "sys$_ambry";

  if (lib::Error err = Unmarshal(env, &Cluster)) return err;
  if (lib::Error err = Unmarshal(env, &Auth)) return err;
  if (lib::Error err = Unmarshal(env, &DevTokens)) return err;
  if (lib::Error err = Unmarshal(env, &Lookups)) return err;
  if (lib::Error err = Unmarshal(env, &OpenAPI)) return err;
  if (lib::Error err = Unmarshal(env, &MigrationStatus)) return err;
  if (lib::Error err = Unmarshal(env, &ReadAfterWriteConsistency)) return err;

  OpenAPI.Versions = {"v1beta1"};
  // A path set in the environment wins. The search runs only when there is none, so it has to come
  // after OpenAPI was read.
  if (OpenAPI.SpecPath.empty()) OpenAPI.SpecPath = derivedSpecPath(program);

  if (lib::Error err = Unmarshal(env, &FenwyEvents)) return err;
  if (lib::Error err = Unmarshal(env, &ServiceAccount)) return err;
  if (lib::Error err = Unmarshal(env, &QuotaService)) return err;
  // An empty scheme passes, so the quota service can be left unset. The comparison is
  // case-sensitive: "HTTPS" is refused.
  if (!QuotaService.Scheme.empty() && QuotaService.Scheme != "https" && QuotaService.Scheme != "http") {
    return lib::Error::Make<EnvFailure>("Environment variable has an unsupported value",
                                        "AMBRYSERVICE_QUOTA_SERVICE_SCHEME", "must be https or http");
  }
  FenwyEvents.ConsumerApp = "ambry";

  lib::Result<int64_t> dev = GetenvOptionalInt64(env, "AMBRYSERVICE_DEV_MODE", 0);
  if (!dev.ok()) return dev.error();
  // Only the number 1 switches the mode on; 0, 2 or an unset variable leave it off. LocalSecrets
  // follows the same rule.
  DevMode = *dev == 1;
  lib::Result<int64_t> local = GetenvOptionalInt64(env, "AMBRYSERVICE_LOCAL_SECRETS", 0);
  if (!local.ok()) return local.error();
  LocalSecrets = *local == 1;

  ExportCSVTimeout = std::chrono::seconds(120);
  // Has to come last: the same three Db fields are also read from the environment, and an
  // Unmarshal of Db after this point would overwrite the secrets.
  return loadSensitiveConfig();
}

// Reads the switches anew for the given server version and checks the batch sizes. The checks come
// after the assignment, so on an error Feature already holds the refused values.
lib::Error LoadFeatureConfig(const EnvSource& env, int64_t server_version) {
  Feature = {};
  if (lib::Error err = UnmarshalWithPostgresVersion(env, &Feature, server_version)) return err;
  if (Feature.LargeBatchOptMinSize <= 0) {
    return lib::errors::New("AMBRYSERVICE_LARGE_BATCH_OPT_MIN_SIZE must be greater than 0");
  }
  // The two checks that follow would catch this as well, since the minimum is positive by now.
  // Testing it on its own gives a message that names the variable at fault: a maximum of 0 is
  // reported as such and not as a wrong order.
  if (Feature.LargeBatchOptMaxSize <= 0) {
    return lib::errors::New("AMBRYSERVICE_LARGE_BATCH_OPT_MAX_SIZE must be greater than 0");
  }
  if (Feature.LargeBatchOptMaxSize < Feature.LargeBatchOptMinSize) {
    return lib::errors::New(
        "AMBRYSERVICE_LARGE_BATCH_OPT_MIN_SIZE must be less than or equal to AMBRYSERVICE_LARGE_BATCH_OPT_MAX_SIZE");
  }
  // Both ends are allowed, so the defaults 10, 100 and 100 pass. Setting only the default size to
  // 200 fails, because the maximum is still 100; both have to be raised together.
  if (Feature.LargeBatchOptDefaultSize < Feature.LargeBatchOptMinSize ||
      Feature.LargeBatchOptDefaultSize > Feature.LargeBatchOptMaxSize) {
    return lib::errors::New(
        "AMBRYSERVICE_LARGE_BATCH_OPT_DEFAULT_SIZE must be between AMBRYSERVICE_LARGE_BATCH_OPT_MIN_SIZE and "
        "AMBRYSERVICE_LARGE_BATCH_OPT_MAX_SIZE");
  }
  return {};
}

void UpdateSensitiveConfigEntry(std::string key, std::any value) {
  // A later value for the same key replaces the earlier one. Neither key nor type is checked here;
  // a wrong one shows up as an error of LoadCoreConfig, and an entry stored after that call has no
  // effect until the next one.
  sensitiveConfig().insert_or_assign(std::move(key), std::move(value));
}

void EnableInputLookupCursorRecoveryByDefault(EnvSource& env) {
  constexpr std::string_view kKey = "AMBRYSERVICE_USE_INPUTLOOKUP_CURSOR_RECOVERY";
  // Set only when absent, so an explicit choice to switch it off survives. It has to run before
  // LoadFeatureConfig reads the same source, whose table otherwise defaults this switch to false.
  if (!env.Lookup(kKey)) env.Set(kKey, "1");
}

// Returns a reference to the global, not a copy: a caller that keeps it sees the value change when
// the configuration is loaded again.
const std::string& Scope() { return ClusterScope; }

lib::json::Value FeatureJSON(const FeatureConfig& f) {
  lib::json::Object out;
  for (const FieldDescriptor<FeatureConfig>& d : kFeatureFields) {
    // Member pointers to bool, integer or text fields are different types, so the visitor is
    // compiled once for each and converts the field it points to.
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          // An OtherKind row holds no member pointer, and f.*m would not compile for it. The
          // constexpr test drops that branch, and such a field would be missing from the output.
          if constexpr (!std::is_same_v<M, OtherKind>) out.emplace_back(std::string(d.name), lib::json::Value(f.*m));
        },
        d.member);
  }
  return lib::json::Value(std::move(out));
}

void AbortStartup(const lib::Error& err) {
  // A failure tied to a variable goes to the log with the variable's name as its own attribute.
  // The cast gives null for any other failure, and for a null pointer too, so those fall through
  // to standard error and exit status 1.
  if (const auto* e = dynamic_cast<const EnvFailure*>(err.failure())) {
    lib::observability::logging::globalLogger().Fatal(e->Reason(), e->What(), "envVariable", e->Variable());
  }
  std::cerr << err.Message() << std::endl;
  std::exit(1);
}

}  // namespace ambry::cfg
