/*
 * Drives the record read operations end to end through the fixture's driver and checks status,
 * body, log and lease use against records seeded in a PostgreSQL database. SetUp gives a test a
 * new tenant with one empty collection, the tests fill it with insert, and serve turns a GET
 * request into an answer. The counters in lease_ tell which reads took a query lease: the query
 * and debug operations do, reads by key and plain lists do not. Two tests pass their own response
 * recorder to the driver, to watch or break the answer while it is being written.
 */
#include "ambry/handlers/record_read_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/cfg/config.h"
#include "ambry/handlers/handler_fixture_test.h"
#include "lib/http/errors.h"

#include <libpq-fe.h>

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace json = lib::json;
using Doc = testing::HandlerTest::SeedDoc;

class RecordReadHandlersTest : public testing::HandlerTest {
 protected:
  // The fixture's own set-up goes first, before its helpers are used. The time limit is global
  // state in milliseconds, and one test lowers it to 200, so it is set again here for the next
  // test.
  void SetUp() override {
    HandlerTest::SetUp();
    cfg::Db.ConsistentReadTimeout = 5000;
    tenant_ = newTenant("r");
    createCollection(tenant_, "c1");
  }
  // An empty suffix names the collection itself, which lists its records. The missing-collection
  // checks pass another name through coll.
  std::string path(const std::string& suffix, const std::string& coll = "c1") const {
    return "/" + tenant_ + "/ambry/v1beta1/collections/" + coll + suffix;
  }
  std::string v2(const std::string& suffix) const { return "/" + tenant_ + "/ambry/v2beta1/collections/c1" + suffix; }

  // The "_key"s of a JSON list of records, in answer order.
  static std::vector<std::string> keys(const json::Value& list) {
    std::vector<std::string> out;
    // A body of the wrong shape becomes a marker value, so the comparison fails and prints what
    // came instead.
    if (!list.is_array()) return {"<not a list>"};
    for (const json::Value& r : list.as_array()) {
      const json::Value* k = r.Find("_key");
      // A record without a text key keeps its place as "?", so the length and order of the list
      // stay comparable.
      out.push_back(k != nullptr && k->is_string() ? std::string(k->as_string()) : "?");
    }
    return out;
  }

  std::string tenant_;
};

using Keys = std::vector<std::string>;

TEST_F(RecordReadHandlersTest, GetByKey) {
  // Seed documents read as owner, key, JSON body.
  insert(tenant_, "c1", {{"alice", "a1", R"({"v":"1"})"}, {"bob", "b1", R"({"v":"2"})"}});
  const ops::TestAnswer a = serve(ops::GetRequest(path("/records/a1"), {{"Ostrel-User-Id", "alice"}}));
  EXPECT_EQ(a.status, 200);
  // A record that was inserted and not changed since carries version 0, sent as a bare number
  // without quotes.
  EXPECT_EQ(a.headers.Get("ETag"), "0");
  EXPECT_EQ(a.json().Find("v")->as_string(), "1");
  EXPECT_EQ(a.body.back(), '\n');
  const ops::TestAnswer missing = serve(ops::GetRequest(path("/records/zz")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message(), "Could not find object");
  // Owner "alice" never reads "bob"'s record.
  EXPECT_EQ(serve(ops::GetRequest(path("/records/b1"), {{"Ostrel-User-Id", "alice"}})).status, 404);
  EXPECT_EQ(serve(ops::GetRequest(path("/records/a1/consistent"), {{"Ostrel-User-Id", "alice"}})).status, 200);
  // A missing collection is the store's answer.
  EXPECT_EQ(serve(ops::GetRequest(path("/records/a1", "nope"))).code(), "NoSuchCollection");
  // Reads by key, the consistent one included, run without a query lease.
  EXPECT_EQ(lease_.taken, 0);
}

// Without a user header a read sees the records of "nobody", so alice's red k4 is missing from the
// expected lists.
TEST_F(RecordReadHandlersTest, ListRecordsFiltersFromTheQueryString) {
  insert(tenant_, "c1",
         {{"nobody", "k1", R"({"color":"red","age":5})"}, {"nobody", "k2", R"({"color":"blue","age":"5"})"},
          {"nobody", "k3", R"({"color":"green"})"}, {"alice", "k4", R"({"color":"red"})"},
          {"nobody", "k5", R"({"COUNT":"5"})"}});
  struct Case {
    std::string query;
    int status;
    Keys keys;
  };
  // A repeated name accepts either value: red or blue gives k1 and k2, and count=5 leaves room for
  // both. Record k5 has a member called COUNT, yet ?COUNT=5 returns the other three as well, so
  // that name does not act as a member filter. The refused cases hold a broken percent escape and
  // a semicolon.
  const std::vector<Case> cases = {
      {"?color=red&color=blue&count=5", 200, {"k1", "k2"}},
      {"?color=red&color=blue&count=1&orderby=_key", 200, {"k1"}},
      // Values are texts: the store compares them with the member's text
      // form, which the number 5 shares.
      {"?age=5", 200, {"k1", "k2"}},
      {"?COUNT=5", 200, {"k1", "k2", "k3", "k5"}},
      {"", 200, {"k1", "k2", "k3", "k5"}},
      {"?color=red&bad=%zz", 400, {}},
      {"?color=red;x", 400, {}},
  };
  for (const Case& c : cases) {
    const ops::TestAnswer a = serve(ops::GetRequest(path(c.query)));
    EXPECT_EQ(a.status, c.status) << c.query << " " << a.body;
    if (c.status == 200) {
      Keys got = keys(a.json());
      // Just one case asks for an order, so answers are sorted before the comparison; expected
      // keys must therefore be written in ascending order.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.keys) << c.query;
    } else {
      EXPECT_EQ(a.code(), "InvalidQuery") << c.query;
      EXPECT_EQ(a.message(), "Unable to parse request query parameters.") << c.query;
    }
  }
  EXPECT_EQ(lease_.taken, 0);
}

TEST_F(RecordReadHandlersTest, QueriesAndResultLimits) {
  // Seven records match the query below: five of nobody, one of alice and one of bob, so a wrong
  // owner filter shows in the keys.
  std::vector<Doc> docs;
  for (int i = 1; i <= 5; ++i) docs.push_back({"nobody", "k" + std::to_string(i), R"({"g":"x"})"});
  docs.push_back({"alice", "a1", R"({"g":"x"})"});
  docs.push_back({"bob", "b1", R"({"g":"x"})"});
  insert(tenant_, "c1", docs);
  // The query is the percent-encoded form of {"g":"x"}. Ordering by key makes it predictable which
  // records a row limit cuts off.
  const std::string q = "?query=%7B%22g%22%3A%22x%22%7D&orderby=_key";

  // Five records match for nobody and two are returned, so recordsTruncated is 5 - 2 = 3.
  ops::TestAnswer a = serve(ops::GetRequest(v2("/query" + q + "&maxRowsPerQuery=2")));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(keys(*a.json().Find("records")), (Keys{"k1", "k2"}));
  EXPECT_EQ(a.json().Find("recordsTruncated")->AsInt64(), 3);
  // The list must stand before the count in the body, because records go out while the query is
  // still running.
  EXPECT_LT(a.body.find("\"records\""), a.body.find("\"recordsTruncated\""));

  // The v1 answer is the bare list, with no member for a truncation count.
  a = serve(ops::GetRequest(path("/query" + q + "&maxRowsPerQuery=2")));
  EXPECT_EQ(keys(a.json()), (Keys{"k1", "k2"}));

  // When nothing is cut off the member is absent, not 0.
  a = serve(ops::GetRequest(v2("/query" + q)));
  EXPECT_EQ(a.json().Find("recordsTruncated"), nullptr);
  EXPECT_EQ(keys(*a.json().Find("records")).size(), 5u);

  // "shared" adds only nobody's records to alice's.
  a = serve(ops::GetRequest(path("/query" + q + "&shared=true"), {{"Ostrel-User-Id", "alice"}}));
  EXPECT_EQ(keys(a.json()), (Keys{"a1", "k1", "k2", "k3", "k4", "k5"}));
  a = serve(ops::GetRequest(path("/query" + q), {{"Ostrel-User-Id", "alice"}}));
  EXPECT_EQ(keys(a.json()), (Keys{"a1"}));

  a = serve(ops::GetRequest(path("/query/consistent" + q + "&count=1")));
  EXPECT_EQ(keys(a.json()), (Keys{"k1"}));
  // Six queries were served up to here, the consistent one included, at one lease each.
  EXPECT_EQ(lease_.taken, 6);

  struct Refusal {
    std::string query;
    int status;
    const char* code;
  };
  // The first value is refused as a query parameter. The other two decode to [1], which is valid
  // JSON but no object, and to the unfinished {x.
  const std::vector<Refusal> refusals = {
      {"?large_batch_opt=5", 400, "InvalidQuery"},
      {"?query=%5B1%5D", 400, "InvalidJSON"},
      {"?query=%7Bx", 400, "InvalidJSON"},
  };
  for (const Refusal& r : refusals) {
    a = serve(ops::GetRequest(path("/query" + r.query)));
    EXPECT_EQ(a.status, r.status) << r.query;
    EXPECT_EQ(a.code(), r.code) << r.query;
  }
  EXPECT_EQ(lease_.taken, 6);  // refusals take no lease
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold and rounds to 2^53, the value stored in
// "even". If the number passed through a double on its way into the comparison, the two records
// could no longer be told apart.
TEST_F(RecordReadHandlersTest, IntegersBeyondDoublePrecisionCompareExactly) {
  insert(tenant_, "c1", {{"nobody", "odd", R"({"n":9007199254740993})"}, {"nobody", "even", R"({"n":9007199254740992})"}});
  const ops::TestAnswer a = serve(ops::GetRequest(path("/query?query=%7B%22n%22%3A9007199254740993%7D")));
  EXPECT_EQ(keys(a.json()), (Keys{"odd"}));
}

// Both tenants use the same collection name, so the tenant alone keeps the records apart in query,
// by-key and list reads.
TEST_F(RecordReadHandlersTest, TenantsAreIsolated) {
  const std::string other = newTenant("o");
  createCollection(other, "c1");
  insert(other, "c1", {{"nobody", "theirs", R"({"v":"b"})"}});
  insert(tenant_, "c1", {{"nobody", "mine", R"({"v":"a"})"}});
  EXPECT_EQ(keys(serve(ops::GetRequest(path("/query"))).json()), (Keys{"mine"}));
  EXPECT_EQ(serve(ops::GetRequest(path("/records/theirs"))).status, 404);
  EXPECT_EQ(keys(serve(ops::GetRequest(path(""))).json()), (Keys{"mine"}));
}

TEST_F(RecordReadHandlersTest, LeasesWrapTheWholeReadAndRefusalsAre429) {
  std::vector<Doc> docs;
  // Keys run from k1000 to k1149, each with 1000 bytes of filler, for a body of about 150 KB.
  for (int i = 0; i < 150; ++i) docs.push_back({"nobody", "k" + std::to_string(1000 + i), R"({"f":")" + std::string(1000, 'x') + "\"}"});
  insert(tenant_, "c1", docs);
  // The answer's first bytes go out while the lease is held.
  class Probe : public lib::http::ResponseRecorder {
   public:
    explicit Probe(testing::CountingLease& l) : lease(l) {}
    lib::Error Write(std::string_view d) override {
      // The lease is sampled at the moment bytes go out; after Serve has returned it would be too
      // late to see whether it was held.
      insideOnWrite.push_back(lease.inside.load());
      return ResponseRecorder::Write(d);
    }
    testing::CountingLease& lease;
    std::vector<int> insideOnWrite;
  } probe(lease_);
  driver_->Serve(ops::GetRequest(path("/query")), &probe);
  EXPECT_EQ(probe.status(), 200);
  ASSERT_FALSE(probe.insideOnWrite.empty());
  EXPECT_EQ(probe.insideOnWrite.front(), 1);
  EXPECT_EQ(lease_.quotas.back(), "ambry.concurrent-queries/6000000000/open");
  EXPECT_EQ(lease_.dimensions.back().at("tenant"), tenant_);

  // The refusal comes before the first byte of the answer, so it can still be sent with its own
  // status and code.
  lease_.refuse = true;
  const ops::TestAnswer a = serve(ops::GetRequest(path("/query")));
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.code(), "ExceededQueryLimit");
}

// A missing read scope answers 404, not 403, for by-key, list, query and debug reads alike. The
// final count of 0 shows that the scope is checked before a lease is taken.
TEST_F(RecordReadHandlersTest, RefusedReadScopeIsNotFound) {
  insert(tenant_, "c1", {{"nobody", "k1", R"({"v":"1"})"}});
  auth_->refusals = {{"ambry.records.read", errors::ErrNotAuthorized}};
  for (const std::string& target : {path("/records/k1"), path(""), path("/query"), v2("/query"), v2("/debug_query")}) {
    const ops::TestAnswer a = serve(ops::GetRequest(target));
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.message(), "not found") << target;
  }
  EXPECT_EQ(lease_.taken, 0);
}

TEST_F(RecordReadHandlersTest, DebugQueryAnswersTheStatement) {
  insert(tenant_, "c1", {{"nobody", "k1", R"({"v":"1"})"}});
  const ops::TestAnswer a = serve(
      ops::GetRequest(v2("/debug_query?query=%7B%22v%22%3A%221%22%7D"), {{"Authorization", "Bearer secret-token"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value body = a.json();
  ASSERT_NE(body.Find("sql_statement"), nullptr);
  EXPECT_NE(body.Find("sql_statement")->Find("query"), nullptr);
  // The answer echoes request parameters, so a bearer token is sent along and must not turn up
  // anywhere in the body.
  EXPECT_EQ(a.body.find("secret-token"), std::string::npos);
  EXPECT_EQ(body.Find("query_params")->Find("Authorization"), nullptr);
  EXPECT_EQ(body.Find("query_params")->Find("Collection")->as_string(), "c1");
  EXPECT_NE(body.Find("features_config")->Find("UseJsonpathToUnfoldArrays"), nullptr);
  // A debug query takes a lease just as an ordinary query does.
  EXPECT_EQ(lease_.taken, 1);
}

// Once the first chunk went out, a failure cannot become an error answer:
// the connection is cut so the client never sees a complete-looking list.
TEST_F(RecordReadHandlersTest, FailureAfterTheFirstChunkAbortsTheAnswer) {
  std::vector<Doc> docs;
  const std::string filler(1000, 'x');
  // About 300 KB of records, so that the answer needs more than one write; with a single write the
  // failure below would not happen.
  for (int i = 0; i < 300; ++i) docs.push_back({"nobody", "k" + std::to_string(1000 + i), R"({"f":")" + filler + "\"}"});
  insert(tenant_, "c1", docs);
  class Closing : public lib::http::ResponseRecorder {
   public:
    lib::Error Write(std::string_view d) override {
      // The first write reaches the recorder; later ones report a closed client.
      if (++writes > 1) return lib::http::ErrClientClosed();
      return ResponseRecorder::Write(d);
    }
    int writes = 0;
  } closing;
  driver_->Serve(ops::GetRequest(path("/query")), &closing);
  // The status left with the first chunk, so it stays 200 although the read failed. The abort and
  // the cut-off JSON are what shows the failure.
  EXPECT_EQ(closing.status(), 200);
  EXPECT_TRUE(closing.aborted());
  EXPECT_FALSE(lib::json::Parse(closing.body()).ok());

  // A failure before any byte is an ordinary error answer.
  const ops::TestAnswer a = serve(ops::GetRequest(path("/query", "missing")));
  EXPECT_EQ(a.status, 404);
  EXPECT_FALSE(a.aborted);
  EXPECT_EQ(a.code(), "NoSuchCollection");
}

// A consistent read waits for the writer at most the configured time, then
// fails and says so in the log.
TEST_F(RecordReadHandlersTest, ConsistentReadsGiveUpAfterTheirLimit) {
  insert(tenant_, "c1", {{"nobody", "k1", R"({"v":"1"})"}});
  cfg::Db.ConsistentReadTimeout = 200;
  // The lock needs a connection of its own, since its transaction must stay open while the served
  // reads wait.
  PGconn* locker = PQconnectdb((ConnInfo() + " dbname=" + tenant_).c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
  PQclear(PQexec(locker, "BEGIN"));
  // ACCESS EXCLUSIVE is the one table lock mode that blocks a plain SELECT; a weaker one would let
  // the reads through. The table is named after the hashed collection name.
  PGresult* locked = PQexec(locker, ("LOCK TABLE tenant." + QuoteIdentifier(HashedCollectionName("c1")) +
                                     " IN ACCESS EXCLUSIVE MODE").c_str());
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(locker);
  PQclear(locked);
  struct Case {
    std::string target;
    const char* operation;
  };
  for (const Case& c : {Case{path("/records/k1/consistent"), "getRecordByKeyConsistent"},
                        Case{path("/query/consistent"), "queryRecordsV1Consistent"}}) {
    // Three seconds is far above the 200 ms limit but below the 5000 ms of SetUp, so a read that
    // missed the lowered setting fails the check.
    const auto start = std::chrono::steady_clock::now();
    const ops::TestAnswer a = serve(ops::GetRequest(c.target));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(a.status, 200) << c.target;
    EXPECT_LT(took, std::chrono::seconds(3)) << c.target;
    const std::string log = driver_->log();
    const size_t line = log.find(std::string(R"("operation":")") + c.operation);
    ASSERT_NE(line, std::string::npos) << log;
    // Cuts out the single log line that names the operation, so text from other lines cannot
    // satisfy the checks below. On the first line rfind finds no newline and the cut starts at 0;
    // elsewhere the text begins with that newline, which does not disturb find.
    const size_t begin = log.rfind('\n', line) == std::string::npos ? 0 : log.rfind('\n', line);
    const std::string text = log.substr(begin, log.find('\n', line) - begin);
    EXPECT_NE(text.find("Consistent read timed out"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("timeoutMs":200)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("collection":"c1")"), std::string::npos) << text;
  }
  // The lock lasts until its transaction ends, so the rollback has to come before the last read.
  PQclear(PQexec(locker, "ROLLBACK"));
  PQfinish(locker);
  // Without the lock the same reads answer.
  EXPECT_EQ(serve(ops::GetRequest(path("/records/k1/consistent"))).status, 200);
}

}  // namespace
}  // namespace ambry::handlers
