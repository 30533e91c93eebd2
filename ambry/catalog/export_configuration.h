// A collection's export configuration and recorded snapshots, kept in the
// "export_s3" member of its catalog row: the field list (read and written)
// and the time of the latest snapshot.
// Thread-safe: no state; each call runs its statements on the tenant's pools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace ambry {

// The configured field names in their order; none without a configuration
// or catalog row. ErrNoSuchCollection for a missing tenant.
lib::Result<std::vector<std::string>> GetExportConfiguration(const lib::Context& ctx, std::string_view tenant,
                                                             std::string_view collection);

// Sets the field list, keeping the recorded snapshots and every other
// member. ErrNoSuchCollection for a missing tenant or catalog row.
lib::Error ConfigureExport(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                           const std::vector<std::string>& fields);

// "Commit_Timestamp" of the last recorded snapshot; empty when there is none.
lib::Result<std::string> GetLatestSnapshotTime(const lib::Context& ctx, std::string_view tenant,
                                               std::string_view collection);

// The commit time of one recorded snapshot; members match without regard to
// case, an exact match first. null gives the empty time.
lib::Result<std::string> snapshotCommitTime(const lib::json::Value& description);

}  // namespace ambry
