// A collection's logical indexes: each is three physical indexes on the
// collection's table (jsonb b-tree h, text b-tree h + ":s", GIN h + ":gin")
// and one row in the catalog table "indexes", made or dropped in one
// transaction; and bringing a collection's indexes to a wanted list.
// Listing is in catalog.h.
// Errors are service errors (AmbryError), passed on unwrapped.
// Thread-safe: no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ambry/catalog/catalog_definitions.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"

namespace ambry {

// The part of a composite "collection:index" name after its first ":".
lib::Result<std::string> IndexNameFromComposite(std::string_view name);

// A non-empty field list of "_key" and "_user" only: the table's primary
// key covers it already.
bool isNoopIndexDefinition(const IndexDefinition& defn);

// The caller's definition is not changed.
lib::Error CreateIndex(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                       const IndexDefinition& defn);
// An index name the collection does not have is no failure.
lib::Error DeleteIndex(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                       std::string_view index);
// Keeps the existing indexes that equal a wanted one, drops and makes anew
// those that differ, drops the unlisted ones when dropMissingIndexes, and
// makes the wanted ones that are missing. Returns the kept definitions (as
// wanted) in catalog order, then the made ones in the given order; on a
// failure, what was done so far together with the error.
struct SyncIndexesResult {
  std::vector<IndexDefinition> indexes;
  lib::Error err;
};
SyncIndexesResult SyncIndexes(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                              const std::vector<IndexDefinition>& wanted, bool dropMissingIndexes);

}  // namespace ambry
