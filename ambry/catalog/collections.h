// Creating and listing a tenant's collections: a collection is one table in
// schema "tenant" with its default key index and its row in the catalog
// table "collections", made in one transaction; the tenant is created on
// first use. Deleting and replacing collections are in catalog.h.
// Errors are service errors (AmbryError), passed on unwrapped.
// Thread-safe: no state; concurrent creations of one collection race in
// PostgreSQL and the loser gets ResourceAlreadyExists.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ambry/catalog/catalog_definitions.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"

namespace ambry {

lib::Error CreateCollection(const lib::Context& ctx, std::string_view tenant, std::string_view collection);
// CreateCollection, then CreateIndex for each definition with fields, in
// order; the first error is returned and what was made before it stays.
lib::Error CreateCollectionWithIndexes(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                                       const std::vector<IndexDefinition>& definitions);
// The collections that are no clones, in name order; with a regular
// expression (PostgreSQL's "~") only those it matches. A tenant that does
// not exist has none.
lib::Result<std::vector<CollectionDefinition>> ListCollections(const lib::Context& ctx, std::string_view tenant,
                                                               std::optional<std::string_view> regex = std::nullopt);

}  // namespace ambry
