// The input-lookup operations: inputLookup (all matching records in one
// answer) and inputLookupCursor (numbered batches from a cursor named by the
// client). The OK responders hand the payload to whatever producer they are
// given as the list value itself, so a streaming producer can write it row by
// row. Thread-safe: as operation.h.
#pragma once

#include "lib/json/value.h"
#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

#define AMBRY_INPUT_LOOKUP_QUERY(P)                                                  \
  P(CaseSensitiveMatch, OptionalBool, Query("caseSensitiveMatch").DefaultBool(true)) \
  P(Collection, Text, Path("collection"))                                            \
  P(Count, OptionalInt64, Query("count"))                                            \
  AMBRY_ENABLE_MVL_QUERY(P)                                                          \
  P(Fields, TextList, Query("fields"))                                               \
  P(LargeBatchOpt, OptionalText, Query("large_batch_opt"))                           \
  P(Lookup, Text, Query("lookup"))                                                   \
  P(Offset, OptionalInt64, Query("offset"))                                          \
  P(Query, OptionalText, Query("query"))                                             \
  P(Tenant, Text, Path("tenant"))

#define AMBRY_INPUT_LOOKUP_PARAMETERS(P) \
  AMBRY_CALLER_HEADERS(P)                \
  AMBRY_INPUT_LOOKUP_QUERY(P)
AMBRY_PARAMETERS(InputLookup, AMBRY_INPUT_LOOKUP_PARAMETERS)
struct InputLookupOK : ListResponse<InputLookupOK, 200, lib::json::Value, kContentEncoding> {};
struct InputLookupDefault : DefaultResponse<InputLookupDefault> {};
AMBRY_API_OPERATION(InputLookup, MediaTypes("application/json"), MediaTypes("application/json"), InputLookupOK,
                    InputLookupDefault)

#define AMBRY_INPUT_LOOKUP_CURSOR_PARAMETERS(P)          \
  AMBRY_CALLER_HEADERS(P)                                \
  P(BatchNumber, Int64, Query("batchNumber").Minimum(0)) \
  P(CursorID, Text, Query("cursorId"))                   \
  AMBRY_INPUT_LOOKUP_QUERY(P)
AMBRY_PARAMETERS(InputLookupCursor, AMBRY_INPUT_LOOKUP_CURSOR_PARAMETERS)
struct InputLookupCursorOK : ListResponse<InputLookupCursorOK, 200, lib::json::Value, kContentEncoding> {};
struct InputLookupCursorDefault : DefaultResponse<InputLookupCursorDefault> {};
AMBRY_API_OPERATION(InputLookupCursor, MediaTypes("application/json"), MediaTypes("application/json"),
                    InputLookupCursorOK, InputLookupCursorDefault)

}  // namespace restapi::operations
