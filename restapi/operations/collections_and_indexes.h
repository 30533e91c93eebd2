// The catalog operations of a tenant: listCollections (optionally filtered by
// a regular expression), listIndexes of one collection, and syncIndexes,
// which makes a collection's indexes match a wanted list.
// Thread-safe: as operation.h; a sync body is one per request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "models/collections.h"
#include "restapi/operations/binding.h"
#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

#define AMBRY_LIST_COLLECTIONS_PARAMETERS(P)                                      \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Regex, OptionalText, Query("regex"))                                          \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(ListCollections, AMBRY_LIST_COLLECTIONS_PARAMETERS)
struct ListCollectionsOK
    : ListResponse<ListCollectionsOK, 200, std::optional<models::CollectionDefinition>, kContentEncoding> {};
struct ListCollectionsDefault : DefaultResponse<ListCollectionsDefault> {};
AMBRY_API_OPERATION(ListCollections, MediaTypes("application/json"), MediaTypes("application/json"), ListCollectionsOK,
                    ListCollectionsDefault)

#define AMBRY_LIST_INDEXES_PARAMETERS(P)                                          \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Collection, Text, Path("collection"))                                         \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(ListIndexes, AMBRY_LIST_INDEXES_PARAMETERS)
struct ListIndexesOK : ListResponse<ListIndexesOK, 200, std::optional<models::IndexDefinition>, kContentEncoding> {};
struct ListIndexesDefault : DefaultResponse<ListIndexesDefault> {};
AMBRY_API_OPERATION(ListIndexes, MediaTypes("application/json"), MediaTypes("application/json"), ListIndexesOK,
                    ListIndexesDefault)

// The body of syncIndexes: the wanted indexes, and whether the indexes the
// list does not name are dropped. The handler reads every index and every
// field of it, so a null one is refused as missing, named by its position
// ("syncIndexes.indexes.1", "fields.0").
struct SyncIndexesBody {
  std::optional<bool> DropMissingIndexes;  // "dropMissingIndexes", omitted when absent
  std::optional<std::vector<std::optional<models::IndexDefinition>>> Indexes;  // "indexes", required

  lib::Error Validate() const;
  lib::Error ContextValidate() const { return {}; }
  lib::json::Value ToJSON() const;
  // Other members are ignored; null reads as the empty body.
  static lib::Result<SyncIndexesBody> FromJSON(const lib::json::Value& v);
  std::string MarshalBinary() const;
  // Leaves the body unchanged on failure.
  lib::Error UnmarshalBinary(std::string_view text);
  bool operator==(const SyncIndexesBody&) const = default;
};

// The sync body held by value: without a body (or without the member) the
// handler still gets "dropMissingIndexes" false.
struct SyncIndexesBodyParam {
  using Field = SyncIndexesBody;
  static constexpr Shape kShape = Shape::kBody;
  static constexpr bool kRequired = false;
  static Field Initial(const ParamSpec&) { return Field{false, std::nullopt}; }
  static void Bind(Field& f, const ParamEntry& e, BindState& st);
  static lib::json::Value ToJSON(const Field& f) { return f.ToJSON(); }
};

#define AMBRY_SYNC_INDEXES_PARAMETERS(P)                                          \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Collection, Text, Path("collection"))                                         \
  P(SyncIndexes, SyncIndexesBodyParam, Body("syncIndexes"))                       \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(SyncIndexes, AMBRY_SYNC_INDEXES_PARAMETERS)
struct SyncIndexesOK : ListResponse<SyncIndexesOK, 200, std::optional<models::IndexDefinition>> {};
struct SyncIndexesServiceUnavailable : ServiceUnavailableResponse<SyncIndexesServiceUnavailable> {};
struct SyncIndexesDefault : DefaultResponse<SyncIndexesDefault> {};
AMBRY_API_OPERATION(SyncIndexes, MediaTypes("application/json"), MediaTypes("application/json"), SyncIndexesOK,
                    SyncIndexesServiceUnavailable, SyncIndexesDefault)

}  // namespace restapi::operations
