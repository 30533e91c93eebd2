// The operations that write records into a collection: insertRecord (one
// record), insertRecords (a batch of up to 10000, insert or upsert) and
// importCollection (the unread body handed to the bulk importer).
// Thread-safe: as operation.h.
#pragma once

#include <cstdint>
#include <string>

#include "models/records.h"
#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

// Inclusive upper end of the batch size. The lower end is 1, set by MinItems, so an empty list is
// refused here, whereas the conditional operations accept [].
inline constexpr int64_t kMaxBatchRecords = 10000;

// A JSON null record stores nothing: it is refused as missing.
#define AMBRY_INSERT_RECORD_PARAMETERS(P)                   \
  AMBRY_CALLER_HEADERS(P)                                   \
  P(Collection, Text, Path("collection"))                   \
  P(Record, ValueBody, Body("record").Required().NonNull()) \
  P(Tenant, Text, Path("tenant"))                           \
  AMBRY_UPDATE_LAST_MODIFIED_TIME_QUERY(P)
// NonNull is needed beside Required, because Required on its own takes a body of null as present,
// as the conditional operations show.
AMBRY_PARAMETERS(InsertRecord, AMBRY_INSERT_RECORD_PARAMETERS)
struct InsertRecordCreated : ModelResponse<InsertRecordCreated, 201, models::Record> {};
struct InsertRecordServiceUnavailable : ServiceUnavailableResponse<InsertRecordServiceUnavailable> {};
struct InsertRecordDefault : DefaultResponse<InsertRecordDefault> {};
// The 201 answer carries a models::Record, so the handler has to set it as the payload; the batch
// operation below answers with a list of strings instead.
AMBRY_API_OPERATION(InsertRecord, MediaTypes("application/json"), MediaTypes("application/json"), InsertRecordCreated,
                    InsertRecordServiceUnavailable, InsertRecordDefault)

#define AMBRY_INSERT_RECORDS_PARAMETERS(P)                                                \
  AMBRY_CALLER_HEADERS(P)                                                                 \
  P(AllowUpdates, OptionalBool, Query("allow_updates").DefaultBool(false))                \
  P(Collection, Text, Path("collection"))                                                 \
  P(Records, ValueListBody, Body("records").Required().MinItems(1).MaxItems(kMaxBatchRecords)) \
  P(Tenant, Text, Path("tenant"))                                                         \
  AMBRY_UPDATE_LAST_MODIFIED_TIME_QUERY(P)
AMBRY_PARAMETERS(InsertRecords, AMBRY_INSERT_RECORDS_PARAMETERS)
struct InsertRecordsOK : ListResponse<InsertRecordsOK, 200, std::string> {};
// Differs from InsertRecordsOK in its status alone. The handler picks 200 or 201 by the type it
// returns, and the payload is a list of strings either way.
struct InsertRecordsCreated : ListResponse<InsertRecordsCreated, 201, std::string> {};
struct InsertRecordsServiceUnavailable : ServiceUnavailableResponse<InsertRecordsServiceUnavailable> {};
struct InsertRecordsDefault : DefaultResponse<InsertRecordsDefault> {};
// Without allow_updates the field binds as false, so updating existing records has to be asked
// for. The batch limits are checked during binding, before the handler sees a record, but the
// elements are handed on as plain JSON values.
AMBRY_API_OPERATION(InsertRecords, MediaTypes("application/json"), MediaTypes("application/json"), InsertRecordsOK,
                    InsertRecordsCreated, InsertRecordsServiceUnavailable, InsertRecordsDefault)

#define AMBRY_IMPORT_COLLECTION_PARAMETERS(P) \
  AMBRY_CALLER_HEADERS(P)                     \
  P(Collection, Text, Path("collection"))     \
  P(Records, StreamBody, Body("records"))     \
  P(Tenant, Text, Path("tenant"))             \
  AMBRY_UPDATE_LAST_MODIFIED_TIME_QUERY(P)
AMBRY_PARAMETERS(ImportCollection, AMBRY_IMPORT_COLLECTION_PARAMETERS)
struct ImportCollectionCreated : NoPayloadResponse<ImportCollectionCreated, 201> {};
// A separate type from the 503 responders above, since each operation lists its own.
struct ImportCollectionServiceUnavailable : ServiceUnavailableResponse<ImportCollectionServiceUnavailable> {};
struct ImportCollectionDefault : DefaultResponse<ImportCollectionDefault> {};
// The one operation here that takes two request types, CSV and JSON. Its body is declared as a
// stream with no Required, MinItems or MaxItems, so the batch limit of 10000 does not apply, and a
// missing, empty or malformed body is for the handler to detect while reading. Success is a 201
// without a payload, so the client gets no list of what was imported.
AMBRY_API_OPERATION(ImportCollection, MediaTypes("text/csv", "application/json"), MediaTypes("application/json"),
                    ImportCollectionCreated, ImportCollectionServiceUnavailable, ImportCollectionDefault)

}  // namespace restapi::operations
