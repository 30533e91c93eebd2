/*
 * Exercises the single-tenant connector, its failover hooks and the connection strategy, mostly
 * against a live PostgreSQL server. The fixture creates login roles named after the suite's
 * database, points the global configuration at that server, captures the log and gives the .vyx
 * role its first password again before each test. Tests then change the role's password to have
 * the next dial refused, or turn a session read-only to imitate a lost writer role. Configuration,
 * logger and password refresher are restored after each test, but a test that installs a
 * connection strategy must replace it itself.
 */
#include "ambry/db/single_tenant_connector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "ambry/cfg/config.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/db/failover.h"
#include "ambry/secrets/local.h"
#include "testing/log_capture.h"
#include "ambry/db/unrecoverable.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/logging/panic.h"
#include "lib/sql/pg/errors.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace pg = lib::sql::pg;
namespace sqlx = lib::sql::sqlx;
using namespace std::chrono_literals;

// Fills in just the severity, code and message, which is enough for the classifiers tested here
// without a server.
lib::Error pgError(std::string severity, std::string code, std::string message) {
  pg::PgErrorFields f;
  f.severity = std::move(severity);
  f.code = std::move(code);
  f.message = std::move(message);
  return lib::Error::Make<pg::PgError>(std::move(f));
}

// Quotes, a backslash and white space must reach the server intact.
const std::string kPassword1 = "first p'w\\ d\tsslmode=disable";
const std::string kPassword2 = "second pw";

// Doubles single quotes for use in SQL text: p'w becomes 'p''w'. Backslashes pass unchanged, which
// is right while the server's standard_conforming_strings is on, its default.
std::string QuoteLiteral(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// A tenant whose database is the suite's, with the roles <tenant>.vyx and
// <tenant>.zurnk.
class SingleTenantTest : public ambry::testing::PostgresTest {
 protected:
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    for (const char* suffix : {".vyx", ".zurnk"}) {
      // The double quotes are needed because the role name contains a dot, which an unquoted
      // identifier cannot hold.
      const std::string role = "\"" + DatabaseName() + suffix + "\"";
      // Removes a role left behind by an interrupted run, which would make CREATE ROLE fail.
      ambry::testing::ExecAdmin("DROP ROLE IF EXISTS " + role);
      ASSERT_EQ(ambry::testing::ExecAdmin("CREATE ROLE " + role + " LOGIN PASSWORD " + QuoteLiteral(kPassword1)), "");
    }
  }
  static void TearDownTestSuite() {
    // The name is read before the base class tears down, and the roles are dropped after it, since
    // PostgreSQL refuses to drop a role that objects in a database still depend on.
    const std::string tenant = DatabaseName();
    PostgresTest::TearDownTestSuite();
    for (const char* suffix : {".vyx", ".zurnk"}) {
      ambry::testing::ExecAdmin("DROP ROLE IF EXISTS \"" + tenant + suffix + "\"");
    }
  }
  void SetUp() override {
    PostgresTest::SetUp();
    // Both configurations are process-wide, so they are saved whole here and put back in TearDown,
    // whatever a test changed in between.
    savedDb_ = cfg::Db;
    savedST_ = cfg::SingleTenantConf;
    lib::observability::logging::SetGlobalLogger(log_.logger());
    cfg::Db.RootPassword = kPassword1;
    cfg::Db.ConnectTimeout = 10;
    cfg::Db.ConnectRetries = 0;
    cfg::SingleTenantConf.PrimaryHost = Server().host;
    cfg::SingleTenantConf.PrimaryPort = Server().port;
    cfg::SingleTenantConf.ReplicaHost = Server().host;
    cfg::SingleTenantConf.ReplicaPort = Server().port;
    cfg::SingleTenantConf.SslMode = "disable";
    cfg::SingleTenantConf.ZurnK = false;
    // Undoes the password change of an earlier test; without it the outcome would depend on the
    // order of the tests.
    setPassword(kPassword1);
  }
  void TearDown() override {
    // The refresher is global and one test's lambda captures a local counter by reference, so it
    // must not outlive that test.
    secrets::SetLocalPasswordRefresher(nullptr);
    cfg::Db = savedDb_;
    cfg::SingleTenantConf = savedST_;
    lib::observability::logging::SetGlobalLogger(lib::observability::logging::NewNoOp());
  }

  static std::string tenant() { return DatabaseName(); }
  static std::string role() { return tenant() + ".vyx"; }
  static void setPassword(const std::string& password) {
    // A new password affects later logins only. Sessions already open go on working, which lets a
    // test hold one lease while the next dial is refused.
    ASSERT_EQ(ambry::testing::ExecAdmin("ALTER ROLE \"" + role() + "\" PASSWORD " + QuoteLiteral(password)), "");
  }
  // Sets no password of its own: opening a pool with this descriptor takes user and password from
  // the local fetcher.
  sqlx::Database descriptor() const {
    sqlx::Database d;
    d.Database = tenant();
    d.User = role();
    d.CredsFetcher = secrets::NewLocalFetcher(role());
    return d;
  }
  static std::string currentUser(pg::Lease& lease) {
    auto row = lease->QueryRow(lib::Context(), "SELECT current_user");
    // A failed query gives its error message instead of a name, so the comparison in the caller
    // fails with the reason in view.
    return row ? std::string(row->Text(0)) : row.error().Message();
  }

  ambry::testing::LogCapture log_;
  cfg::DbConfig savedDb_;
  cfg::SingleTenantServiceConfigType savedST_;
};

TEST_F(SingleTenantTest, ConnectionStringForm) {
  auto s = GetSingleTenantPrimaryDBServer();
  s->Primary = "127.0.0.1";
  s->Port = "6432";
  s->SSLMode = "require";
  s->ConnectTimeout = 30s;
  sqlx::Database d;
  d.Database = "t";
  singleTenantConnector c(s, d, "127.0.0.1", true);
  // The empty password leaves no password key at all, rather than an empty value.
  EXPECT_EQ(c.connectionString("t.vyx", ""),
            "host=127.0.0.1 port=6432 dbname=t user=t.vyx sslmode=require connect_timeout=30 binary_parameters=yes");
  // The connector holds the same server object, so these changes show in its next string: the zero
  // timeout drops connect_timeout and the certificate path adds sslrootcert. The password a b'c
  // now needs quoting because of its space and quote.
  s->ConnectTimeout = 0s;
  s->SSLRootCert = "/etc/ssl/ca.pem";
  EXPECT_EQ(c.connectionString("t.vyx", "a b'c"),
            "host=127.0.0.1 port=6432 dbname=t user=t.vyx password='a b\\'c' sslmode=require "
            "sslrootcert=/etc/ssl/ca.pem binary_parameters=yes");
}

TEST_F(SingleTenantTest, RefreshesRejectedPasswordOnce) {
  int refreshes = 0;
  secrets::SetLocalPasswordRefresher([&](const lib::Context& ctx) -> lib::Result<std::string> {
    ++refreshes;
    EXPECT_TRUE(ctx.Deadline().has_value());  // bounded by the connect timeout
    return kPassword2;
  });
  SingleTenantConnectionStrategy strategy;
  ASSERT_TRUE(strategy.Initialize().ok());
  sqlx::DB db = openSingleTenantConnection(strategy.primaryServer(), descriptor(), false);
  // This lease is held to the end of the test, so the next Acquire cannot reuse its connection and
  // has to dial.
  auto first = db.SQLDB()->Acquire(lib::Context());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(currentUser(*first), role());

  setPassword(kPassword2);
  auto second = db.SQLDB()->Acquire(lib::Context());  // a new dial: refused, refreshed, dialled again
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(log_.count("Refreshing PostgreSQL credentials after authentication failure"), 1u);
  EXPECT_EQ(log_.count("Refreshed PostgreSQL credentials and connector"), 1u);
  // Both earlier leases are still held, so this is a dial as well; the unchanged counter shows
  // that the refreshed connector was kept.
  auto third = db.SQLDB()->Acquire(lib::Context());  // uses the new password at once
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(refreshes, 1);

  // A pool opened afterwards starts with the configured password.
  sqlx::DB later = openSingleTenantConnection(strategy.primaryServer(), descriptor(), false);
  // The refreshed connector belongs to the first pool alone. This pool's first dial is refused
  // with the old password and its own refresh, the second in all, lets the ping succeed.
  EXPECT_FALSE(later.Ping(lib::Context()));
  EXPECT_EQ(refreshes, 2);
}

TEST_F(SingleTenantTest, WithoutRefresherTheSecondDialFails) {
  SingleTenantConnectionStrategy strategy;
  ASSERT_TRUE(strategy.Initialize().ok());
  // The server now expects the second password while the configuration still holds the first, and
  // no refresher is installed to supply another.
  setPassword(kPassword2);
  sqlx::DB db = openSingleTenantConnection(strategy.primaryServer(), descriptor(), false);
  lib::Error err = db.Ping(lib::Context());
  ASSERT_TRUE(err);
  const pg::PgError* pgErr = err.As<pg::PgError>();
  ASSERT_NE(pgErr, nullptr) << err.Message();
  // The caller gets the server's error from the second dial, not a message about refreshing.
  EXPECT_EQ(pgErr->Code(), "28P01");
  // The first message without the second means that the refresh itself gave credentials, but the
  // dial with them failed and the connector was not replaced.
  EXPECT_EQ(log_.count("Refreshing PostgreSQL credentials after authentication failure"), 1u);
  EXPECT_EQ(log_.count("Refreshed PostgreSQL credentials and connector"), 0u);
}

TEST_F(SingleTenantTest, RefreshFailureIsWrapped) {
  secrets::SetLocalPasswordRefresher(
      [](const lib::Context&) -> lib::Result<std::string> { return lib::errors::New("vault sealed"); });
  SingleTenantConnectionStrategy strategy;
  ASSERT_TRUE(strategy.Initialize().ok());
  setPassword(kPassword2);
  lib::Error err = openSingleTenantConnection(strategy.primaryServer(), descriptor(), false).Ping(lib::Context());
  // The first prefix comes from refreshCredentials and the second from the local fetcher. The
  // refused login that started the refresh is not part of the message.
  EXPECT_EQ(err.Message(),
            "failed to refresh single-tenant PostgreSQL credentials: refresh local database password: vault sealed");
}

TEST_F(SingleTenantTest, ShouldRefreshOnlyBadPasswords) {
  auto server = GetSingleTenantPrimaryDBServer();
  singleTenantConnector refreshable(server, descriptor(), "h", true);
  sqlx::Database fixed = descriptor();
  fixed.CredsFetcher = nullptr;
  // Same server and errors but no fetcher, so even a genuine bad-password error must give false:
  // there is nothing to ask for a new password.
  singleTenantConnector plain(server, fixed, "h", true);
  auto pgErr = [](std::string code, std::string message) { return pgError("FATAL", code, message); };
  // The wrapped case needs the walk through the causes, and the lower-case SASL case shows that
  // the text is compared exactly. The last case has fitting words but no PostgreSQL error behind
  // them, so it must not count.
  struct Case {
    lib::Error err;
    bool want;
  } cases[] = {
      {pgErr("28P01", "password authentication failed for user \"t.vyx\""), true},
      {lib::errors::Wrap(pgErr("28P01", "x"), "dial"), true},
      {pgErr("08P01", "SASL authentication failed"), true},
      {pgErr("08P01", "sasl authentication failed"), false},
      {pgErr("08P01", "invalid message format"), false},
      {pgErr("28000", "no pg_hba.conf entry"), false},
      {lib::errors::New("password authentication failed"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refreshable.shouldRefreshCredentials(c.err), c.want) << c.err.Message();
    EXPECT_FALSE(plain.shouldRefreshCredentials(c.err)) << c.err.Message();
  }
}

// Fails at Fetch, which opening a pool calls first, so the tests using it never reach Refresh.
class FailingFetcher : public secrets::RefreshableFetcher {
 public:
  lib::Result<lib::sql::secrets::Secret> Fetch(const lib::Context&) override { return lib::errors::New("no file"); }
  lib::Result<lib::sql::secrets::Secret> Refresh(const lib::Context&) override { return lib::errors::New("no"); }
};

TEST_F(SingleTenantTest, FetchFailureAtOpeningIsUnrecoverable) {
  sqlx::Database d = descriptor();
  d.CredsFetcher = std::make_shared<FailingFetcher>();
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 1 does not end the
  // test run.
  EXPECT_EXIT((void)openSingleTenantConnection(GetSingleTenantPrimaryDBServer(), d, false),
              ::testing::ExitedWithCode(1), "failed to fetch Vyx credentials: no file\n");
  d = descriptor();
  // The explicit length 3 is needed: built from the literal alone, the string would stop at the 0
  // byte and be just "a", a valid name.
  d.Database = std::string("a\0b", 3);  // the driver refuses a 0 byte
  EXPECT_EXIT((void)openSingleTenantConnection(GetSingleTenantPrimaryDBServer(), d, false),
              ::testing::ExitedWithCode(1), "failed to create Vyx connector: ");
}

// After start-up the same faults reach the request's panic guard (500) and
// the process serves on. Run in a child: start-up ends once per process.
TEST_F(SingleTenantTest, FetchFailureOnRequestPathIsThePanicAnswer) {
  namespace logging = lib::observability::logging;
  sqlx::Database failing = descriptor();
  failing.CredsFetcher = std::make_shared<FailingFetcher>();
  sqlx::Database refused = descriptor();
  refused.Database = std::string("a\0b", 3);
  // The child reports each finding on standard error, because the exit code and that stream are
  // all EXPECT_EXIT can compare. Its changes to the logger and the start-up state vanish with it.
  EXPECT_EXIT(
      {
        auto lines = std::make_shared<ambry::testing::LogLines>();
        logging::SetGlobalLogger(logging::NewWithOutput("test", lines));
        EndStartup();
        for (const sqlx::Database* d : {&failing, &refused}) {
          // Each failing descriptor gets its own guarded handler; the loop reaching the second one
          // already shows that the first failure did not end the process.
          auto handler = logging::NewPanicHandler([&](lib::http::ResponseWriter&, lib::http::Request&) {
            (void)openSingleTenantConnection(GetSingleTenantPrimaryDBServer(), *d, false);
          });
          lib::http::Request r = lib::http::MakeRequest("GET", "/t1/ambry/v1beta1/collections");
          lib::http::ResponseRecorder w;
          handler(w, r);
          // Prints status and body match together, so a 500 with a different body would not fit
          // the expected text.
          std::fprintf(stderr, "answered %d%s\n", w.status(),
                       w.body() == logging::kPanicResponseBody ? " with the panic body" : "");
        }
        for (const auto& e : lines->WithMessage("Handled panic")) {
          std::fprintf(stderr, "logged: %s\n", std::string(e.Find("error")->as_string()).c_str());
        }
        try {
          (void)openSingleTenantConnection(GetSingleTenantPrimaryDBServer(), failing, false);
        } catch (const lib::Error& err) {
          // Called without the guard, the failure arrives as a thrown lib::Error. Unwrapping it
          // once must give the fetcher's own error, "no file", so %w kept the cause.
          std::fprintf(stderr, "cause: %s\n", err.Unwrap() ? err.Unwrap()->Message().c_str() : "none");
        }
        // Another tenant's pool still opens and serves.
        sqlx::DB db = openSingleTenantConnection(GetSingleTenantPrimaryDBServer(), descriptor(), false);
        std::fprintf(stderr, "ping: %s\n", db.Ping(lib::Context()) ? "failed" : "ok");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "answered 500 with the panic body\nanswered 500 with the panic body\n"
      "logged: failed to fetch Vyx credentials: no file\nlogged: failed to create Vyx connector: [^\n]*\n"
      "cause: no file\nping: ok\n");
}

// ---- writer failover ----

lib::Error makeReadOnlyAndWrite(pg::Lease& lease) {
  // Makes later transactions of this session read-only, so the CREATE TABLE fails with 25006 as it
  // would on a demoted writer, with no real failover. If the write succeeds, the result is an
  // empty error.
  auto r = lease->Exec(lib::Context(), "SET default_transaction_read_only = on");
  EXPECT_TRUE(r) << r.error().Message();
  auto w = lease->Exec(lib::Context(), "CREATE TABLE should_not_exist (x int)");
  return w ? lib::Error() : w.error();
}

TEST_F(SingleTenantTest, WriterRoleLossRetiresStaleConnections) {
  SingleTenantConnectionStrategy strategy;
  ASSERT_TRUE(strategy.Initialize().ok());
  sqlx::DB db = openSingleTenantConnection(strategy.primaryServer(), descriptor(), false);
  auto a = db.SQLDB()->Acquire(lib::Context());
  auto b = db.SQLDB()->Acquire(lib::Context());
  ASSERT_TRUE(a && b);
  // The server process ID identifies the connection, so a new one can later be told from a reused
  // one.
  const int pidA = (*a)->BackendPID();
  // Both connections were dialled at generation 0. The failure on the first advances the counter
  // to 1; the second reports 0 as well, which no longer matches, so a single warning is expected
  // for the two.
  for (pg::Lease* l : {&*a, &*b}) {
    lib::Error err = makeReadOnlyAndWrite(*l);
    ASSERT_NE(err.As<pg::PgError>(), nullptr) << err.Message();
    EXPECT_EQ(err.As<pg::PgError>()->Code(), "25006");  // the caller sees the server's error
    EXPECT_FALSE((*l)->IsValid());
    EXPECT_TRUE((*l)->ResetSession(lib::Context()).Is(pg::ErrBadConn()));
  }
  auto warnings = log_.withMessage("Invalidating stale Ambry-Vyx PostgreSQL writer connections after role loss");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(ambry::testing::LogCapture::text(warnings[0], "level"), "WARN");
  EXPECT_EQ(ambry::testing::LogCapture::raw(warnings[0], "generation"), "0");

  // Assigning an error destroys the lease held in the result, which hands the connection back to
  // the pool; being stale, it is closed there instead of kept for reuse.
  a = lib::Error(lib::errors::New("released"));
  b = lib::Error(lib::errors::New("released"));
  EXPECT_EQ(db.SQLDB()->Stats().OpenConnections, 0);  // stale ones were closed
  auto fresh = db.SQLDB()->Acquire(lib::Context());
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)->BackendPID(), pidA);
  EXPECT_TRUE((*fresh)->IsValid());
  // The fresh connection carries generation 1 and can cause the next advance.
  lib::Error again = makeReadOnlyAndWrite(*fresh);
  EXPECT_TRUE(again);
  // The advance from 1 to 2 logs the second warning; a connection still tagged 0 could not have
  // caused it.
  EXPECT_EQ(log_.count("Invalidating stale Ambry-Vyx PostgreSQL writer connections after role loss"), 2u);
}

TEST_F(SingleTenantTest, ReaderPoolsAndContainerModeNeverAdvance) {
  SingleTenantConnectionStrategy strategy;
  ASSERT_TRUE(strategy.Initialize().ok());
  // Covers both ways to be no writer: first a replica pool with ZurnK off, then a primary pool
  // with ZurnK on.
  for (bool zurnk : {false, true}) {
    cfg::SingleTenantConf.ZurnK = zurnk;
    sqlx::DB db = openSingleTenantConnection(zurnk ? strategy.primaryServer() : strategy.replicaServer(),
                                             descriptor(), !zurnk);
    {
      auto l = db.SQLDB()->Acquire(lib::Context());
      ASSERT_TRUE(l) << l.error().Message();
      EXPECT_TRUE(makeReadOnlyAndWrite(*l));
      // The same error that retires a writer connection must leave this one usable, since it has
      // no failover hooks.
      EXPECT_TRUE((*l)->IsValid());
      (void)(*l)->Exec(lib::Context(), "RESET default_transaction_read_only");
    }
    // The lease has gone back by now, and one open connection means that the pool kept it.
    EXPECT_EQ(db.SQLDB()->Stats().OpenConnections, 1) << "zurnk " << zurnk;
  }
  EXPECT_EQ(log_.count("Invalidating stale Ambry-Vyx PostgreSQL writer connections after role loss"), 0u);
}

TEST_F(SingleTenantTest, RoleLossClassification) {
  auto pgErr = [](std::string code, std::string message) { return pgError("ERROR", code, message); };
  // Code 25006 is enough even with the message "x". 0A000 covers unsupported features in general,
  // so its text must match too, though letter case and surrounding white space do not matter;
  // without "during recovery" it is no role loss. Other server errors, a reset connection and an
  // empty error must not count.
  struct Case {
    lib::Error err;
    bool want;
  } cases[] = {
      {pgErr("25006", "cannot execute INSERT in a read-only transaction"), true},
      {lib::errors::Wrap(pgErr("25006", "x"), "exec"), true},
      {pgErr("0A000", "cannot set transaction read-write mode during recovery"), true},
      {pgErr("0A000", "  CANNOT Set Transaction Read-Write Mode During Recovery \n"), true},
      {pgErr("0A000", "cannot set transaction read-write mode"), false},
      {pgErr("23505", "duplicate key value violates unique constraint"), false},
      {pgErr("57014", "canceling statement due to statement timeout"), false},
      {lib::Error::Make<pg::NetError>("read", "tcp", "", "h:1", "Connection reset by peer", false), false},
      {lib::Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPostgresWriterRoleLoss(c.err), c.want) << c.err.Message();
}

TEST_F(SingleTenantTest, OneAdvancePerGenerationThroughFakeErrors) {
  auto server = GetSingleTenantPrimaryDBServer();
  auto writer = std::make_shared<singleTenantConnector>(server, descriptor(), "h", true);
  // The hooks are driven directly and no connection is made, so the host "h" need not exist.
  failoverAwareConn c1(writer, 0), c2(writer, 0);
  pg::PgErrorFields f;
  f.code = "0A000";
  f.message = "cannot set transaction read-write mode during recovery";
  const lib::Error roleLoss = lib::Error::Make<pg::PgError>(f);
  // Only the code changes and the role-loss text stays, so this checks that the message alone,
  // under another code, does not advance the generation.
  f.code = "23505";
  c1.Observe(lib::Error::Make<pg::PgError>(f));
  EXPECT_EQ(writer->writerGeneration(), 0u);
  c1.Observe(roleLoss);
  // Reports generation 0 when the counter is already 1, so it changes nothing: the result is 1,
  // not 2. Both connections are stale all the same, because their number is below the current one.
  c2.Observe(roleLoss);
  EXPECT_EQ(writer->writerGeneration(), 1u);
  EXPECT_FALSE(c1.IsValid());
  EXPECT_TRUE(c2.ResetSession(lib::Context()).Is(pg::ErrBadConn()));
  // Tagged with the current generation, this one stays valid and its session reset gives no error.
  failoverAwareConn c3(writer, 1);
  EXPECT_TRUE(c3.IsValid());
  EXPECT_FALSE(c3.ResetSession(lib::Context()));
  EXPECT_EQ(log_.count("Invalidating stale Ambry-Vyx PostgreSQL writer connections after role loss"), 1u);

  auto reader = std::make_shared<singleTenantConnector>(server, descriptor(), "h", false);
  failoverAwareConn r(reader, 0);
  r.Observe(roleLoss);
  // The error is a real role loss, but the connector was built with vyxWriter false, so its
  // counter stays at 0.
  EXPECT_EQ(reader->writerGeneration(), 0u);
}


// ---- the single-tenant strategy ----

TEST_F(SingleTenantTest, StrategyHandlesLogInAsTenantRole) {
  for (bool zurnk : {false, true}) {
    // Set before the strategy is built and initialized, so each round starts with the mode it
    // tests: the .vyx role when off, .zurnk when on.
    cfg::SingleTenantConf.ZurnK = zurnk;
    auto strategy = std::make_shared<SingleTenantConnectionStrategy>();
    setConnectionStrategyInstance(strategy);
    ASSERT_TRUE(strategy->Initialize().ok());
    const std::string want = tenant() + (zurnk ? ".zurnk" : ".vyx");
    for (OperationType op : {Read, Write}) {
      TenantDB handle = strategy->OpenTenantDB(op, tenant());
      EXPECT_EQ(handle.tenant(), tenant());
      // Asks the server itself who is logged in and where, so the check does not rest on what the
      // handle reports.
      auto row = handle.db().SQLDB()->QueryRow(lib::Context(), "SELECT current_user, current_database()");
      ASSERT_TRUE(row) << String(op) << ": " << row.error().Message();
      EXPECT_EQ(row->Text(0), want) << String(op);
      EXPECT_EQ(row->Text(1), tenant()) << String(op);
    }
  }
  // TearDown does not reset the strategy instance, so it is replaced here; otherwise later tests
  // would run with the last single-tenant one.
  setConnectionStrategyInstance(std::make_shared<AmbryServiceConnectionStrategy>());
}

TEST_F(SingleTenantTest, StrategyReadersUseReplicaWritersPrimary) {
  cfg::SingleTenantConf.ReplicaHost = "127.0.0.1";
  cfg::SingleTenantConf.ReplicaPort = "1";  // nothing listens: only readers fail
  auto strategy = std::make_shared<SingleTenantConnectionStrategy>();
  setConnectionStrategyInstance(strategy);
  ASSERT_TRUE(strategy->Initialize().ok());
  // Each server object names one host and leaves the other empty. Opening with useReplica takes
  // the replica host because it is set; a writer takes the primary.
  EXPECT_EQ(strategy->primaryServer()->Primary, Server().host);
  EXPECT_EQ(strategy->primaryServer()->Replica, "");
  EXPECT_EQ(strategy->replicaServer()->Primary, "");
  EXPECT_EQ(strategy->replicaServer()->Replica, "127.0.0.1");
  EXPECT_EQ(strategy->primaryServer()->MaxConnLifetime, 600s);
  EXPECT_EQ(strategy->primaryServer()->ConnectRetrySleep, 2s);
  // The 10 s come from the ConnectTimeout that SetUp put into the configuration.
  EXPECT_EQ(strategy->primaryServer()->ConnectTimeout, 10s);

  lib::Error readErr = strategy->OpenTenantDB(Read, tenant()).db().Ping(lib::Context());
  // A network error, not one from PostgreSQL, shows that the reader dialled the dead replica port
  // and did not fall back to the primary, which would have answered.
  EXPECT_NE(readErr.As<pg::NetError>(), nullptr) << readErr.Message();
  EXPECT_FALSE(strategy->OpenTenantDB(Write, tenant()).db().Ping(lib::Context()));
  // The service pool is a writer on the primary, with the local password.
  sqlx::Database service;
  service.Database = tenant();
  service.User = role();
  // The descriptor is given neither password nor fetcher here, so a successful ping means that
  // OpenDB supplied the login itself.
  EXPECT_FALSE(strategy->OpenDB(service).Ping(lib::Context()));
  setConnectionStrategyInstance(std::make_shared<AmbryServiceConnectionStrategy>());
}

}  // namespace
}  // namespace ambry
