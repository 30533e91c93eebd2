// dbError: the SQLSTATE table in order, with real server errors where
// PostgreSQL can produce them, and the network, no-row and context cases.
#include "ambry/db/db_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "testing/log_capture.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/errors.h"
#include "lib/sql/pg/pool.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace pg = lib::sql::pg;
using testing::LogCapture;

// Only severity, code and message are filled in, since the mapping reads just the code and the
// text. The default "boom" is what the tables below expect after the prefix, as in "Invalid query:
// boom".
lib::Error pgError(std::string code, std::string message = "boom") {
  pg::PgErrorFields f;
  f.severity = "ERROR";
  f.code = std::move(code);
  f.message = std::move(message);
  return lib::Error::Make<pg::PgError>(std::move(f));
}

// Holds string copies of a service error's code and text, so a test can compare errors that are
// built per call and have no predefined value.
struct Mapped {
  std::string code;
  std::string message;
};

// An error that is not a service error yields a marker in place of the code. The comparison in the
// test then fails with readable text, and no null pointer is followed.
Mapped mapped(const lib::Error& err) {
  const auto* a = errors::AsAmbryError(err);
  if (a == nullptr) return {"<not an AmbryError>", err.Message()};
  return {a->Code().String(), a->Message()};
}

// Runs each code alone through dbError and checks three things: which service error comes back,
// its client-visible text, and exactly which log lines were written. A new row in kSqlStates needs
// a row here too, or nothing pins its mapping.
TEST(DbErrorTest, SqlStateTable) {
  struct Case {
    const char* code;
    const lib::Error* same;  // the predefined value expected by identity, or null
    const char* resultCode;
    const char* message;
    const char* warning;  // nullptr: no warning
    // True when the code reaches the last step of mapPgError and is logged as "Unhandled postgres
    // error".
    bool errorLine;
  };
  // Besides the table's own codes there are codes that miss it. 22P02 has no row and is caught by
  // the class-22 step, while 57014 and XX000 fall through to the error line. 22012 also begins
  // with 22, but its exact row is tried first, so it gives ErrServer and not InvalidQuery.
  const Case cases[] = {
      {"23505", &errors::ErrKeyConflict, "KeyConflict", "key already exists", nullptr, false},
      {"42P01", &errors::ErrNoSuchCollection, "NoSuchCollection", "collection not found", nullptr, false},
      {"42P04", &errors::ErrResourceConflict, "ResourceAlreadyExists", "resource already exists", nullptr, false},
      {"42P06", &errors::ErrResourceConflict, "ResourceAlreadyExists", "resource already exists", nullptr, false},
      {"42P07", &errors::ErrResourceConflict, "ResourceAlreadyExists", "resource already exists", nullptr, false},
      {"42710", &errors::ErrResourceConflict, "ResourceAlreadyExists", "resource already exists", nullptr, false},
      {"42704", &errors::ErrDbObjectNotFound, "NotFound", "specified database object not found", nullptr, false},
      {"3D000", &errors::ErrDbObjectNotFound, "NotFound", "specified database object not found", nullptr, false},
      {"40P01", &errors::ErrServer, "ServerError", "internal server error", "PostgreSQL deadlock detected", false},
      {"54000", &errors::ErrExceededProgramLimit, "ExceededProgramLimit", "postgresql limit exceeded",
       "PostgreSQL limit exceeded", false},
      {"55000", &errors::ErrServer, "ServerError", "internal server error", "Object not in prerequisite state", false},
      {"55P03", &errors::ErrServerUnavailable, "ServerUnavailable", "server unvailable", "PostgreSQL lock not available",
       false},
      {"42601", nullptr, "InvalidQuery", "Invalid query: boom", "PostgreSQL syntax error", false},
      {"42703", nullptr, "InvalidQuery", "Invalid query: boom", "PostgreSQL undefined column", false},
      {"22012", &errors::ErrServer, "ServerError", "internal server error", "PostgreSQL division by zero", false},
      {"2201B", nullptr, "InvalidQuery", "Invalid regex pattern: boom", "Invalid regular expression in query", false},
      {"2200H", &errors::ErrServer, "ServerError", "internal server error",
       "PostgreSQL sequence generator limit exceeded", false},
      {"28P01", &errors::ErrServer, "ServerError", "internal server error",
       "Unexpected invalid password for database command", true},
      {"22P02", nullptr, "InvalidQuery", "Invalid query: boom", "PostgreSQL data exception", false},
      {"57014", &errors::ErrServer, "ServerError", "internal server error", nullptr, true},
      {"XX000", &errors::ErrServer, "ServerError", "internal server error", nullptr, true},
      // Codes match case-sensitively: this one is only a class-22 code.
      {"2201b", nullptr, "InvalidQuery", "Invalid query: boom", "PostgreSQL data exception", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A fresh capture for each code keeps the entry count below limited to that one call.
    LogCapture logs;
    lib::Error in = pgError(c.code);
    lib::Error out = dbError(logs.context(), in);
    // The InvalidQuery results carry the server's message and are made anew on each call, so there
    // is no shared value to compare with; for them only code and text are checked.
    if (c.same != nullptr) {
      EXPECT_TRUE(out.Is(*c.same));
    }
    Mapped m = mapped(out);
    EXPECT_EQ(m.code, c.resultCode);
    EXPECT_EQ(m.message, c.message);
    auto entries = logs.entries();
    // 23505 expects 0 lines and 40P01 expects 1. 28P01 expects 2: its row logs a warning, its
    // outcome is kUnhandled, and the code then goes on to the error line.
    size_t expected = (c.warning ? 1 : 0) + (c.errorLine ? 1 : 0);
    // Must stop the test on a mismatch, because the checks below index into entries.
    ASSERT_EQ(entries.size(), expected);
    if (c.warning) {
      EXPECT_EQ(LogCapture::text(entries[0], "level"), "WARN");
      EXPECT_EQ(LogCapture::text(entries[0], "message"), c.warning);
      // The log gets the full error text, whereas the client only sees the server's message.
      EXPECT_EQ(LogCapture::text(entries[0], "error"), in.Message());
    }
    if (c.errorLine) {
      // The warning is written before the fallback line, so when both exist the error line is the
      // last entry.
      const auto& e = entries.back();
      EXPECT_EQ(LogCapture::text(e, "level"), "ERROR");
      EXPECT_EQ(LogCapture::text(e, "message"), "Unhandled postgres error");
      EXPECT_EQ(LogCapture::text(e, "type"), "*pg.PgError");
    }
  }
}

// With no server message, serverMessage falls back to the error's full text, so the client never
// gets a bare "Invalid query: " with nothing after it.
TEST(DbErrorTest, EmptyServerMessageUsesFullText) {
  lib::Error in = pgError("42601", "");
  EXPECT_EQ(mapped(dbError(lib::Context(), in)).message, "Invalid query: " + in.Message());
}

// One capture serves the whole test, so entries add up and the order of the checks matters: the
// quiet kinds come first and are followed by the check for zero entries.
TEST(DbErrorTest, OtherKinds) {
  LogCapture logs;
  EXPECT_TRUE(dbError(logs.context(), lib::Error()).ok());
  EXPECT_TRUE(dbError(logs.context(), errors::ErrKeyConflict).Is(errors::ErrKeyConflict));
  EXPECT_TRUE(dbError(logs.context(), pg::ErrNoRows()).Is(errors::ErrNotFound));

  lib::Error dial = lib::Error::Make<pg::NetError>("dial", "tcp", "", "127.0.0.1:1", "Connection refused", false);
  EXPECT_TRUE(dbError(logs.context(), dial).Is(errors::ErrServerUnavailable));
  // No error, a service error, no rows and a failed dial are all expected outcomes and leave no
  // log line.
  EXPECT_EQ(logs.entries().size(), 0u);

  // An operation other than "dial" means the failure came after connecting; it is logged and
  // becomes ErrServer instead of ErrServerUnavailable.
  lib::Error read = lib::Error::Make<pg::NetError>("read", "tcp", "", "127.0.0.1:1", "reset", false);
  EXPECT_TRUE(dbError(logs.context(), read).Is(errors::ErrServer));
  ASSERT_EQ(logs.count("Unhandled network error"), 1u);
  EXPECT_EQ(LogCapture::text(logs.withMessage("Unhandled network error")[0], "type"), "*pg.NetError");

  // The bare cancellation error on a live context is unrecognised; the bare
  // deadline error is a deadline.
  EXPECT_TRUE(dbError(logs.context(), lib::Canceled()).Is(errors::ErrServer));
  // dbError reads cancellation from ctx.Err() alone, but looks for the deadline in the error's
  // chain as well. That is why these two bare errors take different branches.
  EXPECT_EQ(logs.count("Unrecognized error"), 1u);
  EXPECT_TRUE(dbError(logs.context(), lib::DeadlineExceeded()).Is(errors::ErrServer));
  EXPECT_EQ(logs.count("Context deadline exceeded"), 1u);
}

// Context put in front of a failure (Wrap, or a "%w" message) does not hide
// it: the first recognised failure along the chain decides.
TEST(DbErrorTest, WrappedFailuresMapAsTheirFirstRecognisedCause) {
  const lib::Error dial = lib::Error::Make<pg::NetError>("dial", "tcp", "", "127.0.0.1:1", "refused", false);
  const lib::Error read = lib::Error::Make<pg::NetError>("read", "tcp", "", "127.0.0.1:1", "reset", false);
  // Two layers are added so that the walk has to unwrap more than once before it meets the real
  // failure.
  auto wrap = [](lib::Error e) { return lib::errors::Wrap(lib::errors::Wrap(std::move(e), "inner"), "outer"); };
  struct Case {
    const char* name;
    lib::Error in;
    const lib::Error* same;  // expected by identity
    const char* logged;      // the one line written, or nullptr
    // For "nothing known" this is the outermost wrapper's type, since the last fallback names the
    // error it was given. The server and network rows name the failure found inside the chain.
    const char* type;        // its "type" field
  } cases[] = {
      {"server error", wrap(pgError("23505")), &errors::ErrKeyConflict, nullptr, nullptr},
      {"formatted", lib::errors::Errorf("select: %w", pgError("42P01")), &errors::ErrNoSuchCollection, nullptr,
       nullptr},
      {"unhandled code", wrap(pgError("XX000")), &errors::ErrServer, "Unhandled postgres error", "*pg.PgError"},
      {"service error", wrap(errors::ErrKeyConflict), &errors::ErrKeyConflict, nullptr, nullptr},
      {"dial", wrap(dial), &errors::ErrServerUnavailable, nullptr, nullptr},
      {"read", wrap(read), &errors::ErrServer, "Unhandled network error", "*pg.NetError"},
      {"no rows", wrap(pg::ErrNoRows()), &errors::ErrNotFound, nullptr, nullptr},
      {"deadline", wrap(lib::DeadlineExceeded()), &errors::ErrServer, "Context deadline exceeded", nullptr},
      {"nothing known", wrap(lib::errors::New("x")), &errors::ErrServer, "Unrecognized error",
       "*lib::errors::WrappedFailure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    lib::Error out = dbError(logs.context(), c.in);
    EXPECT_TRUE(out.Is(*c.same)) << out.Message();
    // Is can match through a wrapper, so it would also accept the input handed back unchanged.
    // Comparing the failure pointers proves that the layers in front were dropped.
    EXPECT_EQ(out.failure(), c.same->failure()) << "the service error itself, not a wrapper";
    auto entries = logs.entries();
    if (c.logged == nullptr) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(LogCapture::text(entries[0], "message"), c.logged);
    EXPECT_EQ(LogCapture::text(entries[0], "error"), c.in.Message()) << "the whole error is logged";
    if (c.type != nullptr) {
      EXPECT_EQ(LogCapture::text(entries[0], "type"), c.type);
    }
  }
  // A wrapped failure on a cancelled request still decides by its code.
  auto [canceled, cancel] = lib::WithCancel(lib::Context());
  // Cancelling first makes ctx.Err() non-empty, so the next check shows that the chain is examined
  // before the context.
  cancel();
  EXPECT_TRUE(dbError(canceled, wrap(pgError("23505"))).Is(errors::ErrKeyConflict));
}

// Uses errors of no recognised kind, so that the state of the context is what decides: cancelled
// gives ErrClientClosed, expired gives ErrServer.
TEST(DbErrorTest, EndedContexts) {
  LogCapture logs;
  auto [canceled, cancel] = lib::WithCancel(logs.context());
  cancel();
  EXPECT_TRUE(dbError(canceled, lib::errors::New("anything")).Is(errors::ErrClientClosed));
  EXPECT_EQ(logs.count("Context canceled"), 1u);
  // A server error still decides by its code on a cancelled request.
  EXPECT_TRUE(dbError(canceled, pgError("57014")).Is(errors::ErrServer));

  auto [expired, stop] = lib::WithTimeout(logs.context(), std::chrono::nanoseconds(1));
  // Lets the one-nanosecond deadline pass before dbError looks at the context; on a context that
  // is still live the same error would be logged as unrecognised.
  expired.WaitFor(std::chrono::seconds(1));
  EXPECT_TRUE(dbError(expired, lib::errors::New("anything")).Is(errors::ErrServer));
  EXPECT_EQ(logs.count("Context deadline exceeded"), 1u);
  stop();
}

// Real server failures.
class DbErrorOnPostgresTest : public ambry::testing::PostgresTest {
 protected:
  // The base setup runs before ConnInfo is used. The table may already exist from an earlier test,
  // so it is created only if absent and then emptied.
  void SetUp() override {
    PostgresTest::SetUp();
    pool_ = open(ConnInfo());
    exec("CREATE TABLE IF NOT EXISTS t (k text PRIMARY KEY)");
    exec("DELETE FROM t");
  }
  void TearDown() override { (void)pool_->Close(); }

  // No connection failure is reported here. The tests for a missing database and a refused port
  // depend on it appearing at the first Ping.
  static std::shared_ptr<pg::Pool> open(const std::string& conninfo) {
    auto settings = pg::ParseConnString(conninfo);
    EXPECT_TRUE(settings.ok());
    return pg::Pool::Open(std::make_shared<pg::SettingsConnector>(*settings));
  }
  // For statements that must succeed. A failed ASSERT leaves only this helper, so the test itself
  // goes on with the failure recorded.
  void exec(const std::string& sql) {
    auto r = pool_->Exec(lib::Context(), sql);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // For statements that must fail; returns the driver's error unmapped. If the statement succeeds,
  // the test is marked failed and an empty error is returned.
  lib::Error fail(const std::string& sql, const lib::Context& ctx = lib::Context()) {
    auto r = pool_->Exec(ctx, sql);
    EXPECT_FALSE(r.ok()) << sql;
    return r.ok() ? lib::Error() : r.error();
  }

  std::shared_ptr<pg::Pool> pool_;
};

TEST_F(DbErrorOnPostgresTest, ServerErrors) {
  // Puts the key in place that the duplicate inserts below collide with.
  exec("INSERT INTO t VALUES ('a')");
  LogCapture logs;
  const lib::Context ctx = logs.context();
  EXPECT_TRUE(dbError(ctx, fail("INSERT INTO t VALUES ('a')")).Is(errors::ErrKeyConflict));
  EXPECT_TRUE(dbError(ctx, fail("SELECT * FROM missing_table")).Is(errors::ErrNoSuchCollection));
  EXPECT_TRUE(dbError(ctx, fail("CREATE TABLE t (k text)")).Is(errors::ErrResourceConflict));
  EXPECT_TRUE(dbError(ctx, lib::errors::Wrap(fail("INSERT INTO t VALUES ('a')"), "insert")).Is(errors::ErrKeyConflict));
  // The rows for these codes have no warning text, so the four mappings above must leave the log
  // empty.
  EXPECT_EQ(logs.entries().size(), 0u);

  // The JSON text "x" cannot be cast to int. PostgreSQL reports 22P02, which has no row of its
  // own, so this exercises the class-22 step with a real message.
  lib::Error castErr = fail("SELECT ('{\"a\":\"x\"}'::jsonb->>'a')::int");
  ASSERT_NE(castErr.As<pg::PgError>(), nullptr);
  EXPECT_EQ(castErr.As<pg::PgError>()->Code(), "22P02");
  Mapped invalid = mapped(dbError(ctx, castErr));
  EXPECT_EQ(invalid.code, "InvalidQuery");
  EXPECT_EQ(invalid.message, "Invalid query: " + castErr.As<pg::PgError>()->ServerMessage());

  // The unclosed parenthesis gives 2201B. Its exact row wins over the class-22 step, which is what
  // makes the text say "Invalid regex pattern" and not "Invalid query".
  lib::Error regex = fail("SELECT 'a' ~ '('");
  ASSERT_NE(regex.As<pg::PgError>(), nullptr);
  EXPECT_EQ(regex.As<pg::PgError>()->Code(), "2201B");
  Mapped m = mapped(dbError(ctx, regex));
  EXPECT_EQ(m.code, "InvalidQuery");
  EXPECT_EQ(m.message, "Invalid regex pattern: " + regex.As<pg::PgError>()->ServerMessage());
}

TEST_F(DbErrorOnPostgresTest, MissingDatabase) {
  // Relies on the appended dbname being the one used for the connection.
  auto other = open(ConnInfo() + " dbname=no_such_database_here");
  lib::Error err = other->Ping(lib::Context());
  ASSERT_TRUE(err);
  // Stops here if the failure is of another kind, since the next line follows the pointer.
  ASSERT_NE(err.As<pg::PgError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<pg::PgError>()->Code(), "3D000");
  EXPECT_TRUE(dbError(lib::Context(), err).Is(errors::ErrDbObjectNotFound));
  (void)other->Close();
}

TEST_F(DbErrorOnPostgresTest, RefusedConnection) {
  // Nothing listens on port 1 of the loopback address.
  auto refused = open("host=127.0.0.1 port=1 dbname=x user=x connect_timeout=2");
  // The failure has to arrive as a network error whose operation is "dial"; with another operation
  // it would map to ErrServer.
  lib::Error err = refused->Ping(lib::Context());
  ASSERT_TRUE(err);
  EXPECT_TRUE(dbError(lib::Context(), err).Is(errors::ErrServerUnavailable)) << err.Message();
  (void)refused->Close();
}

TEST_F(DbErrorOnPostgresTest, CancelledAndTimedOutCalls) {
  // The flag is process-wide, so its value is kept and put back at the end. While it is off, the
  // diagnostics call inside dbError returns at once and starts no background snapshot.
  const bool diagnostics = cfg::Feature.DBPoolDiagnosticsEnabled;
  cfg::Feature.DBPoolDiagnosticsEnabled = false;
  LogCapture logs;
  auto [ctx, cancel] = lib::WithCancel(logs.context());
  // The query blocks this thread, so the cancel must come from another one. It fires after 100 ms,
  // long before the 5-second sleep would end by itself.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  lib::Error err = fail("SELECT pg_sleep(5)", ctx);
  canceller.join();
  // Holds only if the chain contains no PostgreSQL failure: a 57014 from the server would be met
  // first and give ErrServer.
  EXPECT_TRUE(dbError(ctx, err).Is(errors::ErrClientClosed)) << err.Message();
  EXPECT_EQ(logs.count("Context canceled"), 1u);

  auto [timed, stop] = lib::WithTimeout(logs.context(), std::chrono::milliseconds(100));
  lib::Error late = fail("SELECT pg_sleep(5)", timed);
  EXPECT_TRUE(dbError(timed, late).Is(errors::ErrServer)) << late.Message();
  // ErrServer is also the answer for an unhandled code, so this count is what shows that the
  // deadline branch was taken.
  EXPECT_EQ(logs.count("Context deadline exceeded"), 1u);
  stop();
  cfg::Feature.DBPoolDiagnosticsEnabled = diagnostics;
}

}  // namespace
}  // namespace ambry
