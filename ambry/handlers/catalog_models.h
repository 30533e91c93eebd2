// Conversions between the catalog's descriptions of tenants, collections and
// indexes and the API models, and the API's integer sort directions.
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/catalog/catalog_definitions.h"
#include "lib/errors/result.h"
#include "models/collections.h"
#include "models/tenants.h"

namespace ambry::handlers {

using Permissions = std::vector<std::string>;

// -1 gives "DESC", 1 gives "ASC"; anything else "invalid value %d for sort
// direction".
lib::Result<std::string> toSortDirection(int64_t v);

// The store's "ASC" and "DESC" as 1 and -1; any other value is an internal
// error (the catalog writes only these two).
lib::Result<int64_t> fromSortDirection(std::string_view direction);

// The permissions are not used: the description is the same for every
// caller. A store direction other than "ASC"/"DESC" fails.
lib::Result<models::TenantDescription> toModelTenantDescription(const TenantDescription& tenant,
                                                                const Permissions& permissions);
lib::Result<models::CollectionDescription> toModelCollectionDescription(std::string_view tenant,
                                                                        const CollectionDescription& collection,
                                                                        const Permissions& permissions);

// A body index as the store's definition on collection (namespace "tenant",
// no physical names). A refused direction fails with "InvalidFields"; a
// missing name, field list, field or direction with "UnprocessableEntity"
// naming it under what (e.g. "index").
lib::Result<IndexDefinition> toIndexDefinition(const std::optional<models::IndexDefinition>& index,
                                               std::string_view collection, std::string_view what);
// Every body index in order; the first failure ends the conversion.
lib::Result<std::vector<IndexDefinition>> toIndexDefinitions(
    const std::vector<std::optional<models::IndexDefinition>>& indexes, std::string_view collection,
    std::string_view what);

// Store definitions as API definitions, in order.
lib::Result<std::vector<std::optional<models::IndexDefinition>>> toModelIndexDefinitions(
    const std::vector<IndexDefinition>& defs);

}  // namespace ambry::handlers
