/*
 * Tests dialling, statements, row streaming, cancellation, session reset and prepared statements
 * against a live PostgreSQL server. ConnTest supplies settings and a dial helper;
 * StandardConformingStringsTest and PreparedTest build on it. Several tests use two connections:
 * the one under test and a second that watches the first one's backend or ends it. Many failure
 * tests check the error's type and SQLSTATE and then either use the connection again or expect it
 * to be invalid, because which of the two follows is part of what callers rely on.
 */
#include "lib/sql/pg/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/sql/pg/detail/session.h"
#include "lib/sql/pg/errors.h"
#include "lib/sql/pg/quote.h"
#include "lib/sql/pg/tx.h"
#include "lib/sql/pg/pg_settings_test.h"
#include "testing/postgres.h"

namespace lib::sql::pg {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class ConnTest : public ambry::testing::PostgresTest {
 protected:
  static Settings Local() { return SuiteSettings(); }
  // EXPECT records a failed dial but does not stop the test, so an empty Conn is returned;
  // statements on it fail with ErrBadConn.
  static Conn MustDial(Settings settings = Local()) {
    Result<Conn> c = Dial(Context::Background(), settings);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : Conn();
  }
  // pg_stat_activity has one row per backend, so the count is 0 or 1. A failed query gives -1,
  // which cannot pass for "nothing running".
  static int ActiveQueries(Conn& observer, int pid) {
    Result<Row> r = observer.QueryRow(Context::Background(),
                                      "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active'",
                                      {std::to_string(pid)});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::stoi(std::string(r->Text(0))) : -1;
  }
};

TEST_F(ConnTest, QueryReadsColumnsByIndexAndName) {
  Conn c = MustDial();
  Result<Rows> rows = c.Query(Context::Background(),
                              "SELECT g AS n, CASE WHEN g = 2 THEN NULL ELSE 'v' || g END AS label "
                              "FROM generate_series(1, 3) g ORDER BY g");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->ColumnCount(), 2);
  EXPECT_EQ(rows->ColumnName(1), "label");
  EXPECT_EQ(rows->ColumnIndex("label"), 1);
  // Names are matched with their case, and an unknown name gives -1 rather than an error.
  EXPECT_EQ(rows->ColumnIndex("LABEL"), -1);
  std::vector<std::string> seen;
  while (rows->Next()) {
    seen.push_back(std::string(rows->Text(0)) + "=" + (rows->IsNull(1) ? "NULL" : std::string(rows->Text(1))));
  }
  EXPECT_FALSE(rows->Err());
  EXPECT_EQ(seen, (std::vector<std::string>{"1=v1", "2=NULL", "3=v3"}));
}

TEST_F(ConnTest, ExecCountsRowsAndQueryRowReportsNoRows) {
  Conn c = MustDial();
  const Context ctx;
  ASSERT_TRUE(c.Exec(ctx, "CREATE TABLE counts (k text PRIMARY KEY, v text)"));
  // The count comes from the server's command tag. The update further down matches no row, which
  // is a count of 0 and not a failure.
  Result<int64_t> n = c.Exec(ctx, "INSERT INTO counts SELECT 'k' || g, NULL FROM generate_series(1, 3) g");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  Result<int64_t> none = c.Exec(ctx, "UPDATE counts SET v = $1 WHERE k = $2", {"x", "missing"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // No row and a NULL value must stay apart: the missing key gives ErrNoRows, while k1, inserted
  // with a null v, gives a row whose column is null.
  Result<Row> row = c.QueryRow(ctx, "SELECT v FROM counts WHERE k = $1", {"missing"});
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(ErrNoRows()));
  EXPECT_EQ(row.error().Message(), "sql: no rows in result set");
  Result<Row> null_row = c.QueryRow(ctx, "SELECT v FROM counts WHERE k = $1", {"k1"});
  ASSERT_TRUE(null_row);
  EXPECT_TRUE(null_row->IsNull(0));
  EXPECT_TRUE(c.Ping(ctx).ok());
}

TEST_F(ConnTest, UniqueViolationIsPgErrorWithConditionName) {
  Conn c = MustDial();
  const Context ctx;
  ASSERT_TRUE(c.Exec(ctx, "CREATE TABLE uniq (k text CONSTRAINT uniq_pkey PRIMARY KEY)"));
  ASSERT_TRUE(c.Exec(ctx, "INSERT INTO uniq VALUES ($1)", {"a"}));
  Result<int64_t> dup = c.Exec(ctx, "INSERT INTO uniq VALUES ($1)", {"a"});
  ASSERT_FALSE(dup);
  // As yields a null pointer when the error is of another type, so the assertion has to come
  // before the fields are read.
  const PgError* pg = dup.error().As<PgError>();
  ASSERT_NE(pg, nullptr) << dup.error().Message();
  EXPECT_EQ(pg->Code(), "23505");
  EXPECT_EQ(pg->CodeName(), "unique_violation");
  EXPECT_EQ(pg->ClassName(), "integrity_constraint_violation");
  EXPECT_EQ(pg->Severity(), "ERROR");
  EXPECT_EQ(pg->Constraint(), "uniq_pkey");
  EXPECT_EQ(pg->Table(), "uniq");
  EXPECT_EQ(pg->Detail(), "Key (k)=(a) already exists.");
  EXPECT_EQ(dup.error().Message(), "ERROR: duplicate key value violates unique constraint \"uniq_pkey\" (SQLSTATE 23505)");
  EXPECT_TRUE(c.IsValid());
  EXPECT_TRUE(c.Exec(ctx, "SELECT 1")) << "a server error leaves the connection usable";
}

TEST_F(ConnTest, RefusedPortIsDialError) {
  Settings s = Local();
  // The suite's settings already hold a port. The last entry for a key wins, as the address
  // checked below shows.
  s.push_back({"port", "1"});
  Result<Conn> c = Dial(Context::Background(), s);
  ASSERT_FALSE(c);
  const NetError* net = c.error().As<NetError>();
  ASSERT_NE(net, nullptr) << c.error().Message();
  EXPECT_EQ(net->Op(), "dial");
  EXPECT_EQ(net->Net(), "tcp");
  EXPECT_EQ(net->Addr(), Server().host + ":1");
  // rfind from position 0 can match at the start alone, so this checks a prefix and leaves the
  // system's own reason text open.
  EXPECT_EQ(c.error().Message().rfind("dial tcp " + Server().host + ":1: ", 0), 0u) << c.error().Message();
}

TEST_F(ConnTest, RefusedSettingsAreNoNetworkError) {
  struct Case {
    std::string key, value;
  } cases[] = {
      {"sslmode", "bogus"},
      {"port", "abc"},
      {"password", ""},  // none: the server asks for one and libpq has none
  };
  // The key under test is first taken out of the suite's settings and then added with its bad
  // value. An empty value is not added, so that setting is absent.
  for (const Case& tc : cases) {
    Settings s;
    for (const Setting& l : Local()) {
      if (l.key != tc.key) s.push_back(l);
    }
    // A password found in the user's own password file would let the missing-password case
    // connect.
    s.push_back({"passfile", "/dev/null"});
    if (!tc.value.empty()) s.push_back({tc.key, tc.value});
    Result<Conn> c = Dial(Context::Background(), s);
    ASSERT_FALSE(c) << tc.key;
    // Both typed lookups must come back null: libpq itself refused the settings, so this is
    // neither a network failure nor an answer from the server.
    EXPECT_EQ(c.error().As<NetError>(), nullptr) << c.error().Message();
    EXPECT_EQ(c.error().As<PgError>(), nullptr) << c.error().Message();
    EXPECT_EQ(c.error().Message().rfind("pg: ", 0), 0u) << c.error().Message();
  }
}

// A listener that accepts TCP connections (in the kernel) and never answers.
class SilentServer {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. Connections complete in the listen queue without an accept call.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Tries two limits on the same silent listener. The context's 200 ms must give the context's own
// error, and connect_timeout must give a dial NetError that counts as a timeout.
TEST_F(ConnTest, DialHonoursContextAndConnectTimeout) {
  SilentServer silent;
  Settings s = Local();
  s.push_back({"host", "127.0.0.1"});
  s.push_back({"port", silent.port()});
  s.push_back({"sslmode", "disable"});

  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  Result<Conn> c = Dial(ctx, s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(DeadlineExceeded())) << c.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  cancel();

  s.push_back({"connect_timeout", "1"});  // libpq's minimum: 2 s
  start = std::chrono::steady_clock::now();
  c = Dial(Context::Background(), s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  const NetError* net = c.error().As<NetError>();
  ASSERT_NE(net, nullptr) << c.error().Message();
  EXPECT_EQ(net->Op(), "dial");
  EXPECT_TRUE(net->Timeout());
  // The lower bound shows that the setting of 1 was raised to 2 seconds; the upper one shows that
  // the wait was not started over.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
}

// The second and third values would set another dbname if they were pasted into a connection
// string. Passed as separate values they remain one wrong password (28P01) and one unknown
// database name (3D000).
TEST_F(ConnTest, WrongPasswordIsPgErrorAndValuesCannotInjectKeys) {
  struct Case {
    std::string key, value, code;
  } cases[] = {
      {"password", "wrong", "28P01"},
      {"password", "x' dbname='postgres", "28P01"},
      {"dbname", "nosuch dbname=postgres", "3D000"},
  };
  for (const Case& tc : cases) {
    Settings s = Local();
    s.push_back({tc.key, tc.value});
    Result<Conn> c = Dial(Context::Background(), s);
    ASSERT_FALSE(c) << tc.value;
    const PgError* pg = c.error().As<PgError>();
    ASSERT_NE(pg, nullptr) << c.error().Message();
    EXPECT_EQ(pg->Code(), tc.code) << c.error().Message();
    EXPECT_EQ(pg->Severity(), "FATAL");
  }
}

TEST_F(ConnTest, ExtraKeysAreSessionParameters) {
  Settings s = Local();
  // This is no libpq keyword, so it has to reach the server as a session parameter. The server
  // takes a bare 1234 as milliseconds and shows it as 1234ms.
  s.push_back({"statement_timeout", "1234"});
  s.push_back({"application_name", "pg test"});
  // The server would refuse a session parameter it does not know, so the successful dial shows
  // that this key was not passed on.
  s.push_back({"binary_parameters", "yes"});
  Conn c = MustDial(s);
  Result<Row> r = c.QueryRow(Context::Background(),
                             "SELECT current_setting('statement_timeout'), current_setting('application_name')");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Text(0), "1234ms");
  EXPECT_EQ(r->Text(1), "pg test");
}

TEST_F(ConnTest, CancelStopsRunningQuery) {
  Conn c = MustDial();
  // A second session is needed to see from outside whether the statement really ended on the
  // server, and not just the call on the client.
  Conn observer = MustDial();
  const int pid = c.BackendPID();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Result<int64_t> r = c.Exec(ctx, "SELECT pg_sleep(5)");
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined ahead of the first ASSERT, because returning with a joinable thread would end the
  // process through std::terminate.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled())) << r.error().Message();
  // The statement sleeps for 5 s and the cancel comes after 200 ms, so less than 1 s shows that
  // the call did not wait for the sleep to finish.
  EXPECT_LT(took, 1s);
  EXPECT_EQ(ActiveQueries(observer, pid), 0) << "the statement still runs on the server";
  ASSERT_TRUE(c.IsValid());
  Result<Row> again = c.QueryRow(Context::Background(), "SELECT 7");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Text(0), "7");
}

TEST_F(ConnTest, DeadlineStopsRunningQuery) {
  Conn c = MustDial();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  const auto start = std::chrono::steady_clock::now();
  Result<Rows> r = c.Query(ctx, "SELECT pg_sleep(5)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The expired context belongs to the earlier call and not to the session, so a statement under a
  // fresh context must run.
  EXPECT_TRUE(c.Exec(Context::Background(), "SELECT 1"));
  cancel();
}

TEST_F(ConnTest, ZeroByteIsRefusedBeforeSending) {
  Conn c = MustDial();
  const Context ctx;
  ASSERT_TRUE(c.Exec(ctx, "CREATE TABLE nul (v text)"));
  // The s suffix builds strings with an explicit length, which keeps the 0 byte and what follows
  // it. A plain literal would be cut at that byte before it reached the code under test.
  struct Case {
    std::string sql;
    Params params;
    std::string names;  // the refused value, in the message
  } cases[] = {
      {"INSERT INTO nul VALUES ($1)", {"ab\0cd"s}, "parameter $1 "},
      {"INSERT INTO nul VALUES ($1)", {TextArray({"x\0"s})}, "parameter $1 "},
      {"INSERT INTO nul SELECT $1 || $2", {"a"s, "b\0"s}, "parameter $2 "},
      {"INSERT INTO " + QuoteIdentifier("nul\0x"s) + " VALUES ('a')", {}, "statement text "},
  };
  for (const Case& tc : cases) {
    Result<int64_t> r = c.Exec(ctx, tc.sql, tc.params);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("0 byte"), std::string::npos) << r.error().Message();
    // The space that ends each expected name matters: "parameter $1 " does not match a message
    // about $10.
    EXPECT_NE(r.error().Message().find(tc.names), std::string::npos) << r.error().Message();
  }
  Result<Row> n = c.QueryRow(ctx, "SELECT count(*) FROM nul");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Text(0), "0") << "nothing was written, truncated or not";
}

TEST_F(ConnTest, TextArrayRoundTrip) {
  Conn c = MustDial();
  // These elements are the hard ones for an array literal: an empty string, a real null beside the
  // word NULL, quotes, backslashes, commas, braces, outer spaces, non-ASCII letters and control
  // characters.
  const Params elements = {"plain", "", std::nullopt, "NULL", R"(quote " inside)", R"(back\slash)", "a,b",
                           "{braces}", " spaced ", "ünïcode", "tab\tnew\nline"};
  // WITH ORDINALITY numbers the elements so that the rows can be put back in array order. The
  // second column gives the server's own view of which are null.
  Result<Rows> rows = c.Query(Context::Background(), "SELECT e, e IS NULL FROM unnest($1::text[]) WITH ORDINALITY AS t(e, i) ORDER BY i",
                              {TextArray(elements)});
  ASSERT_TRUE(rows) << rows.error().Message();
  Params back;
  while (rows->Next()) {
    back.push_back(rows->IsNull(0) ? Param() : Param(std::string(rows->Text(0))));
    EXPECT_EQ(rows->Text(1), rows->IsNull(0) ? "t" : "f");
  }
  EXPECT_EQ(back, elements);
  // An empty list must arrive as an array with no elements. A NULL array would have a null
  // cardinality, and one empty string a cardinality of 1.
  Result<Row> empty = c.QueryRow(Context::Background(), "SELECT cardinality($1::text[])", {TextArray({})});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text(0), "0");
}

TEST_F(ConnTest, SingleRowModeEarlyStopLeavesConnectionUsable) {
  Conn c = MustDial();
  {
    // 200000 rows of 100 characters come to about 20 MB, so the server is still sending when the
    // loop stops after three rows.
    Result<Rows> rows = c.Query(Context::Background(), "SELECT g, repeat('x', 100) FROM generate_series(1, 200000) g",
                                {}, QueryOptions{.single_row = true});
    ASSERT_TRUE(rows) << rows.error().Message();
    int n = 0;
    while (n < 3 && rows->Next()) ++n;
    EXPECT_EQ(n, 3);
    // The loop tests n < 3 before it calls Next, so no fourth row was asked for and the third is
    // still current.
    EXPECT_EQ(rows->Text(0), "3");
    Result<int64_t> busy = c.Exec(Context::Background(), "SELECT 1");
    EXPECT_FALSE(busy) << "open rows keep the connection";
    // Close has to finish off the unread rows without an error; otherwise the query and the
    // ResetSession call below would find the connection busy.
    EXPECT_FALSE(rows->Close());
  }
  Result<Row> r = c.QueryRow(Context::Background(), "SELECT 'after'");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Text(0), "after");
  EXPECT_TRUE(c.ResetSession(Context::Background()).ok());
}

TEST_F(ConnTest, SingleRowModeReportsErrorMidway) {
  Conn c = MustDial();
  // For g = 1 and 2 the division gives 5 and 10, and at g = 3 it divides by zero. Two rows
  // therefore arrive before the failure, whose SQLSTATE is 22012.
  Result<Rows> rows = c.Query(Context::Background(), "SELECT 10 / (3 - g) FROM generate_series(1, 5) g", {},
                              QueryOptions{.single_row = true});
  ASSERT_TRUE(rows) << rows.error().Message();
  int n = 0;
  while (rows->Next()) ++n;
  EXPECT_EQ(n, 2);
  // Next returns false both at the end and on a failure, so Err is what tells a cut-off result
  // from a complete one.
  ASSERT_TRUE(rows->Err());
  ASSERT_NE(rows->Err().As<PgError>(), nullptr);
  EXPECT_EQ(rows->Err().As<PgError>()->Code(), "22012");
  EXPECT_TRUE(c.Exec(Context::Background(), "SELECT 1"));
}

TEST_F(ConnTest, CloseAfterEarlyStopReportsLaterFailure) {
  Conn c = MustDial();
  Result<Rows> rows = c.Query(Context::Background(), "SELECT 10 / (3 - g) FROM generate_series(1, 5) g", {},
                              QueryOptions{.single_row = true});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_TRUE(rows->Next());
  // One row has been read and the division by zero lies two rows ahead. Close must read on, find
  // it and report it, or the caller would take the statement for a success.
  Error err = rows->Close();
  ASSERT_NE(err.As<PgError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<PgError>()->Code(), "22012");
  EXPECT_TRUE(c.Exec(Context::Background(), "SELECT 1"));
}

// Draining a hundred million rows would take minutes; the cancel stops the
// statement on the server after what was already on its way. (The series in
// the select list streams; in FROM it would be built whole first.)
TEST_F(ConnTest, CancelEndsHugeResultEarly) {
  Conn c = MustDial();
  Conn observer = MustDial();
  const int pid = c.BackendPID();
  Result<Rows> rows = c.Query(Context::Background(), "SELECT g, repeat('x', 200) FROM (SELECT generate_series(1, 100000000) AS g) s",
                              {}, QueryOptions{.single_row = true});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Text(0), "2");
  const auto start = std::chrono::steady_clock::now();
  // The server ends a cancelled statement with an error of its own. As the caller asked for the
  // cancel, that error must not show up here or in Err.
  Error err = rows->Cancel();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
  EXPECT_FALSE(rows->Close()) << "closing after a cancel does nothing";
  EXPECT_EQ(ActiveQueries(observer, pid), 0) << "the statement still runs on the server";
  ASSERT_TRUE(c.IsValid());
  Result<Row> again = c.QueryRow(Context::Background(), "SELECT 'after'");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Text(0), "after");
  EXPECT_TRUE(c.ResetSession(Context::Background()).ok());
}

TEST_F(ConnTest, CancelOfFinishedRowsIsClose) {
  Conn c = MustDial();
  for (bool single_row : {false, true}) {
    Result<Rows> rows =
        c.Query(Context::Background(), "SELECT g FROM generate_series(1, 3) g", {}, QueryOptions{.single_row = single_row});
    ASSERT_TRUE(rows) << rows.error().Message();
    int n = 0;
    while (rows->Next()) ++n;
    EXPECT_EQ(n, 3);
    // A cancel request names a backend and not a statement, so one sent after the rows have ended
    // could hit the next query. The SELECT 1 below must therefore succeed, in both fetch modes.
    EXPECT_FALSE(rows->Cancel());
    Result<Row> r = c.QueryRow(Context::Background(), "SELECT 1");
    EXPECT_TRUE(r) << r.error().Message();
  }
}

TEST_F(ConnTest, ServerTerminationInvalidatesConnection) {
  Conn c = MustDial();
  Conn admin = MustDial();
  ASSERT_TRUE(admin.Exec(Context::Background(), "SELECT pg_terminate_backend($1)", {std::to_string(c.BackendPID())}));
  // pg_terminate_backend returns once the signal is sent. The pause gives the FATAL message and
  // the end of the stream time to arrive, so that ResetSession has something to find.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(c.ResetSession(Context::Background()).Is(ErrBadConn()));
  EXPECT_FALSE(c.IsValid());
  EXPECT_FALSE(c.Exec(Context::Background(), "SELECT 1"));
}

// Statement texts quote literals by doubling single quotes only, which is
// safe only while backslashes are plain characters. This suite's database
// turns standard_conforming_strings off by default.
class StandardConformingStringsTest : public ConnTest {
 protected:
  // This static method hides the one in the base class, so the base set-up has to be called by
  // name. ALTER DATABASE ... SET affects sessions opened later, so it must run before a test
  // dials.
  static void SetUpTestSuite() {
    ConnTest::SetUpTestSuite();
    ASSERT_EQ(ambry::testing::ExecAdmin("ALTER DATABASE \"" + DatabaseName() +
                                        "\" SET standard_conforming_strings = off"),
              "");
  }
};

TEST_F(StandardConformingStringsTest, EverySessionHasItOn) {
  // What a session gets by default here.
  PGconn* raw = PQconnectdb(ConnInfo().c_str());
  ASSERT_EQ(PQstatus(raw), CONNECTION_OK) << PQerrorMessage(raw);
  // Checks the test's own premise: with a default of "on", the assertions below would pass even if
  // Dial did nothing about the setting.
  EXPECT_STREQ(PQparameterStatus(raw, "standard_conforming_strings"), "off");
  PQfinish(raw);

  // Asks for "off" by two routes, as a key of its own and inside options, and Dial has to win over
  // both.
  Settings asksOff = Local();
  asksOff.push_back({"standard_conforming_strings", "off"});
  asksOff.push_back({"options", "-c standard_conforming_strings=off"});
  for (const Settings& settings : {Local(), asksOff}) {
    Conn c = MustDial(settings);
    // The server receives 'a\' as the literal. With the setting off, the backslash would escape
    // the closing quote and the statement would not parse.
    Result<Row> r = c.QueryRow(Context::Background(), "SELECT current_setting('standard_conforming_strings'), 'a\\'");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Text(0), "on");
    EXPECT_EQ(r->Text(1), "a\\") << "a backslash in a literal is a plain character";
  }
}

TEST_F(StandardConformingStringsTest, SessionThatTurnsItOffIsNotUsedAgain) {
  Conn c = MustDial();
  ASSERT_TRUE(c.Exec(Context::Background(), "SET standard_conforming_strings = off"));
  // The SET itself succeeds. The refusal comes with the next statement, before its text can be
  // read under the changed quoting rules, and the session is then broken for good.
  Result<int64_t> next = c.Exec(Context::Background(), "SELECT 1");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(),
            "pg: the server reports standard_conforming_strings \"off\"; quoted literals would not be safe");
  EXPECT_FALSE(c.IsValid());
  EXPECT_TRUE(c.ResetSession(Context::Background()).Is(ErrBadConn()));
}

// A backend ended by the server (pg_terminate_backend, a shutdown) says so
// with a FATAL 57P01 before it closes the socket. Whether the message or the
// end of the stream is read first depends on timing; either way the caller
// gets the server's error. Repeated over delays and ways of reading.
TEST_F(ConnTest, TerminationKeepsItsSqlstate) {
  using Op = std::function<Error(Conn&)>;
  // Turns a Result of any value type into an Error. An unexpected success becomes a plain error,
  // which expectTermination rejects because it is no PgError.
  auto failure = [](auto r) { return r ? errors::New("statement succeeded") : r.error(); };
  const struct {
    const char* name;
    Op run;
  } ops[] = {
      {"exec", [&](Conn& c) { return failure(c.Exec(Context::Background(), "SELECT pg_sleep(5)")); }},
      {"query row", [&](Conn& c) { return failure(c.QueryRow(Context::Background(), "SELECT pg_sleep(5)")); }},
      {"streamed rows",
       [](Conn& c) {
         // 5000 rows at 1 ms each take at least 5 s, far longer than the longest delay, so the
         // backend is ended in the middle of the stream.
         Result<Rows> rows = c.Query(Context::Background(), "SELECT g, pg_sleep(0.001) FROM generate_series(1, 5000) g",
                                     {}, QueryOptions{.single_row = true});
         if (!rows) return rows.error();
         while (rows->Next()) {
         }
         return rows->Err() ? rows->Err() : errors::New("rows ended without failure");
       }},
      // Still being sent when the server goes: the reset can reach the
      // write before the message is read.
      {"large statement",
       [&](Conn& c) {
         // 8 << 20 is 8388608 bytes, more than one write to the socket is likely to take.
         return failure(c.Exec(Context::Background(), "SELECT length($1), pg_sleep(5)", {std::string(8 << 20, 'x')}));
       }},
      {"transaction",
       [&](Conn& c) {
         Result<Tx> tx = Tx::Begin(Context::Background(), c, {});
         if (!tx) return tx.error();
         return failure(tx->Exec(Context::Background(), "SELECT pg_sleep(5)"));
       }},
  };
  Conn admin = MustDial();
  auto terminate = [&](int pid) {
    Result<Row> r = admin.QueryRow(Context::Background(), "SELECT pg_terminate_backend($1)", {std::to_string(pid)});
    EXPECT_TRUE(r) << r.error().Message();
  };
  // A failed ASSERT returns from this lambda alone, so the remaining rounds still run; trace tells
  // which operation and delay failed.
  auto expectTermination = [](const Error& err, const std::string& trace) {
    const PgError* pg = err.As<PgError>();
    ASSERT_NE(pg, nullptr) << trace << ": " << err.Message();
    EXPECT_EQ(pg->Code(), "57P01") << trace;
    EXPECT_EQ(pg->Severity(), "FATAL") << trace;
  };
  for (const auto& op : ops) {
    for (int round = 0; round < 12; ++round) {
      // The delay grows with the square of the round: 0, 400 and 1600 us, up to 11 * 11 * 400 =
      // 48400 us. The rounds thus lie closest together near the start of the statement.
      const auto delay = std::chrono::microseconds(round * round * 400);
      const std::string trace = std::string(op.name) + " after " + std::to_string(delay.count()) + "us";
      Conn c = MustDial();
      const int pid = c.BackendPID();
      std::thread killer([&] {
        std::this_thread::sleep_for(delay);
        terminate(pid);
      });
      Error err = op.run(c);
      // The thread uses delay and pid of this round by reference, so it must end before they go
      // out of scope.
      killer.join();
      expectTermination(err, trace);
      EXPECT_FALSE(c.IsValid()) << trace;
    }
  }
  // Ended while idle: the next statement (small, or too large to be sent at
  // once) reads the FATAL message.
  for (int round = 0; round < 6; ++round) {
    Conn c = MustDial();
    terminate(c.BackendPID());
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 10));
    // Even rounds send one byte and odd ones 8 MiB, since the shift binds tighter than the
    // conditional.
    const std::string arg(round % 2 == 0 ? 1 : 8 << 20, 'x');
    expectTermination(failure(c.Exec(Context::Background(), "SELECT length($1)", {arg})),
                      "idle " + std::to_string(round));
  }
}

// Statements with parameters are prepared once per connection.
class PreparedTest : public ConnTest {
 protected:
  // The session's prepared statements on the server, by text.
  static std::vector<std::string> ServerStatements(Conn& c) {
    // This query has no parameters, so it is not prepared and does not add itself to the list it
    // reads.
    std::vector<std::string> out;
    Result<Rows> rows = c.Query(Context::Background(), "SELECT statement FROM pg_prepared_statements ORDER BY statement");
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    while (rows->Next()) out.emplace_back(rows->Text(0));
    EXPECT_FALSE(rows->Err());
    return out;
  }
  // Returns the first column as text. NULL and a failed query get texts of their own, so that a
  // wrong outcome shows up in the comparison.
  static std::string One(Conn& c, std::string_view sql, const Params& params) {
    Result<Row> r = c.QueryRow(Context::Background(), sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    if (!r) return "<error>";
    return r->IsNull(0) ? "NULL" : std::string(r->Text(0));
  }
};

TEST_F(PreparedTest, SameTextRunsByNameWithEachParameterType) {
  Conn c = MustDial();
  // Two of the texts come twice with different arguments, so the six cases leave four prepared
  // statements.
  const struct {
    const char* sql;
    std::optional<std::string> arg;
    const char* want;
  } cases[] = {
      {"SELECT $1::int + 1", "41", "42"},
      {"SELECT $1::int + 1", "-2", "-1"},
      {"SELECT $1::text || 'x'", "41", "41x"},
      {"SELECT $1::jsonb ->> 'a'", R"({"a":"b"})", "b"},
      {"SELECT $1::jsonb ->> 'a'", std::nullopt, "NULL"},
      {"SELECT $1::numeric * 2", "1.5", "3.0"},
  };
  for (const auto& tc : cases) EXPECT_EQ(One(c, tc.sql, {tc.arg}), tc.want) << tc.sql;
  // This text is already prepared, so the bad value fails when it is run. The entry stays, and the
  // count is still 4.
  Result<int64_t> wrong = c.Exec(Context::Background(), "SELECT $1::int + 1", {"x"});
  ASSERT_FALSE(wrong);
  ASSERT_NE(wrong.error().As<PgError>(), nullptr);
  EXPECT_EQ(wrong.error().As<PgError>()->Code(), "22P02");
  EXPECT_EQ(c.session()->prepared_count(), 4u);
  EXPECT_EQ(ServerStatements(c), (std::vector<std::string>{"SELECT $1::int + 1", "SELECT $1::jsonb ->> 'a'",
                                                            "SELECT $1::numeric * 2", "SELECT $1::text || 'x'"}));
  // Statements without parameters, such as this one, are not prepared.
  EXPECT_EQ(One(c, "SELECT 'plain'", {}), "plain");
  EXPECT_EQ(c.session()->prepared_count(), 4u);
}

TEST_F(PreparedTest, LeastRecentlyUsedIsDeallocatedAtTheBound) {
  Conn c = MustDial();
  // With room for two, a and b fill the cache. Running a again makes b the least recently used, so
  // c pushes b out and leaves a and c.
  c.session()->SetStatementCacheSize(2);
  EXPECT_EQ(One(c, "SELECT 'a' || $1", {"1"}), "a1");
  EXPECT_EQ(One(c, "SELECT 'b' || $1", {"1"}), "b1");
  EXPECT_EQ(One(c, "SELECT 'a' || $1", {"2"}), "a2");
  EXPECT_EQ(One(c, "SELECT 'c' || $1", {"1"}), "c1");
  EXPECT_EQ(c.session()->prepared_count(), 2u);
  EXPECT_EQ(ServerStatements(c), (std::vector<std::string>{"SELECT 'a' || $1", "SELECT 'c' || $1"}));
  // The evicted one is prepared again.
  EXPECT_EQ(One(c, "SELECT 'b' || $1", {"2"}), "b2");
  // When b came back, a had gone unused longer than c, so a was the one to go.
  EXPECT_EQ(ServerStatements(c), (std::vector<std::string>{"SELECT 'b' || $1", "SELECT 'c' || $1"}));

  // Evicted inside a transaction: deallocated once the session is idle.
  Result<Tx> tx = Tx::Begin(Context::Background(), c, {});
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE(tx->QueryRow(Context::Background(), "SELECT 'd' || $1", {"1"}));
  ASSERT_TRUE(tx->Commit().ok());
  // d pushed out c inside the transaction, but c is still on the server next to b and d, which
  // makes three. Running e pushes out b; c and b are then both deallocated, which leaves d and e.
  EXPECT_EQ(ServerStatements(c).size(), 3u);
  EXPECT_EQ(One(c, "SELECT 'e' || $1", {"1"}), "e1");
  EXPECT_EQ(ServerStatements(c), (std::vector<std::string>{"SELECT 'd' || $1", "SELECT 'e' || $1"}));

  // A size of 0 turns caching off and also drops the entries already there; the statement with a
  // parameter still has to run.
  c.session()->SetStatementCacheSize(0);
  EXPECT_EQ(One(c, "SELECT 'f' || $1", {"1"}), "f1");
  EXPECT_EQ(c.session()->prepared_count(), 0u);
}

TEST_F(PreparedTest, StatementThatFailsToPrepareKeepsItsError) {
  Conn c = MustDial();
  // The codes stand for an unknown table, a syntax error and a parameter whose type the server
  // cannot work out. The caller must see the same error as without preparing.
  const struct {
    const char* sql;
    const char* code;
  } cases[] = {
      {"SELECT a FROM no_such_table WHERE a = $1", "42P01"},
      {"SELEC $1", "42601"},
      {"SELECT $1 IS NULL", "42P18"},
  };
  for (const auto& tc : cases) {
    Result<int64_t> r = c.Exec(Context::Background(), tc.sql, {"1"});
    ASSERT_FALSE(r) << tc.sql;
    const PgError* pg = r.error().As<PgError>();
    ASSERT_NE(pg, nullptr) << r.error().Message();
    EXPECT_EQ(pg->Code(), tc.code) << tc.sql;
  }
  // A failed text must leave no entry behind, or its next use would run a name that the server
  // does not have.
  EXPECT_EQ(c.session()->prepared_count(), 0u);
  EXPECT_TRUE(ServerStatements(c).empty());
  EXPECT_TRUE(c.IsValid());

  // Inside a transaction it fails the transaction, as any failed statement does.
  Result<Tx> tx = Tx::Begin(Context::Background(), c, {});
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_FALSE(tx->Exec(Context::Background(), "SELECT a FROM no_such_table WHERE a = $1", {"1"}));
  Result<int64_t> after = tx->Exec(Context::Background(), "SELECT $1::int", {"1"});
  ASSERT_FALSE(after);
  ASSERT_NE(after.error().As<PgError>(), nullptr);
  // 25P02 is the server's answer to any ordinary statement in a transaction that has already
  // failed, so the text itself is not at fault.
  EXPECT_EQ(after.error().As<PgError>()->Code(), "25P02");
  ASSERT_TRUE(tx->Rollback().ok());
  // The same text was refused inside the failed transaction. It has to run now, which shows that
  // the refusal left no dead entry in the cache.
  EXPECT_EQ(One(c, "SELECT $1::int", {"7"}), "7");
}

TEST_F(PreparedTest, ResetConnectionPreparesAgain) {
  // The forms differ in case, leading spaces and the optional word PREPARE, and the session has to
  // notice the reset in each of them.
  for (const char* reset : {"DISCARD ALL", "  deallocate all", "DEALLOCATE PREPARE ALL"}) {
    Conn c = MustDial();
    EXPECT_EQ(One(c, "SELECT $1::int * 2", {"2"}), "4");
    // ResetSession leaves the prepared statements alone, so the next run can use the one already
    // there and the count stays at 1.
    ASSERT_TRUE(c.ResetSession(Context::Background()).ok());
    EXPECT_EQ(One(c, "SELECT $1::int * 2", {"3"}), "6");
    EXPECT_EQ(c.session()->prepared_count(), 1u);
    ASSERT_TRUE(c.Exec(Context::Background(), reset)) << reset;
    // A stale entry would make the next run use a name that the server has just dropped.
    EXPECT_EQ(c.session()->prepared_count(), 0u) << reset;
    EXPECT_EQ(One(c, "SELECT $1::int * 2", {"4"}), "8") << reset;
    EXPECT_EQ(ServerStatements(c), std::vector<std::string>{"SELECT $1::int * 2"}) << reset;
  }
  // A new connection starts empty.
  Conn fresh = MustDial();
  EXPECT_EQ(fresh.session()->prepared_count(), 0u);
  EXPECT_TRUE(ServerStatements(fresh).empty());
}

TEST_F(PreparedTest, ChangedResultTypeIsPreparedAgain) {
  Conn c = MustDial();
  ASSERT_TRUE(c.Exec(Context::Background(), "CREATE TEMP TABLE changing (a int)"));
  ASSERT_TRUE(c.Exec(Context::Background(), "INSERT INTO changing VALUES (1)"));
  EXPECT_EQ(One(c, "SELECT * FROM changing WHERE a = $1", {"1"}), "1");
  // The statement was prepared when the star meant one column; now it would return two. The server
  // refuses to change the result type of a prepared statement and answers 0A000.
  ASSERT_TRUE(c.Exec(Context::Background(), "ALTER TABLE changing ADD COLUMN b int"));
  Result<Row> once = c.QueryRow(Context::Background(), "SELECT * FROM changing WHERE a = $1", {"1"});
  ASSERT_FALSE(once);
  ASSERT_NE(once.error().As<PgError>(), nullptr);
  EXPECT_EQ(once.error().As<PgError>()->Code(), "0A000");
  // The failure reaches the caller once. The same text is then prepared afresh and returns column
  // a of the widened table.
  EXPECT_EQ(One(c, "SELECT * FROM changing WHERE a = $1", {"1"}), "1");
}

}  // namespace
}  // namespace lib::sql::pg
