/*
 * Sends write requests for one collection through the fixture's serve() and checks the answer
 * together with the rows left in the store. A table covers single requests; each of its cases gets
 * a new tenant, so no case sees another's records. The tests after it follow a version from GET to
 * PUT, writes to a migrating tenant, refused scopes, and a filter on large integers. Targets carry
 * a "{t}" placeholder until a tenant exists, so at() must fill it before a request is served.
 */
#include "ambry/handlers/record_write_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/handlers/handler_fixture_test.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
using Doc = testing::HandlerTest::SeedDoc;

// Adds only the placeholder step to the shared fixture; tenants, seeding, serving and reading rows
// come from HandlerTest.
class RecordWriteHandlersTest : public testing::HandlerTest {
 protected:
  // target with "{t}" replaced by the tenant.
  static std::string at(std::string target, const std::string& tenant) {
    // Only the first "{t}" is replaced, which is enough because kC holds one and the suffixes hold
    // none. A target without it comes back unchanged.
    const size_t pos = target.find("{t}");
    if (pos != std::string::npos) target.replace(pos, 3, tenant);
    return target;
  }
};

// Still a template: the tenant name is made per test, after this constant and the case table are
// written, so pass it through at().
constexpr const char* kC = "/{t}/ambry/v1beta1/collections/c1";

// One request against a freshly seeded collection. The rows are checked for refused requests too,
// so a case also proves that a refusal left the store as expected.
struct WriteCase {
  const char* name;
  // Owner, key and JSON document of each record stored before the request.
  std::vector<Doc> seed;
  ops::TestRequest request;
  int status;
  const char* body;  // nullptr: not checked; checked after trimming the line feed
  // The whole collection afterwards as "owner/key:v", in the order rows() returns it;
  // {"alice","a1",{"v":"1"}} reads "alice/a1:1". An empty list means that no record may be left.
  std::vector<std::string> rows;
};

// The result still holds "{t}". A query string may be part of the suffix, as in
// "/batch?allow_updates=true".
std::string path(const char* suffix) { return std::string(kC) + suffix; }
ops::Headers owner(const char* o) { return {{"Ostrel-User-Id", o}}; }

// Built anew and returned by value, because the test writes the real tenant into each request's
// target.
std::vector<WriteCase> writeCases() {
  // One record for each of three owners, so a write that reaches beyond its own owner shows up as
  // a changed or missing row.
  const std::vector<Doc> three = {{"alice", "a1", R"({"v":"1"})"}, {"bob", "b1", R"({"v":"2"})"},
                                  {"nobody", "n1", R"({"v":"3"})"}};
  // Conditional updates are applied element by element without rollback: when the second condition
  // is empty the answer is 400, yet alice's a1 already reads "u". An If-Match of -1 is a valid
  // number that matches no version (412), while a quoted "1" is malformed (400). A "_user" in the
  // delete query wins over the owner header: alice's request with {"_user":"bob"} removes b1. A
  // query of null is refused instead of being read as no filter, which would delete the records of
  // nobody.
  return {
      {"insert one", {}, ops::PostRequest(kC, R"({"_key":"k1","v":"x"})", owner("alice")), 201,
       R"({"_key":"k1","_user":"alice"})", {"alice/k1:x"}},
      {"insert without owner header is nobody's", {}, ops::PostRequest(kC, R"({"_key":"k1","v":"x"})"), 201,
       R"({"_key":"k1","_user":"nobody"})", {"nobody/k1:x"}},
      {"insert over a stored key", {{"alice", "k1", R"({"v":"old"})"}},
       ops::PostRequest(kC, R"({"_key":"k1","v":"x"})", owner("alice")), 409, nullptr, {"alice/k1:old"}},
      {"insert list", {}, ops::PostRequest(path("/batch"), R"([{"_key":"k1","v":"a"},{"_key":"k2","v":"b"}])"), 201,
       R"(["k1","k2"])", {"nobody/k1:a", "nobody/k2:b"}},
      {"upsert list answers 200", {{"nobody", "k1", R"({"v":"old"})"}},
       ops::PostRequest(path("/batch?allow_updates=true"), R"([{"_key":"k1","v":"new"}])"), 200, R"(["k1"])",
       {"nobody/k1:new"}},
      {"insert list of 10001 refused by the binder", {},
       ops::PostRequest(path("/batch"), ops::JSONList(10001, R"({"v":"x"})")), 400, nullptr, {}},
      {"put without If-Match on a missing key", {}, ops::PutRequest(path("/records/k9"), R"({"v":"x"})"), 404,
       R"({"code":"NotFound","message":"Could not find object"})", {}},
      {"put with If-None-Match", three,
       ops::PutRequest(path("/records/a1"), R"({"v":"x"})", {{"If-None-Match", ""}, {"Ostrel-User-Id", "alice"}}),
       400, R"({"code":"InvalidHeader","message":"PUT method only supports If-Match header"})",
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"put with If-Range", three, ops::PutRequest(path("/records/a1"), R"({"v":"x"})", {{"If-Range", "x"}}), 400,
       R"({"code":"InvalidHeader","message":"PUT method only supports If-Match header"})",
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"put with a quoted If-Match", three,
       ops::PutRequest(path("/records/a1"), R"({"v":"x"})", {{"If-Match", "\"1\""}, {"Ostrel-User-Id", "alice"}}),
       400, R"({"code":"InvalidHeader","message":"Invalid If-Match header"})",
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"put with a negative If-Match", three,
       ops::PutRequest(path("/records/a1"), R"({"v":"x"})", {{"If-Match", "-1"}, {"Ostrel-User-Id", "alice"}}), 412,
       R"({"code":"PreconditionFailed","message":"no match found for specified version"})",
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"put with the stored version", three,
       ops::PutRequest(path("/records/a1"), R"({"v":"x"})", {{"If-Match", "0"}, {"Ostrel-User-Id", "alice"}}), 200,
       R"({"_key":"a1","_user":"alice"})", {"alice/a1:x", "bob/b1:2", "nobody/n1:3"}},
      {"put with another version", three,
       ops::PutRequest(path("/records/a1"), R"({"v":"x"})", {{"If-Match", "2"}, {"Ostrel-User-Id", "alice"}}), 412,
       nullptr, {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"alice cannot replace bob's record", three,
       ops::PutRequest(path("/records/b1"), R"({"v":"x"})", owner("alice")), 404, nullptr,
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"delete by key", three, ops::NewRequest("DELETE", path("/records/a1"), std::nullopt, owner("alice")), 204, "",
       {"bob/b1:2", "nobody/n1:3"}},
      {"alice cannot delete bob's record", three,
       ops::NewRequest("DELETE", path("/records/b1"), std::nullopt, owner("alice")), 404,
       R"({"code":"NotFound","message":"Could not find object"})", {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"delete query of the header's owner", three,
       ops::NewRequest("DELETE", path("/query"), std::nullopt, owner("bob")), 204, "",
       {"alice/a1:1", "nobody/n1:3"}},
      {"delete query without header is nobody's", three, ops::NewRequest("DELETE", path("/query")), 204, "",
       {"alice/a1:1", "bob/b1:2"}},
      {"delete query naming an owner", three,
       ops::NewRequest("DELETE", path("/query?query=%7B%22_user%22%3A%22bob%22%7D"), std::nullopt, owner("alice")),
       204, "", {"alice/a1:1", "nobody/n1:3"}},
      {"delete query=null deletes nothing", three, ops::NewRequest("DELETE", path("/query?query=null")), 400,
       R"({"code":"InvalidJSON","message":"query must be a JSON object, not a null"})",
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"delete query that is not JSON", three, ops::NewRequest("DELETE", path("/query?query=%7Bx")), 400, nullptr,
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"delete with an unparsable query string", three,
       ops::NewRequest("DELETE", path("/query?a=%zz"), std::nullopt, owner("bob")), 400,
       R"({"code":"InvalidQuery","message":"Unable to parse request query parameters."})",
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"truncate removes every owner's records", three, ops::NewRequest("DELETE", path("/truncate")), 204, "", {}},
      {"conditional update second condition empty", three,
       ops::PostRequest(path("/conditional-update"),
                        R"([{"condition":{"v":"1"},"update":{"v":"u"}},{"condition":{},"update":{"v":"w"}},)"
                        R"({"condition":{"v":"3"},"update":{"v":"z"}}])",
                        owner("alice")),
       400, R"({"code":"InvalidQuery","message":"Conditional update requires a non-empty condition"})",
       {"alice/a1:u", "bob/b1:2", "nobody/n1:3"}},
      {"conditional update results", three,
       ops::PostRequest(path("/conditional-update"),
                        R"([{"condition":{"v":"1"},"update":{"v":"u"}},{"condition":{"v":"2"},"update":{"v":"w"}}])",
                        owner("alice")),
       200, R"([{"recordsUpdated":1,"_key":"a1"},{"recordsUpdated":0,"_key":null}])",
       {"alice/a1:u", "bob/b1:2", "nobody/n1:3"}},
      {"conditional update with a text condition", three,
       ops::PostRequest(path("/conditional-update"), R"([{"condition":"a","update":{"v":"u"}}])"), 400,
       R"x({"code":"InvalidJSON","message":"Expected object for conditional update condition but received text(\"a\")"})x",
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"conditional update with an empty update", three,
       ops::PostRequest(path("/conditional-update"), R"([{"condition":{"v":"3"},"update":{}}])"), 400,
       R"({"code":"InvalidQuery","message":"Conditional update requires a non-empty update"})",
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"conditional delete", three,
       ops::NewRequest("DELETE", path("/conditional-update"), R"([{"condition":{"v":"2"},"x":2},{"condition":{"v":"9"}}])",
                       owner("bob")),
       200, R"([{"recordsUpdated":1,"_key":"b1"},{"recordsUpdated":0,"_key":null}])", {"alice/a1:1", "nobody/n1:3"}},
      {"conditional delete of another owner's record", three,
       ops::NewRequest("DELETE", path("/conditional-update"), R"([{"condition":{"v":"2"}}])", owner("alice")), 200,
       R"([{"recordsUpdated":0,"_key":null}])", {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"conditional delete without condition", three,
       ops::NewRequest("DELETE", path("/conditional-update"), R"([{"cond":{}}])"), 400,
       R"({"code":"InvalidJSON","message":"Conditional delete query requires a 'condition' object"})",
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"conditional delete element not an object", three,
       ops::NewRequest("DELETE", path("/conditional-update"), R"([5])"), 400,
       R"x({"code":"InvalidJSON","message":"Expected object for conditional delete query but received number(5)"})x",
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
      {"conditional delete with an empty condition", three,
       ops::NewRequest("DELETE", path("/conditional-update"), R"([{"condition":{}}])"), 400,
       R"({"code":"InvalidQuery","message":"Conditional delete requires a non-empty condition"})",
       {"alice/a1:1", "bob/b1:2", "nobody/n1:3"}},
  };
}

// Uses EXPECT throughout, so one failing case does not hide the ones after it; the case name in
// each message tells which one failed.
TEST_F(RecordWriteHandlersTest, AnswersAndStoredRows) {
  // Taken by non-const reference because the target is rewritten below. The temporary vector lives
  // until the loop ends.
  for (WriteCase& tc : writeCases()) {
    // A new tenant per case lets each of them use the same collection name and keys without
    // clashes.
    const std::string t = newTenant("w");
    createCollection(t, "c1");
    insert(t, "c1", tc.seed);
    // Must come before serve(), or the request would address a tenant literally called "{t}".
    tc.request.target = at(tc.request.target, t);
    const ops::TestAnswer a = serve(tc.request);
    EXPECT_EQ(a.status, tc.status) << tc.name << ": " << a.body;
    if (tc.body != nullptr) {
      std::string body = a.body;
      // Drops one trailing line feed at most. The empty test comes first because back() on an
      // empty string is undefined, and the 204 cases expect an empty body.
      if (!body.empty() && body.back() == '\n') body.pop_back();
      EXPECT_EQ(body, tc.body) << tc.name;
    }
    // Compares the complete list, so an extra row fails as surely as a missing one.
    EXPECT_EQ(rows(t, "c1"), tc.rows) << tc.name;
  }
}

// Walks one record through insert, replace, read and two conditional replaces. The ETag of the GET
// must be usable as If-Match without any change to its text.
TEST_F(RecordWriteHandlersTest, VersionFromGetIsAcceptedByPut) {
  const std::string t = newTenant("v");
  createCollection(t, "c1");
  // Without an owner header the record belongs to "nobody", which is why versionOf() is asked for
  // that owner below. The setup steps use ASSERT because the rest has no meaning without them.
  ASSERT_EQ(serve(ops::PostRequest(at(kC, t), R"({"_key":"k","v":"1"})")).status, 201);
  // A PUT without If-Match replaces whatever version is stored, so the version read next is that
  // of a record already written twice.
  ASSERT_EQ(serve(ops::PutRequest(at(path("/records/k"), t), R"({"v":"2"})")).status, 200);
  const ops::TestAnswer got = serve(ops::GetRequest(at(path("/records/k"), t)));
  ASSERT_EQ(got.status, 200);
  // Kept as a string of its own, since the same text is sent in two later requests.
  const std::string etag(got.headers.Get("ETag"));
  // The header is the bare decimal version with no quotes around it; the table above shows that a
  // quoted If-Match is answered 400.
  EXPECT_EQ(etag, std::to_string(versionOf(t, "c1", "nobody", "k")));
  EXPECT_EQ(serve(ops::PutRequest(at(path("/records/k"), t), R"({"v":"3"})", {{"If-Match", etag}})).status, 200);
  // The same version again is stale now.
  EXPECT_EQ(serve(ops::PutRequest(at(path("/records/k"), t), R"({"v":"4"})", {{"If-Match", etag}})).status, 412);
  // "3" shows that the first conditional PUT was stored and that the stale one, answered 412,
  // changed nothing.
  EXPECT_EQ(rows(t, "c1"), std::vector<std::string>{"nobody/k:3"});
}

// Every write is refused while the tenant moves, conditional updates too:
// one applied on the old cluster at cut-over would be lost.
TEST_F(RecordWriteHandlersTest, WritesDuringMigration) {
  // Collection and record are made before the tenant is marked as migrating, so the refused
  // requests have a stored record they could have changed.
  const std::string t = newTenant("m");
  createCollection(t, "c1");
  insert(t, "c1", {{"nobody", "k1", R"({"v":"1"})"}});
  migrating_.insert(t);
  // The body is only borrowed, so the string it points into must outlive the list of cases.
  struct Case {
    ops::TestRequest request;
    const char* body;
  };
  // Declared before the cases because they keep its c_str(); a temporary here would leave them
  // with dangling pointers.
  const std::string unavailable = R"({"code":"ServerUnavailable","message":"server unvailable"})";
  // Two forms of refusal, both with status 503: the plain writes answer with an empty body, the
  // conditional update and conditional delete with a JSON error.
  const std::vector<Case> cases = {
      {ops::PostRequest(at(kC, t), R"({"_key":"k2","v":"x"})"), ""},
      {ops::PostRequest(at(path("/batch"), t), R"([{"_key":"k2"}])"), ""},
      {ops::PutRequest(at(path("/records/k1"), t), R"({"v":"x"})"), ""},
      {ops::NewRequest("DELETE", at(path("/records/k1"), t)), ""},
      {ops::NewRequest("DELETE", at(path("/query"), t)), ""},
      {ops::NewRequest("DELETE", at(path("/truncate"), t)), ""},
      {ops::PostRequest(at(path("/conditional-update"), t), R"([{"condition":{"v":"1"},"update":{"v":"u"}}])"),
       unavailable.c_str()},
      {ops::NewRequest("DELETE", at(path("/conditional-update"), t), R"([{"condition":{"v":"1"}}])"),
       unavailable.c_str()},
  };
  // The requests share one tenant. This works only because each must be refused; a write that got
  // through would show in the rows checked after the loop.
  for (const Case& c : cases) {
    const ops::TestAnswer a = serve(c.request);
    EXPECT_EQ(a.status, 503) << c.request.method << " " << c.request.target;
    std::string body = a.body;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(body, c.body) << c.request.method << " " << c.request.target;
  }
  // Neither k2 from the two inserts nor a changed or deleted k1 may appear.
  EXPECT_EQ(rows(t, "c1"), std::vector<std::string>{"nobody/k1:1"});
  EXPECT_EQ(lease_.taken, 0);
}

// Refuses scopes one set at a time through auth_->refusals, which maps a scope to the error its
// check gives. Each assignment replaces the whole map, so scopes named earlier are allowed again.
TEST_F(RecordWriteHandlersTest, RefusedScopesAnswerNotFoundAndTouchNothing) {
  const std::string t = newTenant("s");
  createCollection(t, "c1");
  insert(t, "c1", {{"nobody", "k1", R"({"v":"1"})"}});
  // Create and update fail as not authorized, delete with another service error, so both kinds of
  // answer can be compared under one setup.
  auth_->refusals = {{"ambry.records.create", errors::ErrNotAuthorized},
                     {"ambry.records.update", errors::ErrNotAuthorized},
                     {"ambry.records.delete", errors::New("Other", "something else")}};
  // This "not found" differs from the "Could not find object" of a missing record, so the
  // comparison also shows that the scope check gave the answer and not the store.
  const std::string notFound = R"({"code":"NotFound","message":"not found"})";
  // Cuts at the first line feed. Without one, find() gives npos and substr() returns the whole
  // body.
  auto body = [](const ops::TestAnswer& a) { return a.body.substr(0, a.body.find('\n')); };
  EXPECT_EQ(body(serve(ops::PostRequest(at(kC, t), R"({"v":"x"})"))), notFound);
  EXPECT_EQ(body(serve(ops::PutRequest(at(path("/records/k1"), t), R"({"v":"x"})"))), notFound);
  // Precondition headers are tested before the scope.
  EXPECT_EQ(serve(ops::PutRequest(at(path("/records/k1"), t), R"({"v":"x"})", {{"If-None-Match", "*"}})).code(),
            "InvalidHeader");
  // A service error other than ErrNotAuthorized keeps its own code in the answer, with status 500.
  const ops::TestAnswer other = serve(ops::NewRequest("DELETE", at(path("/records/k1"), t)));
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.code(), "Other");
  // A failure that is no service error is answered 500 "ServerError"; its
  // text goes to the log only.
  auth_->refusals = {{"ambry.records.delete", lib::errors::New("strategy broke")}};
  const ops::TestAnswer plain = serve(ops::NewRequest("DELETE", at(path("/records/k1"), t)));
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.code(), "ServerError");
  EXPECT_EQ(plain.message(), "internal server error");
  // insertRecords asks for the update scope only with allow_updates.
  auth_->refusals = {{"ambry.records.update", errors::ErrNotAuthorized}};
  // The update scope is refused here, so 201 proves that a plain batch insert never asked for it.
  EXPECT_EQ(serve(ops::PostRequest(at(path("/batch"), t), R"([{"_key":"k2","v":"2"}])")).status, 201);
  EXPECT_EQ(serve(ops::PostRequest(at(path("/batch?allow_updates=true"), t), R"([{"_key":"k3"}])")).status, 404);
  // k2 comes from the one accepted batch; k3 was refused and k1 still has its seeded value. The
  // outer parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(rows(t, "c1"), (std::vector<std::string>{"nobody/k1:1", "nobody/k2:2"}));
}

// JSON numbers must be compared by their exact value. A double cannot hold 9007199254740993 and
// rounds it to 9007199254740992, so a filter working on doubles would match both records and
// delete both.
TEST_F(RecordWriteHandlersTest, WritesTakeNoLeaseAndFiltersKeepExactNumbers) {
  const std::string t = newTenant("n");
  createCollection(t, "c1");
  // Neighbouring integers, told apart in rows() by their "v" text.
  insert(t, "c1", {{"nobody", "big", R"({"n":9007199254740993,"v":"odd"})"},
                   {"nobody", "even", R"({"n":9007199254740992,"v":"even"})"}});
  // 2^53 + 1 must not match 2^53.
  EXPECT_EQ(serve(ops::NewRequest("DELETE", at(path("/query?query=%7B%22n%22%3A9007199254740993%7D"), t))).status,
            204);
  // Only the record equal to the filter is gone. An empty list here would mean that the numbers
  // had been rounded.
  EXPECT_EQ(rows(t, "c1"), std::vector<std::string>{"nobody/even:even"});
  EXPECT_EQ(lease_.taken, 0);
}

}  // namespace
}  // namespace ambry::handlers
