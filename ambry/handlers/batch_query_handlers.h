// The handlers of batchQueryRecordsV1 and batchQueryRecords: a list of
// queries against one collection, run one after another, each under its
// own lease, sharing one result-size budget. With a budget the answer is
// held until the last query (the budget bounds it) so that running out of
// it is answered as a failure; without one the results are streamed.
// Thread-safe: handlers keep no state; services are only read.
#pragma once

#include <optional>
#include <vector>

#include "ambry/handlers/frame.h"
#include "models/records.h"
#include "restapi/operations/batch_queries.h"

namespace ambry::handlers {

namespace ops = restapi::operations;

// The error answers of the two operations (their documents declare none).
struct BatchQueryRecordsDefault : ops::DefaultResponse<BatchQueryRecordsDefault> {};
struct BatchQueryRecordsV1Default : ops::DefaultResponse<BatchQueryRecordsV1Default> {};

ops::ResponderPtr BatchQueryRecordsV1Handler(const Services& s, ops::BatchQueryRecordsV1Params p);
ops::ResponderPtr BatchQueryRecordsHandler(const Services& s, ops::BatchQueryRecordsParams p);

// The text form of one sort element's members, in body order: "name:value",
// numbers as sent.
lib::Result<std::vector<std::string>> sortTexts(const std::vector<lib::json::Value>& sort, size_t query);

}  // namespace ambry::handlers
