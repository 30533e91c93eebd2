/*
 * Creates and drops logical indexes and brings a collection's set in line with a wanted list. Each
 * create or drop gathers its physical index commands and the catalog entry in one command set and
 * commits it on the tenant's write pool, so the two stay in step. SyncIndexes reads the existing
 * definitions, drops what must go and then creates what is missing; each of these is a commit of
 * its own, so a failure midway leaves the earlier ones in effect.
 */
#include "ambry/catalog/indexes.h"

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"

namespace ambry {

namespace sqlx = lib::sql::sqlx;

namespace {

lib::Error dropIndex(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                     const IndexDefinition& defn) {
  sqlx::CommandSet set = catalogChangeSet("deleteIndex", defn.PhysicalIndexes.size() + 1);
  // The names come from the stored definition and are not computed again, so exactly what was
  // recorded at creation is dropped.
  for (const std::string& p : defn.PhysicalIndexes) set.AddCommand(NewDropIndex(kTenantNamespace, p));
  set.AddCommand(NewDeleteIndexResourceEntry(defn.Name, collection));
  return DB(tenant, Write)->Commit(ctx, set);
}

}  // namespace

// Cuts at the first colon, so "users:a:b" gives "a:b" and "users:" gives an empty name. Without a
// colon it is an error.
lib::Result<std::string> IndexNameFromComposite(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    return errors::New("ServerError", "Input is not properly formed hashed index name");
  }
  return std::string(name.substr(colon + 1));
}

bool isNoopIndexDefinition(const IndexDefinition& defn) {
  // Without this check the loop below would find nothing to object to and call an empty field list
  // a noop.
  if (defn.Fields.empty()) return false;
  for (const IndexFieldDefinition& f : defn.Fields) {
    if (f.Field != "_key" && f.Field != "_user") return false;
  }
  return true;
}

lib::Error CreateIndex(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                       const IndexDefinition& wanted) {
  if (lib::Error err = isResourceNameValid(wanted.Name)) return err;
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  // Succeeds without storing anything, so such an index gets no catalog entry either.
  if (isNoopIndexDefinition(wanted)) return {};

  IndexDefinition defn = wanted;
  const std::string table = HashedCollectionName(collection);
  const std::string h = HashedIndexName(collection, defn.Name);
  defn.PhysicalIndexes = {h, h + ":s", h + ":gin"};
  // Four stands for three physical indexes and one catalog entry; when the GIN index is skipped,
  // three commands are added.
  sqlx::CommandSet set = catalogChangeSet("createIndex", 4);
  const std::pair<IndexType, RHSKind> forms[] = {{BtreeIndex, RHSNone}, {BtreeIndex, RHSString}, {GinIndex, RHSNone}};
  for (size_t i = 0; i < 3; ++i) {
    // Plain columns only: no GIN index (its name stays reserved, and
    // dropping or renaming it tolerates its absence).
    if (forms[i].first == GinIndex && !defn.Fields.empty() && !hasDocumentField(defn.Fields)) continue;
    // A command that cannot be built ends the call before the commit, so nothing has been changed
    // yet.
    lib::Result<sqlx::Command> cmd =
        NewCreateIndex(kTenantNamespace, table, defn.PhysicalIndexes[i], defn.Fields, forms[i].first, forms[i].second);
    if (!cmd) return cmd.error();
    set.AddCommand(std::move(*cmd));
  }
  set.AddCommand(NewInsertIndexResourceEntry(defn.Name, collection, defn.PhysicalIndexes, MarshalIndexDefinition(defn)));
  return DB(tenant, Write)->Commit(ctx, set);
}

lib::Error DeleteIndex(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                       std::string_view index) {
  lib::Result<std::vector<IndexDefinition>> existing = ListIndexes(ctx, tenant, collection);
  if (!existing) return existing.error();
  for (const IndexDefinition& d : *existing) {
    if (d.Name == index) return dropIndex(ctx, tenant, collection, d);
  }
  return {};
}

SyncIndexesResult SyncIndexes(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                              const std::vector<IndexDefinition>& wanted, bool dropMissingIndexes) {
  SyncIndexesResult result;
  lib::Result<std::vector<IndexDefinition>> existing = ListIndexes(ctx, tenant, collection);
  // A collection the reader does not know yet may be on the writer.
  if (!existing && existing.error().Is(errors::ErrNoSuchCollection)) {
    existing = ListIndexesWithOpType(ctx, tenant, collection, Write);
  }
  if (!existing) {
    result.err = existing.error();
    return result;
  }

  // Marks the wanted entries that already exist unchanged, so that the second loop passes over
  // them.
  std::vector<bool> inPlace(wanted.size(), false);
  for (const IndexDefinition& e : *existing) {
    size_t w = 0;
    while (w < wanted.size() && wanted[w].Name != e.Name) ++w;
    // w equal to wanted.size() means that no wanted index has this name; the size test must come
    // first to keep wanted[w] in range.
    if (w < wanted.size() && e.Equals(wanted[w])) {
      result.indexes.push_back(wanted[w]);
      inPlace[w] = true;
      continue;
    }
    // Unlisted (dropped only when asked) or changed (always dropped, to be
    // made anew below).
    if (w == wanted.size() && !dropMissingIndexes) continue;
    if (lib::Error err = dropIndex(ctx, tenant, collection, e)) {
      result.err = err;
      return result;
    }
  }
  // Runs after all drops, because a changed index is made again under the same name and so the
  // same physical names.
  for (size_t w = 0; w < wanted.size(); ++w) {
    // Definitions without fields are passed over here and do not appear in the result as made.
    if (inPlace[w] || wanted[w].Fields.empty()) continue;
    if (lib::Error err = CreateIndex(ctx, tenant, collection, wanted[w])) {
      result.err = err;
      return result;
    }
    // A noop definition is listed too, since CreateIndex reports success for it.
    result.indexes.push_back(wanted[w]);
  }
  return result;
}

}  // namespace ambry
