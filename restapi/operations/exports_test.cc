/*
 * Sends requests through a router with stubbed handlers and checks what the client gets back and
 * what the handler was given. The fixture registers one stub per export operation, and each stub
 * records its call count and last bound parameters in a fixture member. The table tests clear that
 * record before each request, then expect either a failure with zero calls or a success with
 * exactly one. This pins down binding, validation and the writing of answers, while the export
 * logic itself plays no part.
 */
#include "restapi/operations/exports.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

// Binds Tenant to t1 and Collection to c1; each test appends the rest of the route and the query.
const std::string kBase = "/t1/ambry/v1beta1/internal/collections/c1";

// GoogleTest builds a new fixture for each TEST_F, so the records start empty in each test but are
// shared by the cases of one table.
class ExportsTest : public ::testing::Test {
 protected:
  // Registration takes place in the constructor body, when the members below already exist. The
  // stubs go on writing to these same members, so a test can read them after Serve returns.
  ExportsTest() {
    driver_.StubAnswer<ConfigureExport, ConfigureExportOK>(configure_);
    driver_.StubAnswer<GetExportConfiguration, GetExportConfigurationOK>(get_config_);
    driver_.StubAnswer<ExportCollection, ExportCollectionOK>(page_);
    driver_.StubAnswer<ExportCollectionCursor, ExportCollectionCursorOK>(cursor_);
    driver_.StubAnswer<ExportSnapshot, ExportSnapshotOK>(snapshot_);
    // Uses a handler of its own instead of the success stub, so that one operation exercises the
    // default answer with a chosen status.
    driver_.Stub<GetSnapshotInfo>(info_, [](GetSnapshotInfoParams&) -> ResponderPtr {
      return GetSnapshotInfoDefault{}.WithStatusCode(404);
    });
  }

  RouterDriver driver_;
  StubCalls<ConfigureExportParams> configure_;
  StubCalls<GetExportConfigurationParams> get_config_;
  StubCalls<ExportCollectionParams> page_;
  StubCalls<ExportCollectionCursorParams> cursor_;
  StubCalls<ExportSnapshotParams> snapshot_;
  StubCalls<GetSnapshotInfoParams> info_;
};

// Covers the three ways a body can fail: absent, decoded but without the list, and not decodable.
// The first two answer 422 and the last 400.
TEST_F(ExportsTest, ConfigureExportBody) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    Headers headers;
    int status;
    // Error code expected in the answer; success cases leave it empty because it is not checked
    // for them.
    const char* code;
    const char* message;  // nullptr: any
    size_t fields;        // of a bound request
  };
  // An empty object and a null list give the same message, since both leave the field unset. An
  // empty list passes with a count of 0. The last case pairs a bad Authorization header with a
  // valid body, so the header alone causes the failure.
  const Case cases[] = {
      {"empty list", R"({"exportFields":[]})", {}, 200, "", "", 0},
      {"fields, other keys ignored", R"({"exportFields":["a","b"],"x":1})", {}, 200, "", "", 2},
      {"no body", std::nullopt, {}, 422, "UnprocessableEntity", "exportConfiguration in body is required", 0},
      {"empty object", "{}", {}, 422, "UnprocessableEntity", "exportConfiguration.exportFields in body is required", 0},
      {"null fields", R"({"exportFields":null})", {}, 422, "UnprocessableEntity",
       "exportConfiguration.exportFields in body is required", 0},
      {"item not text", R"({"exportFields":[1]})", {}, 400, "InvalidJSON", nullptr, 0},
      {"bad token with a valid body", R"({"exportFields":[]})", {{"Authorization", "x"}}, 422,
       "UnprocessableEntity", "Authorization in header should match '^Bearer .+'", 0},
  };
  for (const Case& c : cases) {
    // Without this reset the count would carry over, and the second successful case would see 2
    // calls instead of 1.
    configure_ = {};
    TestAnswer a = driver_.Serve(NewRequest("PUT", kBase + "/configure/export", c.body, c.headers));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 200) {
      EXPECT_FALSE(a.headers.Has("Content-Type")) << c.name;
      EXPECT_EQ(a.body, "") << c.name;
      // The ASSERT checks end the test before the lines below dereference a request that was never
      // recorded.
      ASSERT_EQ(configure_.calls, 1) << c.name;
      ASSERT_TRUE(configure_.last->ExportConfiguration) << c.name;
      EXPECT_EQ(configure_.last->ExportConfiguration->ExportFields->size(), c.fields) << c.name;
      continue;
    }
    // A refused request must not reach the handler, whichever check refused it.
    EXPECT_EQ(configure_.calls, 0) << c.name;
    ExpectCodeAndMessage(a, c.code, c.message, c.name);
  }
}

// Covers a required text, a boolean with a default and an optional number in one query.
TEST_F(ExportsTest, CursorQuery) {
  struct Case {
    const char* query;
    const char* failure;  // nullptr: reaches the handler
    // A request that binds always has a value here because of the default; nullopt appears only in
    // the failing cases, where it is not compared.
    std::optional<bool> close;
    std::optional<int64_t> batch_size;
  };
  // TRUE and 1 read as true, while 0, no and an empty value read as false without an error. When
  // cursorId is repeated the last value counts, so c followed by an empty one is reported as
  // missing. With a bad batchSize and no cursorId, the answer names batchSize alone.
  const Case cases[] = {
      {"?cursorId=c", nullptr, false, std::nullopt},
      {"?cursorId=c&close=TRUE", nullptr, true, std::nullopt},
      {"?cursorId=c&close=1&batchSize=4", nullptr, true, 4},
      {"?cursorId=c&close=0", nullptr, false, std::nullopt},
      {"?cursorId=c&close=no", nullptr, false, std::nullopt},
      {"?cursorId=c&close=", nullptr, false, std::nullopt},
      {"?cursorId=c&batchsize=x", nullptr, false, std::nullopt},
      {"?cursorId=c&cursorId=", "cursorId in query is required", std::nullopt, std::nullopt},
      {"", "cursorId in query is required", std::nullopt, std::nullopt},
      {"?batchSize=x", "batchSize in query must be of type int64: \"x\"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    cursor_ = {};
    TestAnswer a = driver_.Serve(NewRequest("GET", kBase + "/cursor_export" + c.query, std::nullopt));
    if (c.failure != nullptr) {
      EXPECT_EQ(a.status, 422) << c.query;
      EXPECT_EQ(a.message(), c.failure) << c.query;
      EXPECT_EQ(cursor_.calls, 0) << c.query;
      continue;
    }
    // The stub sets no payload, so this also checks how an empty page is written.
    EXPECT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ(a.body, "[]\n") << c.query << ": an absent page is written as []";
    ASSERT_EQ(cursor_.calls, 1) << c.query;
    EXPECT_EQ(cursor_.last->CursorID, "c") << c.query;
    EXPECT_EQ(cursor_.last->Close, c.close) << c.query;
    EXPECT_EQ(cursor_.last->BatchSize, c.batch_size) << c.query;
  }
}

// Covers optional numbers, which may be absent or empty, and the spelling of the page size
// parameter.
TEST_F(ExportsTest, PageQuery) {
  struct Case {
    const char* query;
    const char* failure;  // nullptr: reaches the handler
    std::optional<int64_t> batchsize;
    std::optional<int64_t> count;
    std::optional<int64_t> offset;
    std::optional<bool> enable_mvl;
  };
  // Empty numbers bind as unset instead of failing. The third case adds batchSize=x, which is
  // ignored because this operation reads batchsize. In the last case both numbers are bad and only
  // batchsize is reported, although count comes first in the query.
  const Case cases[] = {
      {"", nullptr, std::nullopt, std::nullopt, std::nullopt, false},
      {"?count=&offset=&batchsize=", nullptr, std::nullopt, std::nullopt, std::nullopt, false},
      {"?batchsize=2&count=10&offset=5&enable_mvl=Yes&batchSize=x", nullptr, 2, 10, 5, true},
      {"?offset=1.5", "offset in query must be of type int64: \"1.5\"", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"?count=x&batchsize=y", "batchsize in query must be of type int64: \"y\"", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    page_ = {};
    TestAnswer a = driver_.Serve(NewRequest("GET", kBase + "/export" + std::string(c.query), std::nullopt));
    if (c.failure != nullptr) {
      EXPECT_EQ(a.status, 422) << c.query;
      EXPECT_EQ(a.message(), c.failure) << c.query;
      EXPECT_EQ(page_.calls, 0) << c.query;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ(a.body, "[]\n") << c.query;
    ASSERT_EQ(page_.calls, 1) << c.query;
    EXPECT_EQ(page_.last->Batchsize, c.batchsize) << c.query;
    EXPECT_EQ(page_.last->Count, c.count) << c.query;
    EXPECT_EQ(page_.last->Offset, c.offset) << c.query;
    EXPECT_EQ(page_.last->EnableMvl, c.enable_mvl) << c.query;
  }
}

// Covers required query values and the limits of int64.
TEST_F(ExportsTest, SnapshotQuery) {
  struct Case {
    const char* query;
    const char* failure;  // nullptr: reaches the handler
    int64_t chunk;
    const char* time;
  };
  // 9223372036854775807 is the largest int64 and binds; one more is refused as a type error
  // instead of wrapping or being clamped. A negative index and a time that is no date both bind,
  // which shows that neither is checked at this stage.
  const Case cases[] = {
      {"?chunkIndex=-1&latestSnapshotTime=whenever", nullptr, -1, "whenever"},
      {"?chunkIndex=9223372036854775807&latestSnapshotTime=2024-01-01T00:00:00Z", nullptr, INT64_MAX,
       "2024-01-01T00:00:00Z"},
      {"?chunkIndex=9223372036854775808&latestSnapshotTime=t",
       "chunkIndex in query must be of type int64: \"9223372036854775808\"", 0, ""},
      {"?chunkIndex=1.5&latestSnapshotTime=t", "chunkIndex in query must be of type int64: \"1.5\"", 0, ""},
      {"?latestSnapshotTime=t", "chunkIndex in query is required", 0, ""},
      {"?chunkIndex=&latestSnapshotTime=t", "chunkIndex in query is required", 0, ""},
      {"?chunkIndex=1", "latestSnapshotTime in query is required", 0, ""},
  };
  for (const Case& c : cases) {
    snapshot_ = {};
    TestAnswer a = driver_.Serve(NewRequest("GET", kBase + "/snapshot/export" + std::string(c.query), std::nullopt));
    if (c.failure != nullptr) {
      EXPECT_EQ(a.status, 422) << c.query;
      EXPECT_EQ(a.message(), c.failure) << c.query;
      EXPECT_EQ(snapshot_.calls, 0) << c.query;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ(a.body, "") << c.query << ": no payload, no body";
    ASSERT_EQ(snapshot_.calls, 1) << c.query;
    EXPECT_EQ(snapshot_.last->ChunkIndex, c.chunk) << c.query;
    EXPECT_EQ(snapshot_.last->LatestSnapshotTime, c.time) << c.query;
  }
}

// Shows the two object answers without a payload: a success keeps its 200 and an error keeps its
// chosen status, both with empty bodies.
TEST_F(ExportsTest, ObjectAnswersWithoutPayload) {
  TestAnswer config = driver_.Serve(NewRequest("GET", kBase + "/configure/export", std::nullopt));
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body, "");
  ASSERT_EQ(get_config_.calls, 1);
  EXPECT_EQ(get_config_.last->Collection, "c1");

  TestAnswer info = driver_.Serve(NewRequest("GET", kBase + "/snapshot/info", std::nullopt));
  EXPECT_EQ(info.status, 404);
  EXPECT_EQ(info.body, "") << "a default answer without payload writes only its status";
}

}  // namespace
}  // namespace restapi::operations
