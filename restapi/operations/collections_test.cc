/*
 * Runs collection and index operations behind a RouterDriver and checks, mostly by table, how a
 * request is bound and how the answer is written. The fixture registers a stub for each operation
 * under test; a stub stores its call count and last parameters in its own StubCalls member, and
 * two more members steer the answers of the stubs that read them. A table row expects either a
 * refusal, with the handler not called, or a success, checked on the recorded parameters. Where
 * calls are counted per row, the record is cleared first.
 */
#include "restapi/operations/collections.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

// An error answer's status, code and message (nullptr: any message).
struct Refusal {
  int status;
  const char* code;
  const char* message;
};

// Uses EXPECT throughout, so a failing row is reported under its name and the rest of the table
// still runs. A null message skips the last check, for errors whose wording belongs to the JSON
// decoder.
void expectRefusal(const TestAnswer& a, const Refusal& want, const std::string& name) {
  EXPECT_EQ(a.status, want.status) << name << ": " << a.body;
  EXPECT_EQ(a.code(), want.code) << name;
  if (want.message != nullptr) {
    EXPECT_EQ(a.message(), want.message) << name;
  }
}

class CollectionsTest : public ::testing::Test {
 protected:
  CollectionsTest() {
    // Registered without an answer of its own; the tests expect 201 from both creates and 200 from
    // the delete by prefix.
    driver_.Stub<CreateCollection>(create_);
    driver_.Stub<CreateIndex>(index_);
    driver_.StubAnswer<DeleteCollection, DeleteCollectionNoContent>(delete_);
    driver_.Stub<DeleteCollectionsByPrefix>(by_prefix_);
    // maintenance_ is read at each call, so a test can switch the answer to 503 after the
    // constructor has run.
    driver_.Stub<DeleteIndex>(delete_index_, [this](DeleteIndexParams&) -> ResponderPtr {
      if (maintenance_) return DeleteIndexServiceUnavailable{};
      return DeleteIndexNoContent{};
    });
    driver_.StubAnswer<GetColMetaData, GetColMetaDataOK>(meta_);
    // encoding_ is likewise read per call; while it is empty the answer carries no
    // Content-Encoding header.
    driver_.Stub<GetCollectionStats>(stats_, [this](GetCollectionStatsParams&) -> ResponderPtr {
      return GetCollectionStatsOK{}.WithContentEncoding(encoding_);
    });
  }

  RouterDriver driver_;
  StubCalls<CreateCollectionParams> create_;
  StubCalls<CreateIndexParams> index_;
  StubCalls<DeleteCollectionParams> delete_;
  StubCalls<DeleteCollectionsByPrefixParams> by_prefix_;
  StubCalls<DeleteIndexParams> delete_index_;
  StubCalls<GetColMetaDataParams> meta_;
  StubCalls<GetCollectionStatsParams> stats_;
  bool maintenance_ = false;
  std::string encoding_;
};

TEST_F(CollectionsTest, CreateCollectionRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    Headers headers;
    Refusal want;
  };
  // An invalid index is answered before a missing name: the row with both faults gets the message
  // about fields. Null and absent names read the same, while an empty name is a separate error,
  // 400 InvalidName. Spaces alone count as a missing body here, unlike in CreateIndexBinding,
  // where the same text is a decoding failure. In the last row the body is valid, so the token
  // alone causes the refusal.
  const Case cases[] = {
      {"empty name", R"({"name":""})", {},
       {400, "InvalidName", "collection.name in body should be at least 1 chars long"}},
      {"no name, no indexes", R"({"indexes":[]})", {},
       {422, "UnprocessableEntity", "collection.name in body is required"}},
      {"null name", R"({"name":null})", {}, {422, "UnprocessableEntity", "collection.name in body is required"}},
      {"index before name", R"({"indexes":[{"name":"i"},{"fields":[]}]})", {},
       {422, "UnprocessableEntity", "fields in body is required"}},
      {"null index", R"({"name":"c","indexes":[{"name":"i","fields":[]},null]})", {},
       {422, "UnprocessableEntity", "collection.indexes.1 in body is required"}},
      {"null field of an index",
       R"({"name":"c","indexes":[{"name":"i","fields":[{"field":"a","direction":1},null]}]})",
       {},
       {422, "UnprocessableEntity", "collection.indexes.0.fields.1 in body is required"}},
      {"empty body", "", {}, {422, "UnprocessableEntity", "collection in body is required"}},
      {"spaces only", "   ", {}, {422, "UnprocessableEntity", "collection in body is required"}},
      {"no body", std::nullopt, {}, {422, "UnprocessableEntity", "collection in body is required"}},
      {"undecodable", "{", {}, {400, "InvalidJSON", nullptr}},
      {"name of the wrong type", R"({"name":1})", {}, {400, "InvalidJSON", nullptr}},
      {"bad token with a valid body", R"({"name":"c"})", {{"Authorization", "Token x"}},
       {422, "UnprocessableEntity", "Authorization in header should match '^Bearer .+'"}},
  };
  for (const Case& c : cases) {
    create_ = {};
    TestAnswer a = driver_.Serve(NewRequest("POST", "/t1/ambry/v1beta1/collections", c.body, c.headers));
    expectRefusal(a, c.want, c.name);
    EXPECT_EQ(create_.calls, 0) << c.name;
  }
}

TEST_F(CollectionsTest, CreateCollectionHandsOnTheBody) {
  TestAnswer a = driver_.Serve(NewRequest(
      "POST", "/t1/ambry/v1beta1/collections",
      R"({"name":"c","indexes":[{"name":"i","fields":[{"field":"a","direction":-1}]},{"name":"j","fields":[]}]})",
      {{"Authorization", "Bearer x"}}));
  EXPECT_EQ(a.status, 201) << a.body;
  ASSERT_EQ(create_.calls, 1);
  const CreateCollectionParams& p = *create_.last;
  EXPECT_EQ(p.Tenant, "t1");
  EXPECT_EQ(p.Authorization, "Bearer x");
  // The body and its list are both optional, so each is asserted before it is dereferenced.
  ASSERT_TRUE(p.Collection);
  EXPECT_EQ(p.Collection->Name, "c");
  ASSERT_TRUE(p.Collection->Indexes);
  ASSERT_EQ(p.Collection->Indexes->size(), 2U);
  // The elements are optional too; null ones are refused during binding, so a handler may
  // dereference each of them.
  for (const auto& index : *p.Collection->Indexes) EXPECT_TRUE(index);
  EXPECT_EQ((*p.Collection->Indexes)[0]->Fields->at(0)->Direction, -1);
}

TEST_F(CollectionsTest, CreateIndexBinding) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    Refusal want;  // status 201: reaches the handler
    bool has_index;
  };
  // The index body may be left out: no body and an empty one both reach the handler with Index
  // unset. A body of spaces is decoded and fails. A null field is named by its path,
  // index.fields.1 for the second element, whereas a member missing inside the index or a field is
  // named without the path.
  const Case cases[] = {
      {"no body", std::nullopt, {201, "", ""}, false},
      {"empty body", "", {201, "", ""}, false},
      {"spaces only", "   ", {400, "InvalidJSON", nullptr}, false},
      {"undecodable", "{\"name\"", {400, "InvalidJSON", nullptr}, false},
      {"null field", R"({"name":"i","fields":[null]})",
       {422, "UnprocessableEntity", "index.fields.0 in body is required"}, false},
      {"null field after a good one", R"({"name":"i","fields":[{"field":"a","direction":1},null]})",
       {422, "UnprocessableEntity", "index.fields.1 in body is required"}, false},
      {"no fields", R"({"name":"i"})", {422, "UnprocessableEntity", "fields in body is required"}, false},
      {"field without direction", R"({"name":"i","fields":[{"field":"a"}]})",
       {422, "UnprocessableEntity", "direction in body is required"}, false},
      {"index", R"({"name":"i","fields":[{"field":"a","direction":1}]})", {201, "", ""}, true},
  };
  for (const Case& c : cases) {
    index_ = {};
    // The encoded slash does not split the path: c%2F1 matches as one segment and reaches the
    // handler as c/1.
    TestAnswer a = driver_.Serve(NewRequest("POST", "/t1/ambry/v1beta1/collections/c%2F1/indexes", c.body));
    if (c.want.status != 201) {
      expectRefusal(a, c.want, c.name);
      EXPECT_EQ(index_.calls, 0) << c.name;
      continue;
    }
    EXPECT_EQ(a.status, 201) << c.name << ": " << a.body;
    ASSERT_EQ(index_.calls, 1) << c.name;
    EXPECT_EQ(index_.last->Collection, "c/1") << c.name;
    EXPECT_EQ(index_.last->Index.has_value(), c.has_index) << c.name;
  }
}

TEST_F(CollectionsTest, DeleteCollectionsByPrefixQuery) {
  struct Case {
    const char* query;
    Refusal want;  // status 200: reaches the handler
    bool force;
    const char* prefix;
    const char* scope;
  };
  // An empty value of a required parameter counts as missing. Without a query three parameters are
  // missing, and only force_delete_data_forever is answered. Of a repeated prefix the last wins,
  // so a then b gives b. The flag accepts words: YES is true, and no is false, not a refusal.
  const Case cases[] = {
      {"?force_delete_data_forever=no&prefix=p&scope=app", {200, "", ""}, false, "p", "app"},
      {"?force_delete_data_forever=YES&prefix=p&scope=instance", {200, "", ""}, true, "p", "instance"},
      {"?force_delete_data_forever=true&prefix=a&prefix=b&scope=any", {200, "", ""}, true, "b", "any"},
      {"?force_delete_data_forever=true&prefix=&scope=app",
       {422, "UnprocessableEntity", "prefix in query is required"}, false, "", ""},
      {"?prefix=p&scope=app", {422, "UnprocessableEntity", "force_delete_data_forever in query is required"}, false, "",
       ""},
      {"?force_delete_data_forever=&prefix=p&scope=app",
       {422, "UnprocessableEntity", "force_delete_data_forever in query is required"}, false, "", ""},
      {"?force_delete_data_forever=true&prefix=p", {422, "UnprocessableEntity", "scope in query is required"}, false,
       "", ""},
      {"", {422, "UnprocessableEntity", "force_delete_data_forever in query is required"}, false, "", ""},
  };
  for (const Case& c : cases) {
    by_prefix_ = {};
    TestAnswer a =
        driver_.Serve(NewRequest("DELETE", std::string("/t1/ambry/v1beta1/collections") + c.query, std::nullopt));
    if (c.want.status != 200) {
      expectRefusal(a, c.want, c.query);
      EXPECT_EQ(by_prefix_.calls, 0) << c.query;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.query << ": " << a.body;
    ASSERT_EQ(by_prefix_.calls, 1) << c.query;
    EXPECT_EQ(by_prefix_.last->ForceDeleteDataForever, c.force) << c.query;
    EXPECT_EQ(by_prefix_.last->Prefix, c.prefix) << c.query;
    EXPECT_EQ(by_prefix_.last->Scope, c.scope) << c.query;
  }
}

TEST_F(CollectionsTest, GetCollectionStatsQuery) {
  struct Case {
    const char* query;
    // These stay optional so that a row can tell an absent flag from false.
    std::optional<bool> latest;
    std::optional<bool> pin;
    std::optional<bool> read_last_modified;
  };
  // Only readLastModifiedTime has a default: absent or empty, it arrives as true, whereas latest
  // and pinToWrite stay unset. An unknown word such as nope binds as false and is not refused.
  // latest=0&latest=1 gives true, because the last value counts.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, true},
      {"?readLastModifiedTime=false", std::nullopt, std::nullopt, false},
      {"?latest=", std::nullopt, std::nullopt, true},
      {"?latest=on&pinToWrite=nope&readLastModifiedTime=", true, false, true},
      {"?latest=0&latest=1&pinToWrite=Y", true, true, true},
  };
  for (const Case& c : cases) {
    stats_ = {};
    TestAnswer a = driver_.Serve(
        NewRequest("GET", std::string("/t1/ambry/v1beta1/collections/c1/stats") + c.query, std::nullopt));
    EXPECT_EQ(a.status, 200) << c.query << ": " << a.body;
    ASSERT_EQ(stats_.calls, 1) << c.query;
    EXPECT_EQ(stats_.last->Collection, "c1") << c.query;
    EXPECT_EQ(stats_.last->Latest, c.latest) << c.query;
    EXPECT_EQ(stats_.last->PinToWrite, c.pin) << c.query;
    EXPECT_EQ(stats_.last->ReadLastModifiedTime, c.read_last_modified) << c.query;
  }
}

TEST_F(CollectionsTest, GetColMetaDataBinding) {
  // A complete body, so that the owner rows differ in the header alone.
  const std::string lookup = R"({"sid":"s","lookupFields":["a"],"outputFields":["b"],"lookupValues":[["x"]]})";
  struct Case {
    const char* name;
    std::optional<std::string> body;
    Headers headers;
    Refusal want;  // status 200: reaches the handler
    const char* owner;
  };
  // An absent and an empty owner header both become nobody, so the handler gets an owner either
  // way. The pattern bars slashes and white space: a/b and a b are refused even though the body is
  // valid. Refused rows leave owner empty, as it is not compared.
  const Case cases[] = {
      {"no owner header", lookup, {}, {200, "", ""}, "nobody"},
      {"empty owner header", lookup, {{"Ostrel-User-Id", ""}}, {200, "", ""}, "nobody"},
      {"owner", lookup, {{"Ostrel-User-Id", "u1"}}, {200, "", ""}, "u1"},
      {"owner with a slash", lookup, {{"Ostrel-User-Id", "a/b"}},
       {422, "UnprocessableEntity", "Ostrel-User-Id in header should match '^[^\\/\\s]*$'"}, ""},
      {"owner with a space", lookup, {{"Ostrel-User-Id", "a b"}},
       {422, "UnprocessableEntity", "Ostrel-User-Id in header should match '^[^\\/\\s]*$'"}, ""},
      {"no body", std::nullopt, {}, {422, "UnprocessableEntity", "lookup in body is required"}, ""},
      {"empty body", "", {}, {422, "UnprocessableEntity", "lookup in body is required"}, ""},
      {"undecodable", "[", {}, {400, "InvalidJSON", nullptr}, ""},
      {"no sid", R"({"lookupFields":["a"],"outputFields":["b"],"lookupValues":[["x"]]})", {},
       {422, "UnprocessableEntity", "sid in body is required"}, ""},
  };
  for (const Case& c : cases) {
    meta_ = {};
    TestAnswer a =
        driver_.Serve(NewRequest("POST", "/t1/ambry/v1beta1/collections/lookup-meta", c.body, c.headers));
    if (c.want.status != 200) {
      expectRefusal(a, c.want, c.name);
      EXPECT_EQ(meta_.calls, 0) << c.name;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, "[]\n") << c.name << ": an absent list is written as []";
    ASSERT_EQ(meta_.calls, 1) << c.name;
    EXPECT_EQ(meta_.last->OstrelUserID, c.owner) << c.name;
    ASSERT_TRUE(meta_.last->Lookup) << c.name;
    EXPECT_EQ(meta_.last->Lookup->Sid, "s") << c.name;
  }
}

TEST_F(CollectionsTest, DeletesAnswerWithoutBody) {
  const std::pair<const char*, const char*> cases[] = {
      {"/t1/ambry/v1beta1/collections/c1", "collection"},
      {"/t1/ambry/v1beta1/collections/c1/indexes/i%201", "index"},
  };
  // The records are not cleared between rows: each target belongs to another operation, so both
  // counts must be 1 after the loop. If the path to an index also ran the collection's delete,
  // that count would be 2.
  for (const auto& [target, what] : cases) {
    TestAnswer a = driver_.Serve(NewRequest("DELETE", target, std::nullopt));
    EXPECT_EQ(a.status, 204) << what;
    // A 204 has no content, so it must not announce a type either.
    EXPECT_FALSE(a.headers.Has("Content-Type")) << what;
    EXPECT_EQ(a.body, "") << what;
  }
  ASSERT_EQ(delete_.calls, 1);
  EXPECT_EQ(delete_.last->Collection, "c1");
  ASSERT_EQ(delete_index_.calls, 1);
  EXPECT_EQ(delete_index_.last->Collection, "c1");
  EXPECT_EQ(delete_index_.last->Index, "i 1");
}

TEST_F(CollectionsTest, MaintenanceAnswerHasNoBody) {
  maintenance_ = true;
  TestAnswer a = driver_.Serve(NewRequest("DELETE", "/t1/ambry/v1beta1/collections/c1/indexes/i", std::nullopt));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "");
}

// Presence is checked with Has first: an empty encoding must leave the header out, not send it
// with an empty value.
TEST_F(CollectionsTest, StatsContentEncoding) {
  const std::pair<const char*, bool> cases[] = {{"", false}, {"gzip", true}};
  for (const auto& [encoding, present] : cases) {
    encoding_ = encoding;
    TestAnswer a = driver_.Serve(NewRequest("GET", "/t1/ambry/v1beta1/collections/c1/stats", std::nullopt));
    EXPECT_EQ(a.status, 200) << encoding;
    EXPECT_EQ(a.headers.Has("Content-Encoding"), present) << encoding;
    if (present) {
      EXPECT_EQ(a.headers.Get("Content-Encoding"), "gzip");
    }
  }
}

}  // namespace
}  // namespace restapi::operations
