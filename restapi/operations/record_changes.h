// The operations that change stored records in place: putRecord (replaces
// the record under one key) and truncateRecords (deletes every record of a
// collection).
// Thread-safe: as operation.h.
#pragma once

#include "models/records.h"
#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

// The record is any JSON value, null included; the handler reads the version
// of "If-Match" from the request itself.
#define AMBRY_PUT_RECORD_PARAMETERS(P)                                                                 \
  AMBRY_AUTHORIZATION_HEADER(P)                                                                        \
  P(IfMatch, OptionalText, Header("If-Match"))                                                         \
  P(OstrelUserID, OptionalText, Header("Ostrel-User-Id").DefaultText("nobody").Pattern(kOwnerPattern)) \
  P(Collection, Text, Path("collection"))                                                              \
  P(Key, Text, Path("key"))                                                                            \
  P(Record, ValueBody, Body("record").Required())                                                      \
  P(Tenant, Text, Path("tenant"))                                                                      \
  AMBRY_UPDATE_LAST_MODIFIED_TIME_QUERY(P)
// Fields and table entries follow the order of the list above. The tests expect a malformed token
// to be reported before a malformed owner, and that before a missing body, so reordering the lines
// can change which failure a caller sees. Record is Required but not NonNull: an absent body is
// refused, a JSON null is bound. If-Match has no pattern, so text such as "not-a-number" still
// reaches the handler.
AMBRY_PARAMETERS(PutRecord, AMBRY_PUT_RECORD_PARAMETERS)
struct PutRecordOK : ModelResponse<PutRecordOK, 200, models::Record> {};
struct PutRecordServiceUnavailable : ServiceUnavailableResponse<PutRecordServiceUnavailable> {};
// The types above fix their status; a default response is given its status and error body by the
// handler.
struct PutRecordDefault : DefaultResponse<PutRecordDefault> {};
AMBRY_API_OPERATION(PutRecord, MediaTypes("application/json"), MediaTypes("application/json"), PutRecordOK,
                    PutRecordServiceUnavailable, PutRecordDefault)

#define AMBRY_TRUNCATE_RECORDS_PARAMETERS(P)                                      \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Collection, Text, Path("collection"))                                         \
  P(Tenant, Text, Path("tenant"))                                                 \
  AMBRY_UPDATE_LAST_MODIFIED_TIME_QUERY(P)
AMBRY_PARAMETERS(TruncateRecords, AMBRY_TRUNCATE_RECORDS_PARAMETERS)
struct TruncateRecordsNoContent : NoPayloadResponse<TruncateRecordsNoContent, 204> {};
// Returned as it stands, with no payload set, it gives status 503 and an empty body.
struct TruncateRecordsServiceUnavailable : ServiceUnavailableResponse<TruncateRecordsServiceUnavailable> {};
struct TruncateRecordsDefault : DefaultResponse<TruncateRecordsDefault> {};
// Success is 204, which by the HTTP standard has no body, so there is no model type here as there
// is for putRecord.
AMBRY_API_OPERATION(TruncateRecords, MediaTypes("application/json"), MediaTypes("application/json"),
                    TruncateRecordsNoContent, TruncateRecordsServiceUnavailable, TruncateRecordsDefault)

}  // namespace restapi::operations
