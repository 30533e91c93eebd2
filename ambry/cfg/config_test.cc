/*
 * Tests the configuration loaders, the cursor-recovery default, the JSON view of the feature
 * flags, the selection of a configuration check and the build stamp. A loader test puts variables
 * into a map, wraps it in a MapEnv and loads from that, then reads the global records or the
 * returned error. The records and the stored sensitive entries are shared by the whole process, so
 * a test loads before it reads, and a stored entry stays pending until a load consumes it. The
 * strategy tests capture log lines in memory, and the build stamp is compared with what git
 * reports for the source checkout.
 */
#include "ambry/cfg/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

#include "ambry/cfg/strategy.h"
#include "lib/observability/logging/logger.h"
#include "testing/log_lines.h"

namespace ambry::cfg {
namespace {

namespace logging = lib::observability::logging;

using Vars = EnvVars;

// Passed to the loader explicitly, so these tests don't depend on a selection made through
// SetConfStrategy. This check accepts limits of zero, which is why minimal() can leave them out.
const sTenantConf kSingle("SingleTenantConf");

// The MapEnv is a temporary that lives until LoadCoreConfig returns, so results have to be read
// from the global records. The program path matters only to tests of the specs folder.
lib::Error loadCore(Vars vars, std::string_view program = "/usr/bin/ambry-vyx") {
  return LoadCoreConfig(MapEnv(std::move(vars)), program, kSingle);
}

// The size check interval has no default and must be positive, so a load without this entry fails.
// Tests add their own variables on top of it.
Vars minimal() { return {{"AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS", "20"}}; }

// Only the size check interval is supplied, so the other expected values are what a load yields
// for unset variables.
TEST(LoadCoreConfigTest, Defaults) {
  ASSERT_TRUE(loadCore(minimal()).ok());
  EXPECT_EQ(Db.Port, "5432");
  EXPECT_EQ(Db.SslRootCert, "~/.ssl/root.crt");
  EXPECT_EQ(Db.SslMode, "verify-full");
  EXPECT_EQ(Db.ConnectTimeout, 30);
  EXPECT_EQ(Db.ConnectRetries, 5);
  EXPECT_EQ(Db.ConsistentReadTimeout, 200);
  EXPECT_EQ(Db.SizeCheckInterval, 20);
  EXPECT_EQ(Db.MaxConnLifetime, std::chrono::seconds(600));
  EXPECT_EQ(Db.MaxIdleConns, 2);
  EXPECT_EQ(Db.MaxOpenConns, 5);
  EXPECT_EQ(Db.MaxOpenCursors, 32);
  EXPECT_EQ(Db.MaxOpenCursorsPerTenant, 8);
  EXPECT_EQ(Db.LockTimeout, 5000);
  EXPECT_EQ(Db.ServiceUser, "ambry_service");
  EXPECT_EQ(Db.RootUser, "ambry_root");
  EXPECT_EQ(Db.RootPassword, "");
  // The administration database name is the cluster scope followed by a fixed name; with no scope
  // set, only the fixed name remains.
  EXPECT_EQ(Db.AdminDb, "sys$_ambry");
  EXPECT_EQ(SingleTenantConf.StartupDelaySec, 5);
  EXPECT_EQ(SingleTenantConf.FailThresholdCount, 3);
  EXPECT_EQ(SingleTenantConf.HealthCheckIntervalSec, 5);
  // Unset, the servers are still verified (against AMBRYSERVICE_DB_ROOTCERT).
  EXPECT_EQ(SingleTenantConf.SslMode, "verify-ca");
  EXPECT_FALSE(SingleTenantConf.ZurnK);
  EXPECT_EQ(FenwyEvents.CheckpointReadCapacity, 1);
  EXPECT_EQ(FenwyEvents.CheckpointWriteCapacity, 1);
  EXPECT_EQ(FenwyEvents.ConsumerApp, "ambry");
  EXPECT_EQ(OpenAPI.Versions, std::vector<std::string>{"v1beta1"});
  EXPECT_EQ(OpenAPI.SpecPath, "./bin/specs");
  // Derived from KUBERNETES_CLUSTER, which is unset here.
  EXPECT_EQ(IDPHost, "");
  EXPECT_FALSE(DevMode);
  EXPECT_FALSE(LocalSecrets);
  EXPECT_EQ(ExportCSVTimeout, std::chrono::seconds(120));
}

TEST(LoadCoreConfigTest, ValuesFromTheEnvironment) {
  Vars vars = minimal();
  vars["AMBRYSERVICE_CLUSTER_SCOPE"] = "eu_";
  vars["AMBRYSERVICE_DB_PORT"] = "";  // set but empty: empty, not the default
  vars["AMBRYSERVICE_SINGLE_TENANT_K8S_MODE"] = "1";
  vars["AMBRYSERVICE_SINGLE_TENANT_PRIMARY_PORT"] = "6432";
  // Negative limits load unchanged; the single-tenant check does not reject them.
  vars["AMBRYSERVICE_DB_READLIMIT_KBPERSECOND"] = "-3";
  vars["AMBRYSERVICE_LOCAL_SECRETS"] = "1";
  // The variable is read as an integer. 2 parses without an error yet leaves development mode off,
  // so a non-zero value is not enough to enable it.
  vars["AMBRYSERVICE_DEV_MODE"] = "2";
  vars["CELL_ENV"] = "cell";
  vars["AMBRYSERVICE_OPENAPI_SPECPATH"] = "/specs/here";
  ASSERT_TRUE(loadCore(vars).ok());
  // Scope "eu_" plus "sys$_ambry" gives "eu_sys$_ambry"; the separator is part of the scope and is
  // not added by the loader.
  EXPECT_EQ(Db.AdminDb, "eu_sys$_ambry");
  EXPECT_EQ(Scope(), "eu_");
  EXPECT_EQ(Db.Port, "");
  EXPECT_TRUE(SingleTenantConf.ZurnK);
  EXPECT_EQ(SingleTenantConf.PrimaryPort, "6432");
  EXPECT_EQ(Db.ReadLimit, -3);
  EXPECT_TRUE(LocalSecrets);
  EXPECT_FALSE(DevMode);
  EXPECT_EQ(Cluster.CellEnv, "cell");
  EXPECT_EQ(OpenAPI.SpecPath, "/specs/here");
}

// Covers both directions of a reload: tokens appear when their variables do, and disappear again
// when a later load no longer has them.
TEST(LoadCoreConfigTest, DevelopmentTokensComeOnlyFromTheEnvironment) {
  Vars vars = minimal();
  ASSERT_TRUE(loadCore(vars).ok());
  EXPECT_EQ(DevTokens.FullAccess, "");
  EXPECT_EQ(DevTokens.ReadOnly, "");
  EXPECT_EQ(DevTokens.SingleCollection, "");
  vars["AMBRYSERVICE_DEV_TOKEN_FULL_ACCESS"] = "f1";
  vars["AMBRYSERVICE_DEV_TOKEN_READ_ONLY"] = "r2";
  vars["AMBRYSERVICE_DEV_TOKEN_SINGLE_COLLECTION"] = "s3";
  ASSERT_TRUE(loadCore(vars).ok());
  EXPECT_EQ(DevTokens.FullAccess, "f1");
  EXPECT_EQ(DevTokens.ReadOnly, "r2");
  EXPECT_EQ(DevTokens.SingleCollection, "s3");
  // A reload starts from nothing.
  ASSERT_TRUE(loadCore(minimal()).ok());
  EXPECT_EQ(DevTokens.FullAccess, "");
}

// Unlike AMBRYSERVICE_DB_PORT, where a set but empty value is kept, an empty spec path is treated
// as unset and the fallback is chosen from the program path.
TEST(LoadCoreConfigTest, SpecPathFallsBackAlsoWhenEmpty) {
  struct Case {
    const char* program;
    const char* spec_path;
  };
  // For ambry-server the result is the specs folder next to the program, given even if it doesn't
  // exist; without a directory in the path it is the relative "specs". For another program name
  // with no such folder on disk, it is "./bin/specs".
  const Case cases[] = {
      {"/opt/ambry/bin/ambry-server", "/opt/ambry/bin/specs"},
      {"ambry-server", "specs"},
      {"/opt/ambry/bin/ambry-vyx", "./bin/specs"},
  };
  for (const Case& c : cases) {
    Vars vars = minimal();
    vars["AMBRYSERVICE_OPENAPI_SPECPATH"] = "";
    ASSERT_TRUE(loadCore(vars, c.program).ok());
    EXPECT_EQ(OpenAPI.SpecPath, c.spec_path) << c.program;
  }
}

// Started from elsewhere, the program finds the specs folder the build puts
// beside it; a ./bin/specs of the working directory comes first.
TEST(LoadCoreConfigTest, SpecPathBesideTheProgram) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and tmpl holds the real
  // directory name afterwards.
  std::string tmpl = (fs::temp_directory_path() / "ambry-specpath.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  // The working directory belongs to the whole process, so it is saved here and put back once the
  // cases are done.
  const fs::path before = fs::current_path();
  // Three places to start from: install has specs beside the program, work has bin/specs below it,
  // and empty has neither. The program file itself is not created, because only its path is used.
  fs::create_directories(root / "install/specs");
  fs::create_directories(root / "work/bin/specs");
  fs::create_directories(root / "empty");
  const std::string program = (root / "install/ambry-vyx").string();
  struct Case {
    const char* cwd;
    std::string program;
    std::string spec_path;
  };
  // From "empty" the folder beside the program is found; from "work" the local ./bin/specs wins
  // although the other exists too. With neither present, the result is "./bin/specs" again, as the
  // last resort.
  const Case cases[] = {
      {"empty", program, (root / "install/specs").string()},
      {"work", program, "./bin/specs"},
      {"empty", (root / "nowhere/ambry-vyx").string(), "./bin/specs"},
  };
  for (const Case& c : cases) {
    fs::current_path(root / c.cwd);
    Vars vars = minimal();
    ASSERT_TRUE(loadCore(vars, c.program).ok());
    EXPECT_EQ(OpenAPI.SpecPath, c.spec_path) << c.cwd << " " << c.program;
  }
  // Leave the temporary tree before deleting it; otherwise the process would stand in a removed
  // directory and later relative paths would not resolve.
  fs::current_path(before);
  fs::remove_all(root);
}

TEST(LoadCoreConfigTest, FailuresNameTheVariable) {
  struct Case {
    const char* name;
    Vars vars;
    std::string message;
  };
  // Most messages read as a description, the variable, then the reason. An interval of 0 shares
  // its description with a missing one and differs only in the reason. Development mode fails as
  // an int64 because it is parsed as one, while a malformed flag gives just the variable and the
  // reason.
  const Case cases[] = {
      {"required size check interval missing",
       {},
       "Missing required environment variable AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS: configuration error"},
      {"size check interval of 0",
       {{"AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS", "0"}},
       "Missing required environment variable AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS: must be a positive number of "
       "seconds"},
      {"negative size check interval",
       {{"AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS", "-20"}},
       "Missing required environment variable AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS: must be a positive number of "
       "seconds"},
      {"malformed integer",
       {{"AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS", "20"}, {"AMBRYSERVICE_DB_MAX_OPEN_CONNS", "five"}},
       "Environment variable can't be parsed into int64 AMBRYSERVICE_DB_MAX_OPEN_CONNS: parsing \"five\": invalid "
       "syntax"},
      {"empty integer",
       {{"AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS", "20"}, {"AMBRYSERVICE_CHECKPOINT_READ_CAPACITY", ""}},
       "Environment variable can't be parsed into int64 AMBRYSERVICE_CHECKPOINT_READ_CAPACITY: parsing \"\": invalid "
       "syntax"},
      {"development mode not an integer",
       {{"AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS", "20"}, {"AMBRYSERVICE_DEV_MODE", "true"}},
       "Environment variable can't be parsed into int64 AMBRYSERVICE_DEV_MODE: parsing \"true\": invalid syntax"},
      {"malformed flag",
       {{"AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS", "20"}, {"AMBRYSERVICE_SERVICE_ACCOUNT_ENABLED", "on"}},
       "AMBRYSERVICE_SERVICE_ACCOUNT_ENABLED: parsing \"on\": invalid syntax"},
      {"quota service scheme neither https nor http",
       {{"AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS", "20"}, {"AMBRYSERVICE_QUOTA_SERVICE_SCHEME", "ftp"}},
       "Environment variable has an unsupported value AMBRYSERVICE_QUOTA_SERVICE_SCHEME: must be https or http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib::Error err = loadCore(c.vars);
    EXPECT_EQ(err.Message(), c.message);
  }
}

// The check stops at the first limit that is zero, so the variable it names also pins the order of
// the checks.
TEST(LoadCoreConfigTest, MultiTenantCheckReportsTheFirstZeroLimit) {
  const mTenantConf multi("MultiTenantConf");
  lib::Error err = LoadCoreConfig(MapEnv(minimal()), "ambry", multi);
  // Reads the parts of the failure instead of its text. The pointer belongs to this error, so it
  // is fetched anew after err is reassigned below.
  const auto* f = err.As<EnvFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->What(), "Missing required environment variable");
  EXPECT_EQ(f->Variable(), "AMBRYSERVICE_DB_READLIMIT_KBPERSECOND");
  EXPECT_EQ(f->Reason(), "Multi-tenant configuration error");

  Vars vars = minimal();
  for (const char* v : {"AMBRYSERVICE_DB_READLIMIT_KBPERSECOND", "AMBRYSERVICE_DB_READBUCKETMAX_KB",
                        "AMBRYSERVICE_DB_WRITELIMIT_KBPERSECOND", "AMBRYSERVICE_DB_WRITEBUCKETMAX_KB",
                        "AMBRYSERVICE_DB_STORAGELIMIT_MB", "AMBRYSERVICE_DB_COLLECTION_STORAGELIMIT_MB"}) {
    vars[v] = "-1";  // negative values pass
  }
  // With six limits at -1, the throttle duration is the one value still zero, so it is reported
  // next; setting it to 1 completes the configuration.
  err = LoadCoreConfig(MapEnv(vars), "ambry", multi);
  ASSERT_NE(err.As<EnvFailure>(), nullptr);
  EXPECT_EQ(err.As<EnvFailure>()->Variable(), "AMBRYSERVICE_MAX_THROTTLE_DURATION_SECONDS");
  vars["AMBRYSERVICE_MAX_THROTTLE_DURATION_SECONDS"] = "1";
  EXPECT_TRUE(LoadCoreConfig(MapEnv(vars), "ambry", multi).ok());
}

// A stored entry wins over the environment: the root user is "ambry.vyx" after the first load
// although the variable says "from_env".
TEST(LoadCoreConfigTest, SensitiveEntriesReplaceTheUsersAndAreConsumed) {
  Vars vars = minimal();
  vars["AMBRYSERVICE_DB_ROOT_USER"] = "from_env";
  UpdateSensitiveConfigEntry("AMBRYSERVICE_DB_PASSWORD", std::string("s3cret"));
  UpdateSensitiveConfigEntry("AMBRYSERVICE_DB_ROOT_USER", std::string("ambry.vyx"));
  // A literal is held in the std::any as const char*, not std::string, so this covers the second
  // text type the loader has to accept.
  UpdateSensitiveConfigEntry("AMBRYSERVICE_DB_SERVICE_USER", "ambry.vyx");
  ASSERT_TRUE(loadCore(vars).ok());
  EXPECT_EQ(Db.RootPassword, "s3cret");
  EXPECT_EQ(Db.RootUser, "ambry.vyx");
  EXPECT_EQ(Db.ServiceUser, "ambry.vyx");

  // Consumed: a second load keeps the environment's values.
  ASSERT_TRUE(loadCore(vars).ok());
  EXPECT_EQ(Db.RootPassword, "");
  EXPECT_EQ(Db.RootUser, "from_env");
}

// UpdateSensitiveConfigEntry returns nothing, so a wrong type or an unknown key shows up only at
// the next load. Each failing load also drops the entry, which lets the following case start with
// just its own.
TEST(LoadCoreConfigTest, BadSensitiveEntries) {
  UpdateSensitiveConfigEntry("AMBRYSERVICE_DB_PASSWORD", 42);
  EXPECT_EQ(loadCore(minimal()).Message(), "Error: Reading DB password. Expected string, but got: int");
  UpdateSensitiveConfigEntry("AMBRYSERVICE_DB_ROOT_USER", 1.5);
  EXPECT_EQ(loadCore(minimal()).Message(), "Error: Reading DB Root user value. Expected string, but got: double");
  UpdateSensitiveConfigEntry("OTHER", std::string("x"));
  EXPECT_EQ(loadCore(minimal()).Message(), "Error: unsupported config entry, key=OTHER");
  // Also an aborted walk empties the entries.
  EXPECT_TRUE(loadCore(minimal()).ok());
}

TEST(LoadFeatureConfigTest, DefaultsAndVersionRule) {
  struct Case {
    const char* name;
    Vars vars;
    int64_t version;
    bool unfold;
  };
  const char* kVar = "AMBRYSERVICE_USE_JSONPATH_TO_UNFOLD_ARRAYS";
  // Unset, the flag follows the server version: on from 15, off below it and for -1. A set
  // variable overrides that in both directions, and an empty one counts as false, so version 15
  // with "" stays off.
  const Case cases[] = {
      {"unset, unknown version", {}, -1, false},
      {"unset, 14", {}, 14, false},
      {"unset, 15", {}, 15, true},
      {"unset, 16", {}, 16, true},
      {"false, 16", {{kVar, "false"}}, 16, false},
      {"empty, 15", {{kVar, ""}}, 15, false},
      {"true, unknown version", {{kVar, "true"}}, -1, true},
      {"true, 14", {{kVar, "T"}}, 14, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(LoadFeatureConfig(MapEnv(c.vars), c.version).ok());
    EXPECT_EQ(Feature.UseJsonpathToUnfoldArrays, c.unfold);
  }
  ASSERT_TRUE(LoadFeatureConfig(MapEnv(), -1).ok());
  EXPECT_TRUE(Feature.UseKnownScalarFieldOptimization);
  EXPECT_EQ(Feature.DBPoolDiagnosticsIntervalSeconds, 60);
  EXPECT_EQ(Feature.LargeBatchOptDefaultSize, 100);
  EXPECT_EQ(Feature.LargeBatchOptMinSize, 10);
  EXPECT_EQ(Feature.LargeBatchOptMaxSize, 100);
  // This flag is on by default, so false here proves that an empty value is read as false and does
  // not fall back to the default.
  ASSERT_TRUE(LoadFeatureConfig(MapEnv(Vars{{"AMBRYSERVICE_USE_KNOWN_SCALAR_FIELD_OPTIMIZATION", ""}}), -1).ok());
  EXPECT_FALSE(Feature.UseKnownScalarFieldOptimization);
}

TEST(LoadFeatureConfigTest, LargeBatchBounds) {
  struct Case {
    Vars vars;
    std::string message;
  };
  // Unset, the bounds are minimum 10, default 100 and maximum 100. A minimum of 200 is reported as
  // above the maximum, not as a default out of range, so the order of the bounds is checked first.
  // A maximum of -1 is reported as not positive although it is also below 10, so positivity comes
  // before both. A minimum of 100 passes because the bounds are inclusive.
  const Case cases[] = {
      {{{"AMBRYSERVICE_LARGE_BATCH_OPT_DEFAULT_SIZE", "5"}},
       "AMBRYSERVICE_LARGE_BATCH_OPT_DEFAULT_SIZE must be between AMBRYSERVICE_LARGE_BATCH_OPT_MIN_SIZE and "
       "AMBRYSERVICE_LARGE_BATCH_OPT_MAX_SIZE"},
      {{{"AMBRYSERVICE_LARGE_BATCH_OPT_MIN_SIZE", "200"}},
       "AMBRYSERVICE_LARGE_BATCH_OPT_MIN_SIZE must be less than or equal to AMBRYSERVICE_LARGE_BATCH_OPT_MAX_SIZE"},
      {{{"AMBRYSERVICE_LARGE_BATCH_OPT_MIN_SIZE", "0"}},
       "AMBRYSERVICE_LARGE_BATCH_OPT_MIN_SIZE must be greater than 0"},
      {{{"AMBRYSERVICE_LARGE_BATCH_OPT_MAX_SIZE", "-1"}},
       "AMBRYSERVICE_LARGE_BATCH_OPT_MAX_SIZE must be greater than 0"},
      {{{"AMBRYSERVICE_LARGE_BATCH_OPT_MIN_SIZE", "100"}}, ""},
  };
  // A successful load has an empty message, which is what the last case expects.
  for (const Case& c : cases) EXPECT_EQ(LoadFeatureConfig(MapEnv(c.vars), -1).Message(), c.message);
}

TEST(ConfigTest, EnableInputLookupCursorRecoveryByDefault) {
  MapEnv unset;
  EnableInputLookupCursorRecoveryByDefault(unset);
  EXPECT_EQ(unset.Lookup("AMBRYSERVICE_USE_INPUTLOOKUP_CURSOR_RECOVERY"), "1");
  // Set but empty counts as set, so an operator can keep the default from being applied.
  MapEnv empty(Vars{{"AMBRYSERVICE_USE_INPUTLOOKUP_CURSOR_RECOVERY", ""}});
  EnableInputLookupCursorRecoveryByDefault(empty);
  EXPECT_EQ(empty.Lookup("AMBRYSERVICE_USE_INPUTLOOKUP_CURSOR_RECOVERY"), "");
}

TEST(ConfigTest, FeatureJSONUsesFieldNames) {
  FeatureConfig f;
  f.MultiClusters = true;
  f.LargeBatchOptMinSize = 7;
  const lib::json::Value v = FeatureJSON(f);
  ASSERT_NE(v.Find("MultiClusters"), nullptr);
  EXPECT_TRUE(v.Find("MultiClusters")->as_bool());
  EXPECT_EQ(v.Find("LargeBatchOptMinSize")->number_text(), "7");
  // Members keep the order in which FeatureConfig declares its fields; sorted by name,
  // AssumeLowerCaseForCaseInsensitive would come first.
  EXPECT_EQ(v.as_object().front().first, "ExportToS3Enabled");
}

TEST(ConfStrategyTest, FirstSelectionWins) {
  auto out = std::make_shared<ambry::testing::LogLines>();
  const logging::Logger log = logging::NewWithOutput("test", out);
  struct Case {
    std::vector<const char*> options;
    const char* chosen;
  };
  // With no selection the multi-tenant check applies. An unknown name uses up the one selection:
  // after "Bogus", "SingleTenantConf" is ignored and the multi-tenant check stays.
  const Case cases[] = {
      {{}, "MultiTenantConf"},
      {{"SingleTenantConf", "MultiTenantConf"}, "SingleTenantConf"},
      {{"MultiTenantConf", "SingleTenantConf"}, "MultiTenantConf"},
      {{"Bogus", "SingleTenantConf"}, "MultiTenantConf"},
  };
  for (const Case& c : cases) {
    // A selector keeps its first choice, so each case needs a new one.
    ConfStrategySelector selector;
    for (const char* o : c.options) selector.Select(o, log);
    EXPECT_EQ(selector.Current().Name(), c.chosen);
  }
  // Without this flag the loop below would pass even if no such entry had been logged.
  bool unknown_logged = false;
  for (const std::string& line : out->Lines()) {
    if (line.find("\"message\":\"Unknown config option\"") == std::string::npos) continue;
    unknown_logged = true;
    EXPECT_NE(line.find("\"level\":\"ERROR\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"Type\":\"Bogus\",\"error\":\"Invalid Option\""), std::string::npos) << line;
  }
  EXPECT_TRUE(unknown_logged);
}

TEST(ConfStrategyTest, ChecksLogTheirName) {
  auto out = std::make_shared<ambry::testing::LogLines>();
  const logging::Logger log = logging::NewWithOutput("test", out);
  // A default DbConfig has all limits at zero, and the single-tenant check still succeeds.
  EXPECT_TRUE(sTenantConf("SingleTenantConf").CheckForMandatoryConfig(DbConfig{}, log).ok());
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"message\":\"Config Validation\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"confType\":\"SingleTenantConf\""), std::string::npos);
}

// The output of a git command in the source checkout; nullopt when it fails.
std::optional<std::string> git(const std::string& args) {
  // The quotes keep a source path with spaces as one argument to the shell.
  const std::string command = "git -C '" + std::string(AMBRY_SOURCE_DIR) + "' " + args + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // popen succeeds even if git isn't installed, since it only starts a shell; the missing command
  // shows up as a non-zero exit status here.
  if (pclose(p) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(BuildStampTest, NamesTheCheckout) {
  EXPECT_TRUE(std::regex_match(BuildTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << BuildTime;
  // Without git, or in a checkout with no commit, the stamp has to be empty and there is nothing
  // more to compare.
  if (!git("rev-parse --verify HEAD")) {
    EXPECT_EQ(GitCommit, "");
    return;
  }
  // 40 hex digits for a SHA-1 repository, 64 for SHA-256. A mismatch ends the test before the
  // value is put into a git command.
  ASSERT_TRUE(std::regex_match(GitCommit, std::regex("[0-9a-f]{40}([0-9a-f]{24})?"))) << "\"" << GitCommit << "\"";
  // Stamped at configure time: a commit of this checkout, not necessarily HEAD.
  EXPECT_EQ(git("cat-file -t " + GitCommit), "commit");
  // On a detached HEAD this command fails, and an empty branch is then a valid stamp, so the check
  // is skipped.
  if (git("symbolic-ref --quiet --short HEAD")) {
    EXPECT_NE(GitBranch, "");
  }
}

}  // namespace
}  // namespace ambry::cfg
