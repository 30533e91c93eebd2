// Record writes against a real tenant database: version checks, insert and
// upsert lists, conditional writes limited to one record, deletes, limits
// and the last-modified bookkeeping.
#include "ambry/record_writes.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ambry/query/commands.h"
#include "ambry/collection_fixture_test.h"
#include "lib/json/value.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace json = lib::json;
using testing::LogCapture;

// A text that fails to parse records a non-fatal failure showing that text and yields a default
// Value, so the calling test runs on and can fail again further down.
json::Value doc(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Keeps the order of the texts, which matters where a list repeats a key and the last entry has to
// win.
std::vector<json::Value> docs(std::initializer_list<std::string_view> texts) {
  std::vector<json::Value> out;
  for (std::string_view t : texts) out.push_back(doc(t));
  return out;
}

// Fixture that gives a test its own collection, named in c_, and helpers that write to it with
// "u1" as the default owner. Expected rows are written as owner|key|document|version, so one
// string comparison covers the stored owner, the content and the version count.
class RecordWritesTest : public testing::CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    c_ = newCollection("writes");
  }

  // The last argument, false, leaves the last-modified time alone. Tests that look at lastModified
  // depend on this: rows seeded through here leave it at "NULL" until the write under test.
  lib::Result<WrittenKeys> insert(std::initializer_list<std::string_view> texts, bool allowUpdates,
                                  std::string_view owner = "u1") {
    return InsertRecords(lib::Context(), tenant(), "tenant", c_, allowUpdates, owner, docs(texts), false);
  }
  // Inserts with updates off, so seeding a key the owner already has fails instead of raising its
  // version. The ASSERT leaves this helper but not the calling test, which goes on after a failed
  // seed.
  void seed(std::initializer_list<std::string_view> texts, std::string_view owner = "u1") {
    auto r = insert(texts, false, owner);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Writes the version column directly, past the code under test. The WHERE names no owner, so the
  // key's row changes for each owner that has one. An UPDATE that matches no row still succeeds in
  // SQL, so the key must be seeded first. The key is pasted into the statement and must not
  // contain a quote.
  void setVersion(std::string_view key, int64_t version) {
    ASSERT_TRUE(exec("UPDATE tenant." + quoted(HashedCollectionName(c_)) + " SET _version = " +
                     std::to_string(version) + " WHERE _key = '" + std::string(key) + "'")
                    .ok());
  }
  // An empty version replaces whatever version is stored; a number must equal the stored one. The
  // same owner is passed on both sides of the key, and last-modified bookkeeping is off.
  lib::Error put(std::optional<int64_t> version, std::string_view key, std::string_view text,
                 std::string_view owner = "u1") {
    return PutRecordWithVersion(lib::Context(), tenant(), "tenant", c_, version, owner, key, owner, doc(text), false);
  }
  // Makes the collection's catalog update fail, as a broken catalog would.
  void breakLastModifiedUpdate() {
    // Raising an exception in a BEFORE trigger aborts the UPDATE that fired it. OR REPLACE lets
    // this helper run again in the same database.
    ASSERT_TRUE(exec("CREATE OR REPLACE FUNCTION refuse_catalog_update() RETURNS trigger AS $$ BEGIN RAISE "
                     "EXCEPTION 'catalog is read-only'; END $$ LANGUAGE plpgsql")
                    .ok());
    // The WHEN clause limits the refusal to this collection's catalog row, so updates for other
    // collections still work. The hashed name keeps the triggers of different collections apart.
    ASSERT_TRUE(exec("CREATE TRIGGER refuse_" + HashedCollectionName(c_) +
                     " BEFORE UPDATE ON collections FOR EACH ROW WHEN (OLD.name = '" + c_ +
                     "') EXECUTE FUNCTION refuse_catalog_update()")
                    .ok());
  }

  // The helpers read this at each call, so a test can point them at another collection by
  // assigning a new name.
  std::string c_;
};

// The stored version goes from 3 to 4 on a matching replace, stays at 4 on a stale one, and
// reaches 5 on a replace without a version.
TEST_F(RecordWritesTest, ReplaceChecksTheVersion) {
  seed({R"({"_key":"k","a":1})"});
  // Starts away from 0, the version of a fresh insert, so that a match on 3 can't be confused with
  // a default.
  setVersion("k", 3);
  EXPECT_EQ(codeOf(put(3, "k", R"({"a":2})")), "");
  EXPECT_EQ(records(c_), (std::vector<std::string>{R"(u1|k|{"a": 2}|4)"}));

  // The record is at version 4 by now, so 2 is out of date. The refusal must leave both document
  // and version as they were.
  lib::Error stale = put(2, "k", R"({"a":3})");
  EXPECT_TRUE(stale.Is(errors::ErrPreconditionFailed)) << stale.Message();
  EXPECT_EQ(records(c_), (std::vector<std::string>{R"(u1|k|{"a": 2}|4)"}));

  // Leaving out the version skips the comparison but not the increment. Otherwise a writer still
  // holding version 4 could overwrite this change unnoticed.
  EXPECT_EQ(codeOf(put(std::nullopt, "k", R"({"a":4})")), "");
  EXPECT_EQ(records(c_), (std::vector<std::string>{R"(u1|k|{"a": 4}|5)"}));
}

// Replaces never create a record, and a missing one gives a different error depending on whether a
// version was sent: NotFound without, PreconditionFailed with.
TEST_F(RecordWritesTest, ReplaceIdentityAndMissingRecords) {
  seed({R"({"_key":"k","a":1})"});
  struct Case {
    const char* name;
    // Version 0 on a missing key is still a failed precondition; it doesn't mean "create if
    // absent".
    std::optional<int64_t> version;
    const char* key;
    const char* document;
    const char* code;     // "" for success
    const char* message;  // checked when not empty
  };
  const Case cases[] = {
      {"key member equal to the URL key", std::nullopt, "k", R"({"_key":"k","a":2})", "", ""},
      {"other key member", std::nullopt, "k", R"({"_key":"x","a":3})", "InvalidKey",
       "Cannot update '_key' for an existing document"},
      {"owner member dropped", std::nullopt, "k", R"({"_user":"someone","a":4})", "", ""},
      {"missing record without version", std::nullopt, "gone", R"({"a":5})", "NotFound", "Could not find object"},
      {"missing record with version", 0, "gone", R"({"a":6})", "PreconditionFailed", ""},
      {"reserved member", std::nullopt, "k", R"({"_id":1})", "ReservedFieldNotAllowed", ""},
      {"not an object", std::nullopt, "k", R"([1])", "InvalidJSON", ""},
  };
  // The cases run in order on one record. It starts at version 0 and two replaces are accepted,
  // {"a":2} and then {"a":4}, so it ends as {"a": 4} at version 2. A new accepted case changes
  // that final row.
  for (const Case& c : cases) {
    lib::Error err = put(c.version, c.key, c.document);
    EXPECT_EQ(codeOf(err), c.code) << c.name;
    if (*c.message != '\0') {
      EXPECT_EQ(err.Message(), c.message) << c.name;
    }
  }
  // Only the accepted replacements changed the record; nothing was created.
  EXPECT_EQ(records(c_), (std::vector<std::string>{R"(u1|k|{"a": 4}|2)"}));

  // With the owner taken from the document, another owner is refused.
  cfg::Feature.KeepUserFieldFromDocument = true;
  // The same "_user" member was silently dropped in the table above. With the switch on it counts
  // as the document's owner, and "someone" differs from the stored "u1".
  lib::Error err = put(std::nullopt, "k", R"({"_user":"someone","a":7})");
  EXPECT_EQ(codeOf(err), "InvalidUser");
  EXPECT_EQ(err.Message(), "Cannot update '_user' for an existing document");
}

// Repeats within one list are settled before conflicts with stored rows matter, so the outcome is
// the same with updates on or off.
TEST_F(RecordWritesTest, InsertKeepsTheLastOfRepeatedKeys) {
  for (bool allowUpdates : {true, false}) {
    // A new collection per pass is needed: rows left by the first pass would make the second, with
    // updates off, fail on a key conflict.
    c_ = newCollection("repeat");
    auto r = insert({R"({"_key":"A","v":1})", R"({"_key":"B","v":2})", R"({"_key":"A","v":3})"}, allowUpdates);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Three documents give two keys, since the dropped first "A" isn't reported. The order of the
    // keys isn't checked here.
    EXPECT_EQ(r->keys.size(), 2u);
    EXPECT_EQ(r->owners, (std::vector<std::string>{"u1", "u1"}));
    // "A" holds the last value, 3, at version 0. Version 1 would mean the list had been written as
    // an insert followed by an update.
    EXPECT_EQ(records(c_), (std::vector<std::string>{R"(u1|A|{"v": 3}|0)", R"(u1|B|{"v": 2}|0)"}))
        << "allowUpdates " << allowUpdates;
  }
}

// Sends the same list twice, first without and then with updates, against a collection that
// already stores "A".
TEST_F(RecordWritesTest, InsertOfAStoredKey) {
  seed({R"({"_key":"A","v":1})"});
  // Without updates the whole list fails.
  auto conflict = insert({R"({"_key":"N","v":0})", R"({"_key":"A","v":2})"}, false);
  ASSERT_FALSE(conflict.ok());
  EXPECT_TRUE(conflict.error().Is(errors::ErrKeyConflict)) << conflict.error().Message();
  // "N" is absent although it came before the conflicting "A" in the list, so the insert is all or
  // nothing.
  EXPECT_EQ(records(c_), (std::vector<std::string>{R"(u1|A|{"v": 1}|0)"}));

  // With updates the stored row gets a new version, new rows start at 0.
  auto upsert = insert({R"({"_key":"N","v":0})", R"({"_key":"A","v":2})"}, true);
  ASSERT_TRUE(upsert.ok()) << upsert.error().Message();
  EXPECT_EQ(records(c_), (std::vector<std::string>{R"(u1|A|{"v": 2}|1)", R"(u1|N|{"v": 0}|0)"}));
}

TEST_F(RecordWritesTest, InsertGeneratesMissingKeys) {
  auto r = insert({R"({"v":1})"}, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->keys.size(), 1u);
  // The key is generated during the insert, so its length is checked here and its value is used
  // below.
  EXPECT_EQ(r->keys[0].size(), 24u);
  // Building the expected row from the returned key proves that the caller is told the key that
  // was really stored.
  EXPECT_EQ(records(c_), (std::vector<std::string>{"u1|" + r->keys[0] + R"(|{"v": 1}|0)"}));

  // The valid "ok" comes first, yet the count stays at 1: one refused document keeps the whole
  // list out.
  auto bad = insert({R"({"_key":"ok","v":1})", R"({"_doc":1})"}, false);
  EXPECT_EQ(codeOf(bad.error()), "ReservedFieldNotAllowed");
  EXPECT_EQ(countRecords(c_), 1);
}

// Four of the five rows have t equal to "x". The owner narrows them to a, b and c, and key order
// then picks a.
TEST_F(RecordWritesTest, ConditionalUpdateChangesOnlyTheSmallestKey) {
  // "b" is inserted before "a", so picking the first inserted row instead of the smallest key
  // would show up.
  seed({R"({"_key":"b","t":"x"})", R"({"_key":"a","t":"x"})", R"({"_key":"c","t":"x"})", R"({"_key":"d","t":"y"})"});
  // "0" sorts before "a" and matches t, so it would be the one changed if the condition's own
  // "_user" were followed.
  seed({R"({"_key":"0","t":"x"})"}, "other");
  auto r = ConditionalUpdateRecords(lib::Context(), tenant(), "tenant", c_, doc(R"({"t":"x","_user":"other"})"), "u1",
                                    doc(R"({"n":1})"), false, false, true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->keys, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r->owners, (std::vector<std::string>{"u1"}));
  // The caller's owner replaced the condition's; the merge is a new version.
  EXPECT_EQ(records(c_), (std::vector<std::string>{R"(other|0|{"t": "x"}|0)", R"(u1|a|{"n": 1, "t": "x"}|1)",
                                                   R"(u1|b|{"t": "x"}|0)", R"(u1|c|{"t": "x"}|0)",
                                                   R"(u1|d|{"t": "y"}|0)"}));
  // The last argument of the update above was true, which asks for the last-modified time to be
  // set.
  EXPECT_NE(lastModified(c_), "NULL");

  // Nothing matches: no keys, no error, no last-modified update.
  const std::string c2 = newCollection("nomatch");
  // Last-modified is asked for here too, so the "NULL" below shows it was skipped because no row
  // changed. That needs a new collection, as c_ already has a time.
  auto none = ConditionalUpdateRecords(lib::Context(), tenant(), "tenant", c2, doc(R"({"t":"z"})"), "u1",
                                       doc(R"({"n":1})"), false, false, true);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->keys.empty());
  EXPECT_EQ(lastModified(c2), "NULL");
}

// A replace that read the record before a merge must not overwrite it.
TEST_F(RecordWritesTest, ConditionalUpdateBumpsVersion) {
  seed({R"({"_key":"k","a":1})"});
  // The merge adds b beside a and moves the version from 0 to 1, although no version was passed
  // in.
  auto merged = ConditionalUpdateRecords(lib::Context(), tenant(), "tenant", c_, doc(R"({"a":1})"), "u1",
                                         doc(R"({"b":2})"), false, false, false);
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  // Version 0 is what a reader saw before the merge. If merges left the version alone, this
  // replace would succeed and lose b.
  EXPECT_TRUE(put(0, "k", R"({"a":9})").Is(errors::ErrPreconditionFailed));
  EXPECT_EQ(records(c_), (std::vector<std::string>{R"(u1|k|{"a": 1, "b": 2}|1)"}));
}

// Refused conditional writes must name the reason and leave the record untouched. Without the
// non-empty condition rule, an empty condition would match any record of the owner and change an
// arbitrary one.
TEST_F(RecordWritesTest, ConditionalWriteRefusals) {
  seed({R"({"_key":"k","a":1})"});
  struct Case {
    const char* name;
    const char* condition;
    const char* update;  // nullptr: a conditional delete
    const char* code;
    const char* message;
  };
  // Where an update holds both "_user" and "_doc", the message names "_doc" although "_user" is
  // written first in the text.
  const Case cases[] = {
      {"update without condition", "null", R"({"b":1})", "InvalidQuery",
       "Conditional update requires a non-empty condition"},
      {"update with empty condition", "{}", R"({"b":1})", "InvalidQuery",
       "Conditional update requires a non-empty condition"},
      {"empty update", R"({"a":1})", "{}", "InvalidQuery", "Conditional update requires a non-empty update"},
      {"update of _id", R"({"a":1})", R"({"_id":1})", "ReservedFieldNotAllowed",
       "Field '_id' is reserved and not allowed"},
      {"update of _doc before _user", R"({"a":1})", R"({"_user":"x","_doc":1})", "ReservedFieldNotAllowed",
       "Field '_doc' is reserved and not allowed"},
      {"update of _key", R"({"a":1})", R"({"_key":"x"})", "ReservedFieldNotAllowed",
       "Field '_key' is reserved and not allowed"},
      {"update with an empty member name", R"({"a":1})", R"({"":1})", "InvalidJSON",
       "Field identifiers cannot be empty"},
      {"bad condition", R"({"a":{"$nope":1}})", R"({"b":1})", "InvalidQuery", ""},
      {"delete without condition", "{}", nullptr, "InvalidQuery", "Conditional delete requires a non-empty condition"},
  };
  for (const Case& c : cases) {
    // A null update selects the delete call; both branches reduce to the error so that one set of
    // checks serves them.
    lib::Error err =
        c.update != nullptr
            ? ConditionalUpdateRecords(lib::Context(), tenant(), "tenant", c_, doc(c.condition), "u1", doc(c.update),
                                       false, false, false)
                  .error()
            : ConditionalDeleteRecords(lib::Context(), tenant(), "tenant", c_, doc(c.condition), "u1", false, false,
                                       false)
                  .error();
    EXPECT_EQ(codeOf(err), c.code) << c.name;
    // An empty message in the table means that only the code is compared.
    if (*c.message != '\0') {
      EXPECT_EQ(err.Message(), c.message) << c.name;
    }
  }
  // Still version 0, so none of the refused calls got as far as writing.
  EXPECT_EQ(records(c_), (std::vector<std::string>{R"(u1|k|{"a": 1}|0)"}));
}

// The condition matches a, b and c, since t is 1, 1 and 2, but one call removes a single record
// and returns its key.
TEST_F(RecordWritesTest, ConditionalDeleteRemovesOnlyTheSmallestKey) {
  seed({R"({"_key":"b","t":1})", R"({"_key":"a","t":1})", R"({"_key":"c","t":2})"});
  auto r = ConditionalDeleteRecords(lib::Context(), tenant(), "tenant", c_, doc(R"({"t":{"$gte":1}})"), "u1", false,
                                    false, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->keys, (std::vector<std::string>{"a"}));
  EXPECT_EQ(records(c_), (std::vector<std::string>{R"(u1|b|{"t": 1}|0)", R"(u1|c|{"t": 2}|0)"}));
}

// Pins the exact SQL. A candidate query picks one row by key order and locks it with FOR UPDATE,
// and the outer statement touches just that row. The outer match needs _user as well as _key,
// because two owners can have the same key.
TEST_F(RecordWritesTest, LimitConditionalMutationToOneText) {
  Statement del = NewDelete("tenant", "t");
  // Marks where the statement ends and its condition begins. The text after this offset moves into
  // the candidate query, and the text before it stays as the outer statement.
  const size_t head = del.Cmd.size();
  del.Cmd += " WHERE x = $1";
  // The condition keeps its $1 after the move, so the bound arguments need no renumbering. A
  // DELETE joins the candidate through USING, an UPDATE through FROM.
  limitConditionalMutationToOne(del, "tenant", "t", head);
  EXPECT_EQ(del.Cmd,
            "WITH RECURSIVE candidate AS (SELECT _user AS candidate_user, _key AS candidate_key FROM "
            "\"tenant\".\"t\" WHERE x = $1 ORDER BY _key ASC LIMIT 1 FOR UPDATE) DELETE FROM \"tenant\".\"t\" USING "
            "candidate WHERE _user = candidate.candidate_user AND _key = candidate.candidate_key");
  Statement up = NewConditionalUpdate("tenant", "t", "{}");
  // An offset equal to the full length means there is no condition, so the candidate query has no
  // WHERE. The $1 left in the outer statement is the merged document.
  limitConditionalMutationToOne(up, "tenant", "t", up.Cmd.size());
  EXPECT_EQ(up.Cmd,
            "WITH RECURSIVE candidate AS (SELECT _user AS candidate_user, _key AS candidate_key FROM "
            "\"tenant\".\"t\" ORDER BY _key ASC LIMIT 1 FOR UPDATE) UPDATE \"tenant\".\"t\" SET _doc = _doc || "
            "$1::jsonb, _version = _version + 1 FROM candidate WHERE _user = candidate.candidate_user AND _key = "
            "candidate.candidate_key");
}

// The returned flag means "not found": false after a record was deleted, true when there was none
// to delete.
TEST_F(RecordWritesTest, DeleteByKey) {
  seed({R"({"_key":"a"})", R"({"_key":"b"})"});
  auto gone = DeleteRecordByKeyImproved(lib::Context(), tenant(), "tenant", c_, false, "u1", "a");
  ASSERT_TRUE(gone.ok()) << gone.error().Message();
  EXPECT_FALSE(*gone);
  EXPECT_EQ(records(c_), (std::vector<std::string>{"u1|b|{}|0"}));

  // Another owner's key, and a missing one: not found, and the collection
  // still counts as modified.
  EXPECT_EQ(lastModified(c_), "NULL");
  // "b" exists, but for u1. The true before the owner asks for the last-modified time, which this
  // call sets even though it deletes no record.
  auto missing = DeleteRecordByKeyImproved(lib::Context(), tenant(), "tenant", c_, true, "u2", "b");
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_TRUE(*missing);
  EXPECT_EQ(countRecords(c_), 1);
  EXPECT_NE(lastModified(c_), "NULL");
}

// Unlike the conditional writes, this delete removes every match and takes its owner from the
// query itself.
TEST_F(RecordWritesTest, DeleteByQuery) {
  seed({R"({"_key":"a","n":1})", R"({"_key":"b","n":2})", R"({"_key":"c","n":3})"});
  seed({R"({"_key":"a","n":1})"}, "u2");
  // For u1, n below 3 matches a and b. The a of u2 matches on n as well and survives only through
  // the "_user" member.
  lib::Error err =
      DeleteRecords(lib::Context(), tenant(), "tenant", c_, doc(R"({"n":{"$lt":3},"_user":"u1"})"), false, false, true);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(records(c_), (std::vector<std::string>{R"(u1|c|{"n": 3}|0)", R"(u2|a|{"n": 1}|0)"}));
  EXPECT_NE(lastModified(c_), "NULL");

  // An unknown operator is refused before any row goes; the count below is still 2.
  EXPECT_EQ(codeOf(DeleteRecords(lib::Context(), tenant(), "tenant", c_, doc(R"({"n":{"$bad":1}})"), false, false,
                                 false)),
            "InvalidQuery");
  EXPECT_EQ(countRecords(c_), 2);

  // An empty query empties the table for every owner.
  ASSERT_TRUE(DeleteRecords(lib::Context(), tenant(), "tenant", c_, doc("{}"), false, false, false).ok());
  EXPECT_EQ(countRecords(c_), 0);
}

// A tenant without a database is reported with the same error as a collection without a table, so
// callers have one case to handle.
TEST_F(RecordWritesTest, TenantWithoutDatabase) {
  // The process id keeps test runs side by side from using the same name.
  const std::string missing = "nodb" + std::to_string(getpid());
  const lib::Context ctx;
  // Serves as document, condition and update alike. It must not be empty, since the conditional
  // writes refuse an empty condition or update.
  const json::Value d = doc(R"({"a":1})");
  const lib::Error errs[] = {
      PutRecordWithVersion(ctx, missing, "tenant", "c", std::nullopt, "u", "k", "u", d, false),
      InsertRecords(ctx, missing, "tenant", "c", false, "u", {d}, false).error(),
      ConditionalUpdateRecords(ctx, missing, "tenant", "c", d, "u", d, false, false, false).error(),
      ConditionalDeleteRecords(ctx, missing, "tenant", "c", d, "u", false, false, false).error(),
      DeleteRecordByKeyImproved(ctx, missing, "tenant", "c", false, "u", "k").error(),
      DeleteRecords(ctx, missing, "tenant", "c", d, false, false, false),
  };
  for (const lib::Error& err : errs) EXPECT_TRUE(err.Is(errors::ErrNoSuchCollection)) << err.Message();
  // A collection without a table.
  EXPECT_EQ(codeOf(InsertRecords(ctx, tenant(), "tenant", "nothing-here", false, "u", {d}, false).error()),
            "NoSuchCollection");
}

// Records each check; refuses the one named.
class RecordingLimiter : public limiterStrategy {
 public:
  // The argument is a prefix of the check to refuse; an empty one lets everything through.
  explicit RecordingLimiter(std::string refuse) : refuse_(std::move(refuse)) {}
  lib::Error CheckIfCollectionLimiterAllows(std::string_view, std::string_view collection,
                                            const lib::Context&) override {
    return note("collection:" + std::string(collection), errors::ErrExceededCollectionStorageQuota);
  }
  // Both read checks record the same text without the size, as the write tests expect no read
  // checks.
  lib::Error CheckIfReadLimiterAllows(std::string_view, const lib::Context&, int64_t) override {
    return note("read", errors::ErrExceededReadIOLimit);
  }
  lib::Error CheckIfReadLimiterAllowsOrWait(std::string_view, const lib::Context&, int64_t) override {
    return note("read", errors::ErrExceededReadIOLimit);
  }
  lib::Error CheckIfStorageLimiterAllows(std::string_view, const lib::Context&) override {
    return note("storage", errors::ErrExceededStorageQuota);
  }
  // The size is part of the recorded text, so tests can see how many bytes a write was charged
  // for.
  lib::Error CheckIfWriteLimiterAllows(std::string_view, const lib::Context&, int64_t size) override {
    return note("write:" + std::to_string(size), errors::ErrExceededWriteIOLimit);
  }
  // Recorded under its own name, which still begins with "write", so refusing "write" covers the
  // waiting form too.
  lib::Error CheckIfWriteLimiterAllowsOrWait(std::string_view, const lib::Context&, int64_t size) override {
    return note("writeOrWait:" + std::to_string(size), errors::ErrExceededWriteIOLimit);
  }
  // Returns a copy made under the lock, so the caller can compare it while other checks are still
  // being recorded.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  lib::Error note(std::string call, const lib::Error& refusal) {
    std::lock_guard lock(mu_);
    // Must be worked out before call is moved from on the next line. The test for an empty refuse_
    // is needed because any string starts with the empty one. A refused check is still recorded
    // and so counts among the calls.
    const bool refused = call.starts_with(refuse_) && !refuse_.empty();
    calls_.push_back(std::move(call));
    return refused ? refusal : lib::Error();
  }
  const std::string refuse_;
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

TEST_F(RecordWritesTest, LimitsAreCheckedInOrderBeforeTheWrite) {
  // Seeded before a limiter is installed, so the insert's own checks don't appear in the recorded
  // calls.
  seed({R"({"_key":"k","a":1})"});
  const std::string coll = "collection:" + c_;
  struct Case {
    const char* refuse;
    const char* code;
    // How many checks are expected to run, the refusing one included.
    size_t calls;
  };
  const Case cases[] = {
      {"", "", 3},
      {"write", "ExceededWriteIOLimit", 1},
      {"storage", "ExceededStorageQuota", 2},
      {"collection", "ExceededCollectionStorageQuota", 3},
  };
  for (const Case& c : cases) {
    // A new limiter per case starts with an empty list of calls.
    auto limiter = std::make_shared<RecordingLimiter>(c.refuse);
    setTenantLimiterStrategy(limiter);
    // {"a":2} is 7 bytes.
    EXPECT_EQ(codeOf(put(std::nullopt, "k", R"({"a":2})")), c.code) << c.refuse;
    const std::vector<std::string> all = {"write:7", "storage", coll};
    // Compares with the leading part of the full order. Refusing "storage", for example, must
    // leave exactly "write:7" and "storage", because the first refusal ends the checks.
    EXPECT_EQ(limiter->calls(), std::vector<std::string>(all.begin(), all.begin() + c.calls)) << c.refuse;
  }
  // Only the unrefused replace ran.
  EXPECT_EQ(records(c_), (std::vector<std::string>{R"(u1|k|{"a": 2}|1)"}));

  auto limiter = std::make_shared<RecordingLimiter>("write");
  setTenantLimiterStrategy(limiter);
  EXPECT_EQ(codeOf(insert({R"({"_key":"n"})"}, false).error()), "ExceededWriteIOLimit");
  EXPECT_EQ(codeOf(ConditionalUpdateRecords(lib::Context(), tenant(), "tenant", c_, doc(R"({"a":2})"), "u1",
                                            doc(R"({"b":1})"), false, false, false)
                       .error()),
            "ExceededWriteIOLimit");
  // Deletes check no limit.
  auto deleted = DeleteRecordByKeyImproved(lib::Context(), tenant(), "tenant", c_, false, "u1", "k");
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(*deleted);
  // One call from the refused insert and one from the refused update. The delete added none, and
  // it went through although this limiter refuses writes.
  EXPECT_EQ(limiter->calls().size(), 2u);
}

// The write has committed when the catalog update fails: the request is
// answered as done (a retry would meet its own write), and the failure logged.
TEST_F(RecordWritesTest, FailedLastModifiedUpdateAfterCommit) {
  // Must come before the writes, so that each of the three meets the failing catalog update.
  breakLastModifiedUpdate();
  LogCapture logs;
  // The log capture's context goes into each write, which is how the failures reach logs.
  auto r = InsertRecords(logs.context(), tenant(), "tenant", c_, false, "u1", docs({R"({"_key":"k"})"}), true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Expecting version 0 works only if the insert above really committed, and the delete below in
  // turn needs this record to exist.
  EXPECT_EQ(PutRecordWithVersion(logs.context(), tenant(), "tenant", c_, 0, "u1", "k", "u1", doc(R"({"a":1})"), true)
                .Message(),
            "");
  auto gone = DeleteRecordByKeyImproved(logs.context(), tenant(), "tenant", c_, true, "u1", "k");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  auto failures = logs.withMessage("Failed to update the collection's last modified time after a write");
  // One failure per write: insert, replace and delete. The ASSERT also guards the indexing below.
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(LogCapture::text(failures[0], "collection"), c_);
  EXPECT_NE(LogCapture::text(failures[0], "error"), "");
  EXPECT_EQ(lastModified(c_), "NULL");
}

}  // namespace
}  // namespace ambry
