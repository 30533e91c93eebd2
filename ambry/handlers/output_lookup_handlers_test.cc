// The output-lookup job handlers through the router and chain on the
// PostgreSQL fixture: a job's round trip and the job ids that must not
// reach the store.
#include "ambry/handlers/output_lookup_handlers.h"

#include <gtest/gtest.h>

#include "ambry/catalog/metadata_commands.h"
#include "ambry/handlers/handler_fixture_test.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace json = lib::json;
using Keys = std::vector<std::string>;

// Routes the three operations to the real handlers over the fixture's services. Each test gets a
// new tenant whose collection tgt holds two records, so the jobs and rows of one test do not show
// up in another.
class OutputLookupHandlersTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    namespace o = restapi::operations;
    driver_->Install<o::OutputLookupCreateJob>(
        [this](o::OutputLookupCreateJobParams p) { return OutputLookupCreateJobHandler(services_, std::move(p)); });
    driver_->Install<o::OutputLookupInsertRecords>([this](o::OutputLookupInsertRecordsParams p) {
      return OutputLookupInsertRecordsHandler(services_, std::move(p));
    });
    driver_->Install<o::OutputLookupCommitJob>(
        [this](o::OutputLookupCommitJobParams p) { return OutputLookupCommitJobHandler(services_, std::move(p)); });
    tenant_ = newTenant("o");
    createCollection(tenant_, "tgt", {"v"});
    insert(tenant_, "tgt", {{"nobody", "old1", R"({"v":"a"})"}, {"nobody", "old2", R"({"v":"b"})"}});
  }

  std::string base() const { return "/" + tenant_ + "/ambry/v1beta1/outputlookups"; }
  // Returns the new job's id, or an empty string if the answer has none. The sid is pasted into
  // the JSON text unescaped, so it must not contain quotes or backslashes.
  std::string createJob(std::string_view sid) {
    ops::TestAnswer a =
        serve(ops::PostRequest(base(), R"({"collection":"tgt","lookup":"lk","sid":")" + std::string(sid) + "\"}"));
    EXPECT_EQ(a.status, 200) << a.body;
    const json::Value answer = a.json();
    const json::Value* id = answer.Find("id");
    return id ? std::string(id->as_string()) : "";
  }
  // Builds a JSON list for the half-open range from..to. Adding 100000 keeps the keys six digits
  // wide, so text order equals number order: records(0, 2) gives n100000 and n100001 with the
  // values "0" and "1".
  static std::string records(int from, int to) {
    std::string body = "[";
    for (int i = from; i < to; ++i) {
      if (i > from) body += ",";
      body += R"({"_key":"n)" + std::to_string(100000 + i) + R"(","v":")" + std::to_string(i) + "\"}";
    }
    return body + "]";
  }
  ops::TestAnswer insertInto(const std::string& job, const std::string& body, std::string_view query = "") {
    return serve(ops::PostRequest(base() + "/" + job + "/records" + std::string(query), body));
  }
  ops::TestAnswer commit(const std::string& job) { return serve(ops::PostRequest(base() + "/" + job + "/commit", "{}")); }
  int64_t count(std::string_view sql) {
    // Starts at -1 so that a failed query cannot pass for a count of zero.
    int64_t n = -1;
    lib::Error err = DB(tenant_, Write)->SelectOne(lib::Context(), lib::sql::sqlx::NewCommand("n", std::string(sql)), n);
    EXPECT_TRUE(err.ok()) << err.Message();
    return n;
  }
  Keys exportFields(std::string_view collection) {
    Keys out;
    lib::Error err = DB(tenant_, Write)
                         ->Select(lib::Context(),
                                  NewSelectExportConfigurationFields(collection, HashedCollectionName(collection)),
                                  [&](lib::sql::pg::Rows& r) -> std::pair<int64_t, lib::Error> {
                                    while (r.Next()) out.push_back(std::string(r.Text(0)));
                                    // Err is read after the loop, so a read that broke off midway
                                    // is reported as a failure and not taken for a short list.
                                    return {static_cast<int64_t>(out.size()), r.Err()};
                                  });
    EXPECT_TRUE(err.ok()) << err.Message();
    return out;
  }
  // Looks the table up by its hashed name, so after a commit the count describes whatever table
  // then stands in the target's place.
  int64_t indexesOf(std::string_view collection) {
    return count("SELECT count(*) FROM pg_indexes WHERE schemaname = 'tenant' AND tablename = '" +
                 HashedCollectionName(collection) + "'");
  }

  std::string tenant_;
};

TEST_F(OutputLookupHandlersTest, ACommittedJobReplacesTheTargetAndAnUncommittedOneLeavesIt) {
  // The index count and the export fields are noted before the commit because the replaced
  // collection must still have both afterwards.
  const int64_t indexes = indexesOf("tgt");
  ASSERT_FALSE(exec(tenant_, NewConfigureExportFields("tgt", HashedCollectionName("tgt"), {"v", "w"}, false)));
  ASSERT_EQ(exportFields("tgt"), (Keys{"v", "w"}));
  // This job is never committed; its five records must neither reach the target nor vanish when
  // the other job commits.
  const std::string untouched = createJob("s0");
  ASSERT_EQ(insertInto(untouched, records(0, 5)).status, 201);
  EXPECT_EQ(rows(tenant_, "tgt"), (Keys{"nobody/old1:a", "nobody/old2:b"}));

  const std::string job = createJob("s1");
  // The id joins lookup, target and sid with colons; its second part is where insert and commit
  // find the target's name.
  ASSERT_EQ(job, "lk:tgt:s1");
  ops::TestAnswer a = insertInto(job, records(0, 10000));
  ASSERT_EQ(a.status, 201) << a.body.substr(0, 200);
  EXPECT_EQ(a.json().as_array().size(), 10000u);
  EXPECT_EQ(a.json().as_array()[0].as_string(), "n100000");
  // A second batch into the same job adds to the first, so the staged collection holds 20000
  // records, the last with key 100000 + 19999 = n119999.
  ASSERT_EQ(insertInto(job, records(10000, 20000)).status, 201);
  EXPECT_EQ(rows(tenant_, "tgt").size(), 2u);
  a = commit(job);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "");
  const Keys after = rows(tenant_, "tgt");
  // Exactly 20000 rows means that old1 and old2 are gone: a commit replaces the target and does
  // not merge into it.
  ASSERT_EQ(after.size(), 20000u);
  EXPECT_EQ(after.front(), "nobody/n100000:0");
  EXPECT_EQ(after.back(), "nobody/n119999:19999");
  EXPECT_EQ(indexesOf("tgt"), indexes);
  EXPECT_EQ(exportFields("tgt"), (Keys{"v", "w"}));
  // The other job's clone is still staged and can be committed later.
  EXPECT_EQ(rows(tenant_, untouched).size(), 5u);
}

TEST_F(OutputLookupHandlersTest, OnlyAJobIdNamingAStagedCloneOfItsTargetIsWrittenOrCommitted) {
  // A real job exists, so the refusals below cannot come from the tenant simply having no clones.
  createJob("s1");
  // In turn: the live collection itself, an id without a sid, a well-formed id with no clone
  // behind it, and a real job's id with one part too many. Insert and commit must refuse each with
  // the same code.
  for (const std::string job : {"tgt", "lk:tgt", "lk:tgt:nosuch", "lk:tgt:s1:x"}) {
    SCOPED_TRACE(job);
    ops::TestAnswer a = insertInto(job, records(0, 1));
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(a.code(), "NoSuchCollection");
    a = commit(job);
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(a.code(), "NoSuchCollection");
  }
  EXPECT_EQ(rows(tenant_, "tgt"), (Keys{"nobody/old1:a", "nobody/old2:b"}));
  // The real job is still empty, so the insert under its lengthened id did not land in it.
  EXPECT_EQ(rows(tenant_, "lk:tgt:s1"), Keys{});
}

TEST_F(OutputLookupHandlersTest, ScopesAreCheckedOnTheTargetAndTheMigrationAnswerFollowsThem) {
  const std::string job = createJob("s1");
  auth_->refusals = {{"ambry.records.update", errors::ErrNotAuthorized}};
  // The refusal is set on tgt while the insert and commit requests carry only the job id, so a 404
  // below shows that the check was made on the target.
  auth_->refusedCollection = "tgt";
  // Without updates the refused scope is not asked for, so this insert succeeds and leaves the one
  // row expected at the end.
  EXPECT_EQ(insertInto(job, records(0, 1), "?allow_updates=false").status, 201);
  EXPECT_EQ(insertInto(job, records(1, 2)).status, 404);
  EXPECT_EQ(commit(job).status, 404);
  EXPECT_EQ(serve(ops::PostRequest(base(), R"({"collection":"tgt","lookup":"lk","sid":"s2"})")).status, 404);
  // Refusals must go first: the access check precedes the migration check and would still answer
  // 404.
  auth_->refusals.clear();
  migrating_.insert(tenant_);
  for (ops::TestAnswer a : {serve(ops::PostRequest(base(), R"({"collection":"tgt","lookup":"lk","sid":"s3"})")),
                            insertInto(job, records(2, 3)), commit(job)}) {
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "");
  }
  // Only n100000 is staged, so neither the refused insert nor the one during the migration wrote
  // its record.
  EXPECT_EQ(rows(tenant_, job), (Keys{"nobody/n100000:0"}));
  EXPECT_EQ(rows(tenant_, "tgt").size(), 2u);
}

}  // namespace
}  // namespace ambry::handlers
