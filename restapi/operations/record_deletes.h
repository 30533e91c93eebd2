// The operations that remove or change stored records: deleteRecordByKey,
// deleteRecords (by a query given in the query string) and the conditional
// pair on one path, conditionalUpdateRecords (POST) and
// conditionalDeleteRecords (DELETE), one result per condition.
// Thread-safe: as operation.h.
#pragma once

#include <cstdint>

#include "lib/json/value.h"
#include "models/records.h"
#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

// Inclusive limit, handed to MaxItems: a body of 10000 conditions reaches the handler, while one
// of 10001 is answered 400 with the code BeyondAPILimits. The number also shows in the message
// sent to the client, so changing it changes that text.
inline constexpr int64_t kMaxConditionalDeletes = 10000;
// Inclusive too: 100 conditions bind, 101 do not. It outranks a bad token: 101 conditions sent
// with the token "x" give 400 for the list, not 422 for the token.
inline constexpr int64_t kMaxConditionalUpdates = 100;

// The elements are handed on unchecked; too many is collected with the rest.
#define AMBRY_CONDITIONAL_DELETE_RECORDS_PARAMETERS(P)                                        \
  AMBRY_CALLER_HEADERS(P)                                                                     \
  P(Body, ValueListBody, Body("body").Required().MaxItems(kMaxConditionalDeletes))            \
  P(Collection, Text, Path("collection"))                                                     \
  AMBRY_ENABLE_MVL_QUERY(P)                                                                   \
  P(Tenant, Text, Path("tenant"))                                                             \
  AMBRY_UPDATE_LAST_MODIFIED_TIME_QUERY(P)
// Each entry gives a field name, its kind and the place it is read from; the fields end up in
// ConditionalDeleteRecordsParams. The caller headers stand before Body, and a request that fails
// both is answered for the header: 10001 conditions with the token "x" give 422.
AMBRY_PARAMETERS(ConditionalDeleteRecords, AMBRY_CONDITIONAL_DELETE_RECORDS_PARAMETERS)
struct ConditionalDeleteRecordsOK : ListResponse<ConditionalDeleteRecordsOK, 200, lib::json::Value> {};
// A responder passes itself to its base as the first template argument, which gives it a base type
// of its own. When a block is copied for a new operation, both names have to change.
struct ConditionalDeleteRecordsDefault : DefaultResponse<ConditionalDeleteRecordsDefault> {};
// The first media type list is what a request body may be sent as, the second what the answer may
// be written as. The responders of the operation follow.
AMBRY_API_OPERATION(ConditionalDeleteRecords, MediaTypes("application/json"), MediaTypes("application/json"),
                    ConditionalDeleteRecordsOK, ConditionalDeleteRecordsDefault)

// More than 100 conditions is answered alone; otherwise the first element
// without "condition" or "update" adds its failures.
#define AMBRY_CONDITIONAL_UPDATE_RECORDS_PARAMETERS(P)                                                        \
  AMBRY_CALLER_HEADERS(P)                                                                                     \
  P(Body, ModelListBody<models::ConditionalUpdateDefinition>,                                                 \
    Body("body").Required().MaxItems(kMaxConditionalUpdates))                                                 \
  P(Collection, Text, Path("collection"))                                                                     \
  AMBRY_ENABLE_MVL_QUERY(P)                                                                                   \
  P(Tenant, Text, Path("tenant"))                                                                             \
  AMBRY_UPDATE_LAST_MODIFIED_TIME_QUERY(P)
AMBRY_PARAMETERS(ConditionalUpdateRecords, AMBRY_CONDITIONAL_UPDATE_RECORDS_PARAMETERS)
struct ConditionalUpdateRecordsOK : ListResponse<ConditionalUpdateRecordsOK, 200, lib::json::Value> {};
struct ConditionalUpdateRecordsDefault : DefaultResponse<ConditionalUpdateRecordsDefault> {};
// Unlike the delete, the elements are parsed into a model, so [1] is refused with 400 InvalidJSON,
// where the delete would bind it as one element. A null element is passed over by the checks, so a
// handler can still meet one. An OK responder without a payload is written as [], which keeps the
// answer a JSON list.
AMBRY_API_OPERATION(ConditionalUpdateRecords, MediaTypes("application/json"), MediaTypes("application/json"),
                    ConditionalUpdateRecordsOK, ConditionalUpdateRecordsDefault)

#define AMBRY_DELETE_RECORD_BY_KEY_PARAMETERS(P) \
  AMBRY_CALLER_HEADERS(P)                        \
  P(Collection, Text, Path("collection"))        \
  P(Key, Text, Path("key"))                      \
  P(Tenant, Text, Path("tenant"))                \
  AMBRY_UPDATE_LAST_MODIFIED_TIME_QUERY(P)
AMBRY_PARAMETERS(DeleteRecordByKey, AMBRY_DELETE_RECORD_BY_KEY_PARAMETERS)
struct DeleteRecordByKeyNoContent : NoPayloadResponse<DeleteRecordByKeyNoContent, 204> {};
// Answered as 503 with an empty body.
struct DeleteRecordByKeyServiceUnavailable : ServiceUnavailableResponse<DeleteRecordByKeyServiceUnavailable> {};
struct DeleteRecordByKeyDefault : DefaultResponse<DeleteRecordByKeyDefault> {};
// With no body parameter declared, a JSON body is not parsed: "{not json" still gives 204. Its
// media type is checked all the same, and text/plain gives 415 before the handler runs. The key
// arrives percent-decoded, so a%20b in the path is "a b" in Key.
AMBRY_API_OPERATION(DeleteRecordByKey, MediaTypes("application/json"), MediaTypes("application/json"),
                    DeleteRecordByKeyNoContent, DeleteRecordByKeyServiceUnavailable, DeleteRecordByKeyDefault)

// "query" is kept as text; the handler parses it.
#define AMBRY_DELETE_RECORDS_PARAMETERS(P)                             \
  AMBRY_CALLER_HEADERS(P)                                              \
  P(Collection, Text, Path("collection"))                              \
  AMBRY_ENABLE_MVL_QUERY(P)                                            \
  P(Query, OptionalText, Query("query"))                               \
  P(Tenant, Text, Path("tenant"))                                      \
  AMBRY_UPDATE_LAST_MODIFIED_TIME_QUERY(P)
AMBRY_PARAMETERS(DeleteRecords, AMBRY_DELETE_RECORDS_PARAMETERS)
struct DeleteRecordsNoContent : NoPayloadResponse<DeleteRecordsNoContent, 204> {};
struct DeleteRecordsServiceUnavailable : ServiceUnavailableResponse<DeleteRecordsServiceUnavailable> {};
struct DeleteRecordsDefault : DefaultResponse<DeleteRecordsDefault> {};
// A missing query and an empty one ("?query=") both bind as no value, so the handler cannot tell
// them apart and has to decide what a delete without a query means. If the key is repeated, the
// last value counts. Text that is not JSON passes binding.
AMBRY_API_OPERATION(DeleteRecords, MediaTypes("application/json"), MediaTypes("application/json"),
                    DeleteRecordsNoContent, DeleteRecordsServiceUnavailable, DeleteRecordsDefault)

}  // namespace restapi::operations
