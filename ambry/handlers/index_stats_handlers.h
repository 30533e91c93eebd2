// The handlers of the index operations of one collection and of the two
// statistics operations, and the comma-list reader of their query values.
// Thread-safe: handlers keep no state; services are only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ambry/handlers/frame.h"
#include "restapi/operations/batch_queries.h"
#include "restapi/operations/collections.h"
#include "restapi/operations/collections_and_indexes.h"

namespace ambry::handlers {

namespace ops = restapi::operations;

ops::ResponderPtr CreateIndexHandler(const Services& s, ops::CreateIndexParams p);
ops::ResponderPtr DeleteIndexHandler(const Services& s, ops::DeleteIndexParams p);
ops::ResponderPtr ListIndexesHandler(const Services& s, ops::ListIndexesParams p);
ops::ResponderPtr SyncIndexesHandler(const Services& s, ops::SyncIndexesParams p);
ops::ResponderPtr GetCollectionStatsHandler(const Services& s, ops::GetCollectionStatsParams p);
ops::ResponderPtr GetCollectionFieldStatsHandler(const Services& s, ops::GetCollectionFieldStatsParams p);

// The pieces of text between commas, trimmed of white space, empty ones
// dropped, in order.
std::vector<std::string> splitCommaSeparatedParam(std::string_view text);

}  // namespace ambry::handlers
