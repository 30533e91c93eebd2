// The handlers of the operations that write records of one collection:
// insertRecord, insertRecords, putRecord, deleteRecordByKey, deleteRecords,
// truncateRecords, conditionalUpdateRecords and conditionalDeleteRecords.
// Each runs the frame's steps and makes one store call per record list or
// per conditional element.
// Thread-safe: handlers keep no state; services are only read.
#pragma once

#include "ambry/handlers/frame.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "restapi/operations/record_changes.h"
#include "restapi/operations/record_deletes.h"
#include "restapi/operations/record_writes.h"

namespace ambry::handlers {

namespace ops = restapi::operations;

ops::ResponderPtr InsertRecordHandler(const Services& s, ops::InsertRecordParams p);
ops::ResponderPtr InsertRecordsHandler(const Services& s, ops::InsertRecordsParams p);
ops::ResponderPtr PutRecordHandler(const Services& s, ops::PutRecordParams p);
ops::ResponderPtr DeleteRecordByKeyHandler(const Services& s, ops::DeleteRecordByKeyParams p);
ops::ResponderPtr DeleteRecordsHandler(const Services& s, ops::DeleteRecordsParams p);
ops::ResponderPtr TruncateRecordsHandler(const Services& s, ops::TruncateRecordsParams p);
ops::ResponderPtr ConditionalUpdateRecordsHandler(const Services& s, ops::ConditionalUpdateRecordsParams p);
ops::ResponderPtr ConditionalDeleteRecordsHandler(const Services& s, ops::ConditionalDeleteRecordsParams p);

// The condition of one conditional-delete element, or the refusal.
lib::Result<lib::json::Value> parseConditionalDeleteQuery(const lib::json::Value& raw);

}  // namespace ambry::handlers
