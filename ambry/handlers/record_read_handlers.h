// The handlers of the operations that read records of one collection with
// one query: getRecordByKey, getRecordByKeyConsistent, listRecords,
// queryRecordsV1, queryRecords, queryRecordsV1Consistent and debugQuery.
// Records are written into the answer as the raw JSON the database gave,
// while the query runs; a leased query holds its lease for the whole read.
// Thread-safe: handlers keep no state; services are only read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ambry/handlers/frame.h"
#include "ambry/query_options.h"
#include "ambry/record_search.h"
#include "restapi/operations/batch_queries.h"
#include "restapi/operations/record_by_key_and_health.h"
#include "restapi/operations/record_queries.h"

namespace ambry::handlers {

namespace ops = restapi::operations;

ops::ResponderPtr GetRecordByKeyHandler(const Services& s, ops::GetRecordByKeyParams p);
ops::ResponderPtr GetRecordByKeyConsistentHandler(const Services& s, ops::GetRecordByKeyConsistentParams p);
ops::ResponderPtr ListRecordsHandler(const Services& s, ops::ListRecordsParams p);
ops::ResponderPtr QueryRecordsV1Handler(const Services& s, ops::QueryRecordsV1Params p);
ops::ResponderPtr QueryRecordsHandler(const Services& s, ops::QueryRecordsParams p);
ops::ResponderPtr QueryRecordsV1ConsistentHandler(const Services& s, ops::QueryRecordsV1ConsistentParams p);
ops::ResponderPtr DebugQueryHandler(const Services& s, ops::DebugQueryParams p);

// One prepared query of the shared query body: its frame, context (with the
// consistent-read limit when pinned), options and metadata.
struct QueryCall {
  std::shared_ptr<RequestFrame> frame;
  lib::Context ctx;
  lib::CancelFunc cancel;  // releases the time limit
  std::string tenant;
  std::string collection;
  std::string owner;
  bool pinReadToWrite = false;
  std::string operation;  // named in the consistent-read warning
  std::vector<QueryOption> options;
  std::unique_ptr<QueryResultMetadata> metadata;  // when collected

  ~QueryCall() { cancel(); }
  // FindRecords (into sink when one is given) under the frame's lease; a
  // consistent read past its limit logs "Consistent read timed out".
  lib::Result<FindResult> Run(const RecordSink& sink) const;
};

// The first steps of the shared query body: scope, time limit, the
// large-batch option, the query document and the option list.
lib::Result<std::shared_ptr<QueryCall>> queryRecordsHandler(std::shared_ptr<RequestFrame> frame,
                                                            const ops::QueryRecordsParams& p, bool collectMetadata,
                                                            bool debug, bool pinReadToWrite);

}  // namespace ambry::handlers
