// The operations that read one record by its key (getRecordByKey, and
// getRecordByKeyConsistent, which reads from the writer) and the health
// reports under /service/ (getLiveness, getReadiness).
// Thread-safe: as operation.h.
#pragma once

#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

#define AMBRY_GET_RECORD_BY_KEY_PARAMETERS(P) \
  AMBRY_CALLER_HEADERS(P)                     \
  P(Collection, Text, Path("collection"))     \
  P(Key, Text, Path("key"))                   \
  P(Tenant, Text, Path("tenant"))

// The record is always written, null when none is set; "ETag" carries the
// record's version as bare digits.
AMBRY_PARAMETERS(GetRecordByKey, AMBRY_GET_RECORD_BY_KEY_PARAMETERS)
struct GetRecordByKeyOK : ValueResponse<GetRecordByKeyOK, 200, kContentEncoding | kETag> {};
struct GetRecordByKeyDefault : DefaultResponse<GetRecordByKeyDefault> {};
AMBRY_API_OPERATION(GetRecordByKey, MediaTypes("application/json"), MediaTypes("application/json"), GetRecordByKeyOK,
                    GetRecordByKeyDefault)

AMBRY_PARAMETERS(GetRecordByKeyConsistent, AMBRY_GET_RECORD_BY_KEY_PARAMETERS)
struct GetRecordByKeyConsistentOK : ValueResponse<GetRecordByKeyConsistentOK, 200, kContentEncoding | kETag> {};
struct GetRecordByKeyConsistentDefault : DefaultResponse<GetRecordByKeyConsistentDefault> {};
AMBRY_API_OPERATION(GetRecordByKeyConsistent, MediaTypes("application/json"), MediaTypes("application/json"),
                    GetRecordByKeyConsistentOK, GetRecordByKeyConsistentDefault)

#define AMBRY_NO_PARAMETERS(P)

AMBRY_PARAMETERS(GetLiveness, AMBRY_NO_PARAMETERS)
struct GetLivenessOK : NoPayloadResponse<GetLivenessOK, 200, kContentEncoding> {};
AMBRY_API_OPERATION(GetLiveness, MediaTypes("application/json"), MediaTypes("application/json"), GetLivenessOK)

AMBRY_PARAMETERS(GetReadiness, AMBRY_NO_PARAMETERS)
struct GetReadinessOK : NoPayloadResponse<GetReadinessOK, 200> {};
struct GetReadinessDefault : DefaultResponse<GetReadinessDefault> {};
AMBRY_API_OPERATION(GetReadiness, MediaTypes("application/json"), MediaTypes("application/json"), GetReadinessOK,
                    GetReadinessDefault)

}  // namespace restapi::operations
