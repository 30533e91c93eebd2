// The operations that query a collection's records: batchQueryRecords and its
// older form batchQueryRecordsV1 (up to 10000 queries, one result each),
// debugQuery (the statement a query would run) and getCollectionFieldStats.
// Thread-safe: as operation.h.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/json/value.h"
#include "models/collections.h"
#include "models/model.h"
#include "models/records.h"
#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

// Used by BatchQueryRecordsBody::Validate and by MaxItems on the V1 list, so both forms accept
// 10000 queries and turn away 10001.
inline constexpr int64_t kMaxBatchQueries = 10000;

// The body of batchQueryRecords: {"queries": [...]}; other members are ignored.
// Validate: "body.queries" is required and holds at most 10000 queries.
struct BatchQueryRecordsBody {
  // The outer optional is unset when the member is missing or null, which Validate rejects; an
  // empty list is set and passes. An inner optional may also be unset, and Validate lets that
  // through, so a handler must test each element before using it.
  std::optional<std::vector<std::optional<models::QueryDefinition>>> Queries{};  // "queries"

  // Stands for the declarations of Validate, ToJSON, FromJSON and the binary pair defined in
  // batch_queries.cc. A field added above also needs an entry in kBatchQueryRecordsBody there, or
  // it is neither read nor written.
  AMBRY_MODEL_OPERATIONS(BatchQueryRecordsBody);
};

// Spliced into both batch parameter lists, so a change here reaches both forms. A limit that is
// missing or sent empty takes its default: 50000 rows, 50 for maxSizePerResultMb and 0 for
// maxSizePerBatchResultMb. None of them sets a minimum, so maxSizePerResultMb=-1 arrives at the
// handler as -1.
#define AMBRY_BATCH_QUERY_LIMITS(P)                                                                \
  AMBRY_ENABLE_MVL_QUERY(P)                                                                        \
  P(LargeBatchOpt, OptionalText, Query("large_batch_opt"))                                         \
  P(MaxRowsPerQuery, OptionalInt64, Query("maxRowsPerQuery").DefaultInt(kDefaultMaxRowsPerQuery))  \
  P(MaxSizePerBatchResultMb, OptionalInt64, Query("maxSizePerBatchResultMb").DefaultInt(0))        \
  P(MaxSizePerResultMb, OptionalInt64, Query("maxSizePerResultMb").DefaultInt(kDefaultMaxSizePerResultMb))

// The body sorts before the query parameters, so its failures come first.
#define AMBRY_BATCH_QUERY_RECORDS_PARAMETERS(P)                          \
  AMBRY_CALLER_HEADERS(P)                                                \
  P(Body, ModelBody<BatchQueryRecordsBody>, Body("body").Required())     \
  P(Collection, Text, Path("collection"))                                \
  AMBRY_BATCH_QUERY_LIMITS(P)                                            \
  P(Tenant, Text, Path("tenant"))
// A handler reads the fields by the first name in each P entry, such as MaxRowsPerQuery in
// BatchQueryRecordsParams. The order of the entries does not decide the order of binding: the
// table puts headers first and sorts the rest by request name, so renaming a parameter can change
// which failure is reported first.
AMBRY_PARAMETERS(BatchQueryRecords, AMBRY_BATCH_QUERY_RECORDS_PARAMETERS)
struct BatchQueryRecordsOK
    : ListResponse<BatchQueryRecordsOK, 200, std::optional<models::QueryResultsDefinition>> {};
// A request that fails to bind is answered with 400 or 422 and the handler is not called. When the
// handler gives no result list, the answer is still a JSON array, [].
AMBRY_API_OPERATION(BatchQueryRecords, MediaTypes("application/json"), MediaTypes("application/json"),
                    BatchQueryRecordsOK)

// The bare list sorts after the query parameters; more than 10000 queries is
// answered alone.
#define AMBRY_BATCH_QUERY_RECORDS_V1_PARAMETERS(P)                                                           \
  AMBRY_CALLER_HEADERS(P)                                                                                    \
  P(Collection, Text, Path("collection"))                                                                    \
  AMBRY_BATCH_QUERY_LIMITS(P)                                                                                \
  P(Queries, ModelListBody<models::QueryDefinition>, Body("queries").Required().MaxItems(kMaxBatchQueries)) \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(BatchQueryRecordsV1, AMBRY_BATCH_QUERY_RECORDS_V1_PARAMETERS)
struct BatchQueryRecordsV1OK : ListResponse<BatchQueryRecordsV1OK, 200, lib::json::Value> {};
// Results are plain JSON values here, so this type does not fix their shape as
// QueryResultsDefinition does above. A JSON null body binds as no queries, where the newer form
// answers 422.
AMBRY_API_OPERATION(BatchQueryRecordsV1, MediaTypes("application/json"), MediaTypes("application/json"),
                    BatchQueryRecordsV1OK)

#define AMBRY_DEBUG_QUERY_PARAMETERS(P)                                             \
  AMBRY_CALLER_HEADERS(P)                                                           \
  P(Collection, Text, Path("collection"))                                           \
  P(Count, OptionalInt64, Query("count"))                                           \
  AMBRY_ENABLE_MVL_QUERY(P)                                                         \
  P(Fields, TextList, Query("fields"))                                              \
  P(LargeBatchOpt, OptionalText, Query("large_batch_opt"))                          \
  P(MaxRowsPerQuery, OptionalInt64, Query("maxRowsPerQuery").DefaultInt(kDefaultMaxRowsPerQuery))          \
  P(MaxSizePerResultMb, OptionalInt64, Query("maxSizePerResultMb").DefaultInt(kDefaultMaxSizePerResultMb)) \
  P(Offset, OptionalInt64, Query("offset"))                                         \
  P(Orderby, TextList, Query("orderby"))                                            \
  P(Query, OptionalText, Query("query"))                                            \
  P(Shared, OptionalBool, Query("shared"))                                          \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(DebugQuery, AMBRY_DEBUG_QUERY_PARAMETERS)
struct DebugQueryOK : ModelResponse<DebugQueryOK, 200, models::DebugQueryResponse, kContentEncoding> {};
struct DebugQueryDefault : DefaultResponse<DebugQueryDefault> {};
// The limits are written out in this list because it takes no maxSizePerBatchResultMb; a limit
// added to AMBRY_BATCH_QUERY_LIMITS does not appear here by itself. An OK answer without a payload
// has an empty body.
AMBRY_API_OPERATION(DebugQuery, MediaTypes("application/json"), MediaTypes("application/json"), DebugQueryOK,
                    DebugQueryDefault)

// "agg" and "fields" are kept whole (comma-separated names); "filter" unparsed.
#define AMBRY_GET_COLLECTION_FIELD_STATS_PARAMETERS(P)                                   \
  AMBRY_CALLER_HEADERS(P)                                                                \
  P(Agg, OptionalText, Query("agg").DefaultText("count"))                                \
  P(Collection, Text, Path("collection"))                                                \
  P(Fields, OptionalText, Query("fields"))                                               \
  P(Filter, Text, Query("filter"))                                                       \
  P(ReadLastModifiedTime, OptionalBool, Query("readLastModifiedTime").DefaultBool(true)) \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(GetCollectionFieldStats, AMBRY_GET_COLLECTION_FIELD_STATS_PARAMETERS)
struct GetCollectionFieldStatsOK
    : ModelResponse<GetCollectionFieldStatsOK, 200, models::CollectionFieldStats, kContentEncoding> {};
struct GetCollectionFieldStatsDefault : DefaultResponse<GetCollectionFieldStatsDefault> {};
// The kind of Filter, Text and not OptionalText, is what makes it mandatory: leaving it out or
// sending it empty gives 422. An encoding set on the OK response is sent as Content-Encoding.
AMBRY_API_OPERATION(GetCollectionFieldStats, MediaTypes("application/json"), MediaTypes("application/json"),
                    GetCollectionFieldStatsOK, GetCollectionFieldStatsDefault)

}  // namespace restapi::operations
