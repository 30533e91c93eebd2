// The operations that manage a tenant's collections and indexes and read
// collection metadata and statistics: createCollection, createIndex,
// deleteCollection, deleteCollectionsByPrefix, deleteIndex, getColMetaData
// and getCollectionStats. Thread-safe: as operation.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "models/collections.h"
#include "models/lookups.h"
#include "models/model.h"
#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

// The body of createCollection. Validate checks the indexes first (the first
// failing entry's list, as the model gives it), then "collection.name".
struct CreateCollectionBody {
  // The outer optional tells a missing list from an empty one, and an empty inner optional stands
  // for a null entry, so code that walks the list has to test both.
  std::optional<std::vector<std::optional<models::IndexDefinition>>> Indexes{};  // "indexes"
  // Optional so that Validate can report a missing name as required and an empty one as too short.
  std::optional<std::string> Name{};                                             // "name", required, 1 character

  // ModelBody calls FromJSON, Validate, ContextValidate and ToJSON on its type, so a body struct
  // used with it has to offer all four.
  AMBRY_MODEL_OPERATIONS(CreateCollectionBody);
};

// Null elements of the index lists, and of an index's fields, would reach the
// handler as holes: they are refused as missing, naming the element.
inline constexpr std::string_view kNullIndexElements = "indexes indexes.fields";
// Paths start at the body's root. Here the body is one index, so its list is "fields", where
// createCollection has to go through "indexes": {"fields":[null]} is refused as "index.fields.0".
inline constexpr std::string_view kNullFieldElements = "fields";

// The null element check runs before the model is decoded and ends the body's binding, so
// {"name":"a","indexes":[null]} reports "collection.indexes.0" as missing and Collection stays
// empty. Required() makes an absent body a failure as well.
#define AMBRY_CREATE_COLLECTION_PARAMETERS(P)                                                  \
  AMBRY_AUTHORIZATION_HEADER(P)                                                                \
  P(Collection, ModelBody<CreateCollectionBody>,                                               \
    Body("collection").Required().NonNullElements(kNullIndexElements))                         \
  P(Tenant, Text, Path("tenant"))
// Binding order comes from the wire names, not from the order of the list above: headers, then
// "collection", then "tenant". The body is stored only while no failure has been collected, so a
// refused header also leaves Collection empty.
AMBRY_PARAMETERS(CreateCollection, AMBRY_CREATE_COLLECTION_PARAMETERS)
struct CreateCollectionCreated : ModelResponse<CreateCollectionCreated, 201, models::CreateCollectionResponse> {};
struct CreateCollectionServiceUnavailable : ServiceUnavailableResponse<CreateCollectionServiceUnavailable> {};
struct CreateCollectionDefault : DefaultResponse<CreateCollectionDefault> {};
AMBRY_API_OPERATION(CreateCollection, MediaTypes("application/json"), MediaTypes("application/json"),
                    CreateCollectionCreated, CreateCollectionServiceUnavailable, CreateCollectionDefault)

#define AMBRY_CREATE_INDEX_PARAMETERS(P)                                                                    \
  AMBRY_AUTHORIZATION_HEADER(P)                                                                             \
  P(Collection, Text, Path("collection"))                                                                   \
  P(Index, ModelBody<models::IndexDefinition>, Body("index").NonNullElements(kNullFieldElements))           \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(CreateIndex, AMBRY_CREATE_INDEX_PARAMETERS)
struct CreateIndexCreated : ModelResponse<CreateIndexCreated, 201, models::IndexDescription> {};
struct CreateIndexServiceUnavailable : ServiceUnavailableResponse<CreateIndexServiceUnavailable> {};
struct CreateIndexDefault : DefaultResponse<CreateIndexDefault> {};
// The index body is not marked Required(): a request without one binds with no failure and leaves
// Index empty, so a handler has to test it before use. Collection is path text here, not a body as
// in createCollection.
AMBRY_API_OPERATION(CreateIndex, MediaTypes("application/json"), MediaTypes("application/json"), CreateIndexCreated,
                    CreateIndexServiceUnavailable, CreateIndexDefault)

#define AMBRY_DELETE_COLLECTION_PARAMETERS(P)                                     \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Collection, Text, Path("collection"))                                         \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(DeleteCollection, AMBRY_DELETE_COLLECTION_PARAMETERS)
struct DeleteCollectionNoContent : NoPayloadResponse<DeleteCollectionNoContent, 204> {};
struct DeleteCollectionServiceUnavailable : ServiceUnavailableResponse<DeleteCollectionServiceUnavailable> {};
struct DeleteCollectionDefault : DefaultResponse<DeleteCollectionDefault> {};
// No parameter here is a body, so binding decodes none, whatever the request sends. Both names are
// path text, which gets no length or pattern check, so a handler has to do its own.
AMBRY_API_OPERATION(DeleteCollection, MediaTypes("application/json"), MediaTypes("application/json"),
                    DeleteCollectionNoContent, DeleteCollectionServiceUnavailable, DeleteCollectionDefault)

#define AMBRY_DELETE_COLLECTIONS_BY_PREFIX_PARAMETERS(P)                          \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(ForceDeleteDataForever, Bool, Query("force_delete_data_forever"))             \
  P(Prefix, Text, Query("prefix"))                                                \
  P(Scope, Text, Query("scope"))                                                  \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(DeleteCollectionsByPrefix, AMBRY_DELETE_COLLECTIONS_BY_PREFIX_PARAMETERS)
struct DeleteCollectionsByPrefixOK
    : ModelResponse<DeleteCollectionsByPrefixOK, 200, models::DeleteCollectionsByPrefixResponse> {};
// No ServiceUnavailable answer is declared here, unlike for the operations that create or delete
// one collection or index.
struct DeleteCollectionsByPrefixDefault : DefaultResponse<DeleteCollectionsByPrefixDefault> {};
// The three query values are of required kinds: a request with none of them gets failures for
// force_delete_data_forever, prefix and scope, in that order. An empty value counts as absent, so
// "prefix=" is refused and does not reach the handler as an empty prefix. A flag word that
// TrueWord does not accept binds as false, with no failure.
AMBRY_API_OPERATION(DeleteCollectionsByPrefix, MediaTypes("application/json"), MediaTypes("application/json"),
                    DeleteCollectionsByPrefixOK, DeleteCollectionsByPrefixDefault)

#define AMBRY_DELETE_INDEX_PARAMETERS(P)                                          \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Collection, Text, Path("collection"))                                         \
  P(Index, Text, Path("index"))                                                   \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(DeleteIndex, AMBRY_DELETE_INDEX_PARAMETERS)
struct DeleteIndexNoContent : NoPayloadResponse<DeleteIndexNoContent, 204> {};
struct DeleteIndexServiceUnavailable : ServiceUnavailableResponse<DeleteIndexServiceUnavailable> {};
struct DeleteIndexDefault : DefaultResponse<DeleteIndexDefault> {};
AMBRY_API_OPERATION(DeleteIndex, MediaTypes("application/json"), MediaTypes("application/json"), DeleteIndexNoContent,
                    DeleteIndexServiceUnavailable, DeleteIndexDefault)

#define AMBRY_GET_COL_META_DATA_PARAMETERS(P)                                                          \
  AMBRY_CALLER_HEADERS(P)                                                                              \
  P(Lookup, ModelBody<models::LookupRequest>, Body("lookup").Required())                               \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(GetColMetaData, AMBRY_GET_COL_META_DATA_PARAMETERS)
struct GetColMetaDataOK : ListResponse<GetColMetaDataOK, 200, lib::json::Value> {};
struct GetColMetaDataDefault : DefaultResponse<GetColMetaDataDefault> {};
// Lookup names no non-null element paths, so null entries in its lists pass the binder's check and
// are left to the LookupRequest model.
AMBRY_API_OPERATION(GetColMetaData, MediaTypes("application/json"), MediaTypes("application/json"), GetColMetaDataOK,
                    GetColMetaDataDefault)

#define AMBRY_GET_COLLECTION_STATS_PARAMETERS(P)                                  \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Collection, Text, Path("collection"))                                         \
  P(Latest, OptionalBool, Query("latest"))                                        \
  P(PinToWrite, OptionalBool, Query("pinToWrite"))                                \
  P(ReadLastModifiedTime, OptionalBool, Query("readLastModifiedTime").DefaultBool(true)) \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(GetCollectionStats, AMBRY_GET_COLLECTION_STATS_PARAMETERS)
struct GetCollectionStatsOK : ModelResponse<GetCollectionStatsOK, 200, models::CollectionStats, kContentEncoding> {};
struct GetCollectionStatsDefault : DefaultResponse<GetCollectionStatsDefault> {};
// Of the three flags, readLastModifiedTime alone has a default: when absent it holds true, while
// latest and pinToWrite stay empty, which a handler can tell from an explicit false.
// "readLastModifiedTime=" counts as absent and keeps true.
AMBRY_API_OPERATION(GetCollectionStats, MediaTypes("application/json"), MediaTypes("application/json"),
                    GetCollectionStatsOK, GetCollectionStatsDefault)

}  // namespace restapi::operations
