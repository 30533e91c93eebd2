// Collections and indexes of real tenants on the test cluster.
#include "ambry/catalog/collections.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/indexes.h"
#include "ambry/catalog/metadata_commands.h"
#include "ambry/catalog/snapshot_cleanup.h"
#include "ambry/catalog/tenant_fixture_test.h"
#include "ambry/errors/ambry_error.h"
#include "lib/sql/sqlx/scan.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace sqlx = lib::sql::sqlx;
using testing::LogCapture;
using testing::serverRows;

// Success gives an empty string and a service error gives its code. Any other error gives its
// message, so a failed comparison prints what really came back.
std::string codeOf(const lib::Error& err) {
  if (!err) return "";
  const auto* e = errors::AsAmbryError(err);
  return e ? e->Code().String() : err.Message();
}

// Builds a definition in namespace "tenant" with no physical names, as a caller would pass it to
// CreateIndex. Expectations on stored definitions add the physical names themselves.
IndexDefinition index(std::string name, std::string collection, std::vector<IndexFieldDefinition> fields) {
  return IndexDefinition{std::move(name), std::move(collection), "tenant", {}, std::move(fields)};
}

TEST(IndexDefinitionTest, EqualsComparesFieldsAsMultisets) {
  const IndexDefinition ab = index("i", "c", {{"a", "ASC"}, {"b", "DESC"}});
  struct Case {
    std::string what;
    IndexDefinition other;
    bool equal;
  } cases[] = {
      {"same fields in another order", index("i", "c", {{"b", "DESC"}, {"a", "ASC"}}), true},
      {"physical names are not compared", IndexDefinition{"i", "c", "tenant", {"x"}, ab.Fields}, true},
      {"another namespace", IndexDefinition{"i", "c", "other", {}, ab.Fields}, false},
      {"another name", index("j", "c", ab.Fields), false},
      {"another collection", index("i", "d", ab.Fields), false},
      {"another direction", index("i", "c", {{"a", "ASC"}, {"b", "ASC"}}), false},
      {"one field fewer", index("i", "c", {{"a", "ASC"}}), false},
  };
  // Each pair is compared in both directions, because a one-sided test of containment would pass
  // one of them: the single field (a ASC) of "one field fewer" is contained in ab, but ab is not
  // contained in it.
  for (const Case& c : cases) {
    EXPECT_EQ(ab.Equals(c.other), c.equal) << c.what;
    EXPECT_EQ(c.other.Equals(ab), c.equal) << c.what;
  }
  // A repeated field is not the same as two different ones, either way round.
  const IndexDefinition xx = index("i", "c", {{"x", "ASC"}, {"x", "ASC"}});
  const IndexDefinition xy = index("i", "c", {{"x", "ASC"}, {"y", "ASC"}});
  // Both lists have two fields and each field of xx occurs in xy, so comparing sizes and then
  // looking up each field would call them equal. Only counting tells them apart: x occurs twice in
  // xx and once in xy.
  EXPECT_FALSE(xx.Equals(xy));
  EXPECT_FALSE(xy.Equals(xx));
}

TEST(IndexDefinitionTest, NamesFromCompositesAndNoopDefinitions) {
  EXPECT_EQ(*IndexNameFromComposite("users:byName"), "byName");
  // The split is at the first colon, so whatever follows it, further colons included, belongs to
  // the index name.
  EXPECT_EQ(*IndexNameFromComposite("a:b:c"), "b:c");
  auto bad = IndexNameFromComposite("plain");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(codeOf(bad.error()), "ServerError");
  EXPECT_EQ(bad.error().Message(), "Input is not properly formed hashed index name");

  // Direction plays no part here: _user counts as covered by the key although it is descending.
  // One field outside the key, such as name below, is enough to make the index worth building.
  EXPECT_TRUE(isNoopIndexDefinition(index("i", "c", {{"_key", "ASC"}, {"_user", "DESC"}})));
  EXPECT_FALSE(isNoopIndexDefinition(index("i", "c", {{"_key", "ASC"}, {"name", "ASC"}})));
  // An empty field list is not a no-op. CreateIndex therefore does not quietly accept it but
  // answers InvalidQuery, as the "no fields" case of CreateAndDeleteIndexes expects.
  EXPECT_FALSE(isNoopIndexDefinition(index("i", "c", {})));
}

// Helpers that look past the catalog functions at what PostgreSQL really holds. The tests compare
// these rows with names computed from the hashes, so both the catalog table and the physical
// indexes are checked.
class CollectionsTest : public testing::TenantFixture {
 protected:
  // The physical indexes of a collection's table, sorted.
  std::vector<std::string> physicalIndexes(const std::string& tenant, std::string_view collection) {
    // The column indexname has PostgreSQL's type name, which sorts by bytes like std::sort on
    // strings, so the result can be compared directly with a list passed through sorted().
    return tenantRows(tenant, "SELECT indexname FROM pg_indexes WHERE schemaname = 'tenant' AND tablename = '" +
                                  HashedCollectionName(collection) + "' ORDER BY indexname");
  }
  // A row comes back as one string with its columns joined by "|" and the array in braces, for
  // example "mixed|users|{h,h:s,h:gin}", where h is the hashed index name.
  std::vector<std::string> indexRows(const std::string& tenant) {
    return tenantRows(tenant, "SELECT name, collection_name, object_names FROM indexes ORDER BY name");
  }
  // Physical index name and its relation id: the same id means untouched.
  std::vector<std::string> indexOids(const std::string& tenant, std::string_view collection) {
    // The cast to regclass parses its text as an SQL identifier. Physical names can contain a
    // colon, as in "h:s", so both parts must go through quote_ident or the cast would fail.
    return tenantRows(tenant, "SELECT indexname || ' ' || (quote_ident(schemaname) || '.' || quote_ident(indexname))"
                              "::regclass::oid FROM pg_indexes WHERE schemaname = 'tenant' AND tablename = '" +
                                  HashedCollectionName(collection) + "' ORDER BY indexname");
  }
  // Takes its argument by value, so the caller's list keeps its order and a braced list can be
  // passed directly.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // The names an index may have in PostgreSQL, derived from the collection and index names alone;
  // fields and directions do not enter. The order matters, since object_names and PhysicalIndexes
  // are compared with it element by element.
  static std::vector<std::string> physical(std::string_view collection, std::string_view idx) {
    const std::string h = HashedIndexName(collection, idx);
    return {h, h + ":s", h + ":gin"};
  }
};

// A tenant's whole life: made by its first collection, used, described,
// listed and removed, under both strategies.
TEST_F(CollectionsTest, LifeCycleUnderBothStrategies) {
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "single-tenant" : "multi-tenant");
    // The strategy is chosen before the tenant is named and made, so the whole round, from the
    // first collection to the deletion, runs under one strategy.
    useStrategy(single);
    const std::string t = newTenantName(single ? "ls" : "lm");
    // The definition "none" has no fields and is skipped. Passed to CreateIndex directly it would
    // give InvalidQuery, so success here also shows that the skipping works.
    lib::Error err = CreateCollectionWithIndexes(
        ctx(), t, "users", {index("byName", "users", {{"name", "ASC"}}), index("none", "users", {})});
    ASSERT_TRUE(err.ok()) << err.Message();
    expectProvisioned(t);
    const std::string table = HashedCollectionName("users");
    // Five indexes are expected: three for byName, the default key index, which is named after
    // _id, and the primary key. Nothing may appear for "none".
    std::vector<std::string> want = physical("users", "byName");
    want.push_back(HashedIndexName("users", "_id"));
    want.push_back(table + "_pkey");
    EXPECT_EQ(physicalIndexes(t, "users"), sorted(want));
    // A single row proves two things: schema "tenant" holds no other table, and the table belongs
    // to the tenant's owner role.
    EXPECT_EQ(tenantRows(t, "SELECT tableowner FROM pg_tables WHERE schemaname = 'tenant'"),
              (std::vector<std::string>{owner(t)}));

    // A record written and read on the tenant's handles.
    ASSERT_TRUE(DB(t, Write)
                    ->Exec(ctx(), sqlx::NewCommand("put", "INSERT INTO tenant.\"" + table +
                                                              "\" (_key, _doc) VALUES ($1, $2::jsonb)",
                                                   "k1", "{\"name\":\"Ann\"}"))
                    .ok());
    std::string doc;
    ASSERT_TRUE(DB(t, Read)
                    ->SelectOne(ctx(), sqlx::NewCommand("get", "SELECT _doc->>'name' FROM tenant.\"" + table +
                                                                   "\" WHERE _key = $1", "k1"),
                                doc)
                    .ok());
    EXPECT_EQ(doc, "Ann");

    auto d = GetTenant(ctx(), t);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    ASSERT_EQ(d->Namespaces.size(), 1u);
    const NamespaceDescription& ns = d->Namespaces.at("tenant");
    EXPECT_EQ(ns.Name, "tenant");
    ASSERT_EQ(ns.Collections.size(), 1u);
    const CollectionDescription& c = ns.Collections.at("users");
    EXPECT_EQ(c.Namespace, "tenant");
    EXPECT_EQ(c.PhysicalTable, table);
    // Only byName is described although the table has five physical indexes: the default key index
    // and the primary key are no catalog entries, and "none" was never made.
    ASSERT_EQ(c.Indexes.size(), 1u);
    EXPECT_EQ(c.Indexes.at("byName"),
              (IndexDefinition{"byName", "users", "tenant", physical("users", "byName"), {{"name", "ASC"}}}));

    auto tenants = ListTenants(ctx());
    ASSERT_TRUE(tenants.ok());
    // The list covers the whole cluster, which may hold other tenants, so the test counts its own
    // name instead of comparing the list.
    EXPECT_EQ(std::count(tenants->begin(), tenants->end(), t), 1);
    auto collections = ListCollections(ctx(), t);
    ASSERT_TRUE(collections.ok());
    ASSERT_EQ(collections->size(), 1u);
    EXPECT_EQ((*collections)[0].Collection, "users");
    EXPECT_EQ((*collections)[0].Namespace, "tenant");

    ASSERT_TRUE(DeleteTenant(ctx(), t).ok());
    EXPECT_FALSE(databaseExists(t));
    EXPECT_FALSE(roleExists(owner(t)));
  }
}

TEST_F(CollectionsTest, CreateCollectionFailures) {
  const std::string t = createdTenant("cc");
  // A colon and a run of three dots are allowed in names. They lie just inside the rules whose
  // other side is refused below: two dots, and a colon followed by a long number.
  ASSERT_TRUE(CreateCollection(ctx(), t, "a:b").ok());
  ASSERT_TRUE(CreateCollection(ctx(), t, "...").ok());
  struct Case {
    std::string tenant, collection, code, message;
  } cases[] = {
      {t, "", "InvalidName", "Invalid resource name length, must be more than 1 characters"},
      {t, "..", "InvalidName", "Resource name not allowed"},
      {t, "a b", "InvalidName", "Improperly formed resource name"},
      {t, "a/b", "InvalidName", "Improperly formed resource name"},
      {t, "a:b", "ResourceAlreadyExists", "resource already exists"},
      {"Bad_Tenant", "c", "InvalidName", "Improperly formed tenant name"},
  };
  for (const Case& c : cases) {
    lib::Error err = CreateCollection(ctx(), c.tenant, c.collection);
    // InvalidName stands for several different checks, so the code alone would not show which one
    // refused the name; the message does.
    EXPECT_EQ(codeOf(err), c.code) << c.collection;
    EXPECT_EQ(err.Message(), c.message) << c.collection;
  }
  // The older clone form is kept for clones.
  EXPECT_EQ(codeOf(CreateCollection(ctx(), t, "job:1700000000000000")), "InvalidName");
  // The refused names left no row behind, and the second attempt at "a:b" did not add another.
  EXPECT_EQ(tenantRows(t, "SELECT name FROM collections ORDER BY name"), (std::vector<std::string>{"...", "a:b"}));
}

TEST_F(CollectionsTest, ListCollections) {
  LogCapture logs;
  // Listing takes a tenant that does not exist as an empty one, not as an error; the log entry
  // counted below is the only trace of it.
  auto none = ListCollections(ctx(logs.context()), newTenantName("gone"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(logs.count("The tenant does not exist"), 1u);

  const std::string t = createdTenant("lc");
  for (const char* c : {"beta", "alpha", "apple"}) ASSERT_TRUE(CreateCollection(ctx(), t, c).ok());
  // The clone is only a catalog row without a table. Its name begins with "a" and would sort
  // before "alpha", so it would show up in both lists below if clones were not left out.
  ASSERT_TRUE(DB(t, Write)->Exec(ctx(), NewInsertClonedCollectionResourceEntry("aclone", "x")).ok());
  auto names = [](const std::vector<CollectionDefinition>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.Collection);
    return out;
  };
  auto all = ListCollections(ctx(), t);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(names(*all), (std::vector<std::string>{"alpha", "apple", "beta"}));
  // "beta" contains an "a" but does not begin with one, so leaving it out shows that the anchor is
  // honoured.
  auto a = ListCollections(ctx(), t, "^a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(names(*a), (std::vector<std::string>{"alpha", "apple"}));
  // An unclosed parenthesis is no valid expression. The failure must reach the caller as
  // InvalidQuery rather than as a general server error, and only the fixed beginning of the
  // message is compared.
  auto bad = ListCollections(ctx(), t, "(");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(codeOf(bad.error()), "InvalidQuery");
  EXPECT_TRUE(bad.error().Message().starts_with("Invalid regex pattern: ")) << bad.error().Message();
}

TEST_F(CollectionsTest, CreateAndDeleteIndexes) {
  const std::string t = createdTenant("ix");
  ASSERT_TRUE(CreateCollection(ctx(), t, "users").ok());
  // The state without any user index. The test returns to it after each deletion, which shows that
  // a deletion takes all of its own indexes and nothing else.
  const std::vector<std::string> base = physicalIndexes(t, "users");
  ASSERT_EQ(base.size(), 2u);  // the key index and the primary key

  // Fields the primary key covers: nothing is made.
  EXPECT_TRUE(CreateIndex(ctx(), t, "users", index("keys", "users", {{"_key", "ASC"}, {"_user", "ASC"}})).ok());
  EXPECT_EQ(physicalIndexes(t, "users"), base);
  EXPECT_TRUE(indexRows(t).empty());

  // One field outside the key is enough for the index to be built, although _key alone would be
  // covered.
  const IndexDefinition mixed = index("mixed", "users", {{"_key", "ASC"}, {"name", "DESC"}});
  lib::Error made = CreateIndex(ctx(), t, "users", mixed);
  ASSERT_TRUE(made.ok()) << made.Message();
  EXPECT_TRUE(mixed.PhysicalIndexes.empty()) << "the caller's definition stays as it was";
  const std::vector<std::string> p = physical("users", "mixed");
  // The two base indexes and the three of "mixed".
  EXPECT_EQ(physicalIndexes(t, "users").size(), 5u);
  EXPECT_EQ(indexRows(t), (std::vector<std::string>{"mixed|users|{" + p[0] + "," + p[1] + "," + p[2] + "}"}));
  // The metadata is compared as text, so it must agree with MarshalIndexDefinition character for
  // character. It carries the physical names, which the definition passed in did not have.
  EXPECT_EQ(tenantRows(t, "SELECT metadata::text FROM indexes"),
            (std::vector<std::string>{MarshalIndexDefinition(
                IndexDefinition{"mixed", "users", "tenant", p, {{"_key", "ASC"}, {"name", "DESC"}}})}));

  struct Case {
    std::string what, tenant, collection;
    IndexDefinition defn;
    std::string code;
  } cases[] = {
      {"existing name", t, "users", mixed, "ResourceAlreadyExists"},
      {"no collection", t, "nothing", index("i", "nothing", {{"a", "ASC"}}), "NoSuchCollection"},
      {"no tenant", newTenantName("gone"), "users", index("i", "users", {{"a", "ASC"}}), "NoSuchCollection"},
      {"bad index name", t, "users", index("a b", "users", {{"a", "ASC"}}), "InvalidName"},
      {"no fields", t, "users", index("empty", "users", {}), "InvalidQuery"},
      {"field beginning with $", t, "users", index("dollar", "users", {{"$x", "ASC"}}), "InvalidQuery"},
  };
  // A missing tenant gives the same code as a missing collection, so callers need to handle only
  // one answer.
  for (const Case& c : cases) EXPECT_EQ(codeOf(CreateIndex(ctx(), c.tenant, c.collection, c.defn)), c.code) << c.what;
  EXPECT_EQ(CreateIndex(ctx(), t, "users", index("dollar", "users", {{"$x", "ASC"}})).Message(),
            "Invalid field identifier: $x");
  // Only the row of "mixed" is there: none of the refused definitions left a catalog entry.
  EXPECT_EQ(indexRows(t).size(), 1u);

  // Deleting an index that does not exist succeeds and changes nothing, so a deletion can be
  // repeated. A collection that does not exist is an error all the same, as checked below.
  EXPECT_TRUE(DeleteIndex(ctx(), t, "users", "unknown").ok());
  EXPECT_EQ(physicalIndexes(t, "users").size(), 5u);
  ASSERT_TRUE(DeleteIndex(ctx(), t, "users", "mixed").ok());
  EXPECT_EQ(physicalIndexes(t, "users"), base);
  EXPECT_TRUE(indexRows(t).empty());
  EXPECT_EQ(codeOf(DeleteIndex(ctx(), t, "nothing", "mixed")), "NoSuchCollection");

  // GIN has no operator class for a plain column: an index on the row
  // number alone has its two b-trees, and deleting it tolerates the
  // missing third.
  ASSERT_TRUE(CreateIndex(ctx(), t, "users", index("byId", "users", {{"_id", "DESC"}})).ok());
  const std::vector<std::string> byId = physical("users", "byId");
  EXPECT_EQ(physicalIndexes(t, "users"), sorted({base[0], base[1], byId[0], byId[1]}));
  auto listed = ListIndexes(ctx(), t, "users");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // The stored definition names all three indexes although only two exist, so PhysicalIndexes
  // lists the names an index may have, not proof that each was built.
  EXPECT_EQ((*listed)[0].PhysicalIndexes, byId);
  ASSERT_TRUE(DeleteIndex(ctx(), t, "users", "byId").ok());
  EXPECT_EQ(physicalIndexes(t, "users"), base);
}

TEST_F(CollectionsTest, SyncIndexes) {
  const std::string t = createdTenant("sy");
  const IndexDefinition keep = index("keep", "c", {{"a", "ASC"}, {"b", "DESC"}});
  const IndexDefinition turn = index("turn", "c", {{"a", "ASC"}});
  const IndexDefinition twice = index("twice", "c", {{"x", "ASC"}, {"y", "ASC"}});
  const IndexDefinition other = index("other", "c", {{"z", "ASC"}});
  ASSERT_TRUE(CreateCollectionWithIndexes(ctx(), t, "c", {keep, turn, twice, other}).ok());
  // Relation ids are taken before the sync because the names cannot show a rebuild: "turn" has the
  // same physical names whichever direction its field has.
  const std::vector<std::string> before = indexOids(t, "c");

  // keep: the same fields in another order; turn: another direction; twice:
  // a repeated field instead of two; other: not wanted; added: new.
  const IndexDefinition keepWanted = index("keep", "c", {{"b", "DESC"}, {"a", "ASC"}});
  const IndexDefinition turnWanted = index("turn", "c", {{"a", "DESC"}});
  const IndexDefinition twiceWanted = index("twice", "c", {{"x", "ASC"}, {"x", "ASC"}});
  const IndexDefinition added = index("added", "c", {{"n", "ASC"}});
  SyncIndexesResult r = SyncIndexes(ctx(), t, "c", {added, twiceWanted, turnWanted, keepWanted}, false);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  std::vector<std::string> names;
  for (const IndexDefinition& d : r.indexes) names.push_back(d.Name);
  // The retained index comes first although it was asked for last; the created ones follow in the
  // order of the request. "other" is absent because the result covers only wanted definitions.
  EXPECT_EQ(names, (std::vector<std::string>{"keep", "added", "twice", "turn"}));
  EXPECT_EQ(r.indexes[0], keepWanted);

  const std::vector<std::string> after = indexOids(t, "c");
  auto oidOf = [](const std::vector<std::string>& rows, const std::string& name) {
    for (const std::string& row : rows) {
      // The space after the name keeps an index from matching its siblings: "h " matches the row
      // "h 123" but not "h:s 124".
      if (row.starts_with(name + " ")) return row;
    }
    return std::string();
  };
  for (const std::string& p : physical("c", "keep")) EXPECT_EQ(oidOf(after, p), oidOf(before, p)) << "kept " << p;
  for (const std::string& p : physical("c", "other")) EXPECT_EQ(oidOf(after, p), oidOf(before, p)) << "left " << p;
  for (const char* changed : {"turn", "twice"}) {
    for (const std::string& p : physical("c", changed)) {
      EXPECT_NE(oidOf(after, p), oidOf(before, p)) << "made anew " << p;
      // A missing index would also differ from its earlier row, so this check is needed to tell a
      // rebuilt index from one that was merely dropped.
      EXPECT_FALSE(oidOf(after, p).empty()) << p;
    }
  }
  auto listed = ListIndexes(ctx(), t, "c");
  ASSERT_TRUE(listed.ok());
  // In name order these are added, keep, other, turn and twice, which puts "twice" at position 4.
  // Its repeated field must be stored twice, not merged into one.
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ((*listed)[4].Name, "twice");
  EXPECT_EQ((*listed)[4].Fields, twiceWanted.Fields);

  // Dropping what is not wanted.
  r = SyncIndexes(ctx(), t, "c", {keepWanted}, true);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  ASSERT_EQ(r.indexes.size(), 1u);
  listed = ListIndexes(ctx(), t, "c");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "keep");
  // Three indexes of "keep" and the two base indexes. Dropping what is not wanted spares the base
  // indexes, although no definition asks for them.
  EXPECT_EQ(physicalIndexes(t, "c").size(), 5u);

  EXPECT_EQ(codeOf(SyncIndexes(ctx(), t, "nothing", {keepWanted}, true).err), "NoSuchCollection");
  // A failing creation stops the run with what was done so far.
  r = SyncIndexes(ctx(), t, "c", {keepWanted, index("bad", "c", {{"$x", "ASC"}})}, false);
  EXPECT_EQ(codeOf(r.err), "InvalidQuery");
  // The one entry is "keep", which already matched and needed no creation.
  ASSERT_EQ(r.indexes.size(), 1u);
}

// Snapshot objects go with a deleted collection configured for export and
// with a deleted tenant; neighbours whose names merely begin alike stay.
TEST_F(CollectionsTest, DeletionRemovesSnapshotObjects) {
  testing::SnapshotBucket bucket;
  // The switch is part of the global configuration, so it is set here rather than assumed;
  // ExportSwitchOffStartsNoCleanup turns it off.
  cfg::Feature.ExportToS3Enabled = true;
  const std::string t = createdTenant("acme");
  for (const char* c : {"c", "cd", "plain"}) ASSERT_TRUE(CreateCollection(ctx(), t, c).ok());
  for (const char* c : {"c", "cd"}) {
    ASSERT_TRUE(DB(t, Write)->Exec(ctx(), NewConfigureExportFields(c, HashedCollectionName(c), {"f"}, false)).ok());
  }
  // Matching on the bare prefix t + "/c" would also take t + "/cd/1/0". Of the five objects, only
  // the two directly under t + "/c/" may go.
  bucket.Create({t + "/c/1/0", t + "/c/2/0", t + "/cd/1/0", t + "/plain/1/0", t + "2/c/1/0"});
  EXPECT_TRUE(isCollectionConfiguredWithLookup(ctx(), t, "c"));
  // A collection that is not configured, one that does not exist and a tenant that does not exist
  // all answer false, so callers get no separate error.
  EXPECT_FALSE(isCollectionConfiguredWithLookup(ctx(), t, "plain"));
  EXPECT_FALSE(isCollectionConfiguredWithLookup(ctx(), t, "missing"));
  EXPECT_FALSE(isCollectionConfiguredWithLookup(ctx(), newTenantName("gone"), "c"));

  ASSERT_TRUE(DeleteCollection(ctx(), t, "c").ok());
  ASSERT_TRUE(DeleteCollection(ctx(), t, "plain").ok());  // never configured: nothing starts
  // The cleanup is background work, so the runtime is stopped before the bucket is read; otherwise
  // the keys could be listed while objects were still being removed.
  stopRuntime();
  EXPECT_EQ(bucket.Keys(), (std::vector<std::string>{t + "/cd/1/0", t + "/plain/1/0", t + "2/c/1/0"}));
  EXPECT_EQ(tenantRows(t, "SELECT name FROM collections"), (std::vector<std::string>{"cd"}));
  EXPECT_EQ(codeOf(DeleteCollection(ctx(), t, "c")), "NoSuchCollection");
  EXPECT_EQ(codeOf(DeleteCollection(ctx(), newTenantName("gone"), "c")), "NoSuchCollection");
}

TEST_F(CollectionsTest, TenantDeletionRemovesItsSnapshotObjects) {
  testing::SnapshotBucket bucket;
  const std::string t = createdTenant("acme");
  // No collection is configured for export here, so the objects must go by the tenant's name
  // alone. The last key belongs to another tenant whose name merely continues this one.
  bucket.Create({t + "/c/1/0", t + "/d/1/0", t + "2/c/1/0"});
  ASSERT_TRUE(DeleteTenant(ctx(), t).ok());
  stopRuntime();
  EXPECT_EQ(bucket.Keys(), (std::vector<std::string>{t + "2/c/1/0"}));
}

TEST_F(CollectionsTest, ExportSwitchOffStartsNoCleanup) {
  testing::SnapshotBucket bucket;
  cfg::Feature.ExportToS3Enabled = false;
  const std::string t = createdTenant("off");
  ASSERT_TRUE(CreateCollection(ctx(), t, "c").ok());
  // The collection is configured for export, so the switch is the only thing left that can hold
  // the cleanup back.
  ASSERT_TRUE(DB(t, Write)->Exec(ctx(), NewConfigureExportFields("c", HashedCollectionName("c"), {}, false)).ok());
  bucket.Create({t + "/c/1/0"});
  ASSERT_TRUE(DeleteCollection(ctx(), t, "c").ok());
  stopRuntime();
  EXPECT_EQ(bucket.Keys(), (std::vector<std::string>{t + "/c/1/0"}));
}

}  // namespace
}  // namespace ambry
