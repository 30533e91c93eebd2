// The operations that read the records of one collection: listRecords (plain
// query keys as filters), and queryRecordsV1, queryRecordsV1Consistent and
// queryRecords (a JSON query document, passed on unparsed).
// Thread-safe: as operation.h.
#pragma once

#include <cstdint>

#include "lib/json/value.h"
#include "models/records.h"
#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

// Other query keys stay unbound: the handler reads them from HTTPRequest as
// equality filters.
#define AMBRY_LIST_RECORDS_PARAMETERS(P)    \
  AMBRY_CALLER_HEADERS(P)                   \
  P(Collection, Text, Path("collection"))   \
  P(Count, OptionalInt64, Query("count"))   \
  P(Fields, TextList, Query("fields"))      \
  P(Offset, OptionalInt64, Query("offset")) \
  P(Orderby, TextList, Query("orderby"))    \
  P(Tenant, Text, Path("tenant"))
// The order of the entries decides which failure is reported. Count stands before Offset, so
// "?offset=1x&count=2x" is answered with the message for count, although offset comes first in the
// request.
AMBRY_PARAMETERS(ListRecords, AMBRY_LIST_RECORDS_PARAMETERS)
struct ListRecordsOK : ListResponse<ListRecordsOK, 200, lib::json::Value, kContentEncoding> {};
struct ListRecordsDefault : DefaultResponse<ListRecordsDefault> {};
// An OK responder without a payload is written as []. A request that accepts nothing but text/csv
// is answered 406 without a call to the handler.
AMBRY_API_OPERATION(ListRecords, MediaTypes("application/json"), MediaTypes("application/json"), ListRecordsOK,
                    ListRecordsDefault)

// The three query operations bind the same parameters; no limit is checked.
#define AMBRY_QUERY_RECORDS_PARAMETERS(P)                                                                  \
  AMBRY_CALLER_HEADERS(P)                                                                                  \
  P(Collection, Text, Path("collection"))                                                                  \
  P(Count, OptionalInt64, Query("count"))                                                                  \
  AMBRY_ENABLE_MVL_QUERY(P)                                                                                \
  P(Fields, TextList, Query("fields"))                                                                     \
  P(LargeBatchOpt, OptionalText, Query("large_batch_opt"))                                                 \
  P(MaxRowsPerQuery, OptionalInt64, Query("maxRowsPerQuery").DefaultInt(kDefaultMaxRowsPerQuery))          \
  P(MaxSizePerResultMb, OptionalInt64, Query("maxSizePerResultMb").DefaultInt(kDefaultMaxSizePerResultMb)) \
  P(Offset, OptionalInt64, Query("offset"))                                                                \
  P(Orderby, TextList, Query("orderby"))                                                                   \
  P(Query, OptionalText, Query("query"))                                                                   \
  P(Shared, OptionalBool, Query("shared"))                                                                 \
  P(Tenant, Text, Path("tenant"))

AMBRY_PARAMETERS(QueryRecordsV1, AMBRY_QUERY_RECORDS_PARAMETERS)
struct QueryRecordsV1OK : ListResponse<QueryRecordsV1OK, 200, lib::json::Value, kContentEncoding> {};
struct QueryRecordsV1Default : DefaultResponse<QueryRecordsV1Default> {};
// An empty limit such as "maxRowsPerQuery=" keeps its default, but 0 and -3 are passed on as
// given, as are a negative count and offset. The handler has to cope with such values itself. Text
// that is not an integer, "1.5" for example, is refused with 422.
AMBRY_API_OPERATION(QueryRecordsV1, MediaTypes("application/json"), MediaTypes("application/json"), QueryRecordsV1OK,
                    QueryRecordsV1Default)

AMBRY_PARAMETERS(QueryRecordsV1Consistent, AMBRY_QUERY_RECORDS_PARAMETERS)
struct QueryRecordsV1ConsistentOK : ListResponse<QueryRecordsV1ConsistentOK, 200, lib::json::Value, kContentEncoding> {
};
struct QueryRecordsV1ConsistentDefault : DefaultResponse<QueryRecordsV1ConsistentDefault> {};
// Expanding the shared list again yields a separate parameter type with the same fields. A
// parameter added to the list therefore appears in all three operations, while code meant for all
// three has to be a template.
AMBRY_API_OPERATION(QueryRecordsV1Consistent, MediaTypes("application/json"), MediaTypes("application/json"),
                    QueryRecordsV1ConsistentOK, QueryRecordsV1ConsistentDefault)

AMBRY_PARAMETERS(QueryRecords, AMBRY_QUERY_RECORDS_PARAMETERS)
struct QueryRecordsOK : ModelResponse<QueryRecordsOK, 200, models::QueryResultsDefinition, kContentEncoding> {};
struct QueryRecordsDefault : DefaultResponse<QueryRecordsDefault> {};
// The OK responder here holds one model, not a list, so without a payload the body is empty and
// not []. A handler that found nothing must still set a payload if the client is to get JSON. A
// filled one reads {"records":[1],"recordsTruncated":4}.
AMBRY_API_OPERATION(QueryRecords, MediaTypes("application/json"), MediaTypes("application/json"), QueryRecordsOK,
                    QueryRecordsDefault)

}  // namespace restapi::operations
