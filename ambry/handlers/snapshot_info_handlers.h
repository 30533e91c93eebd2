// The handlers of a collection's export field list (read and set) and of the
// information on its latest snapshot (commit time and chunk count).
// Thread-safe: handlers keep no state; services are only read.
#pragma once

#include "ambry/handlers/frame.h"
#include "lib/aws/session.h"
#include "restapi/operations/exports.h"

namespace ambry::handlers {

namespace ops = restapi::operations;

// What getSnapshotInfo builds its object-store session on: transport,
// credentials and environment; the region is always the cluster's.
struct SnapshotServices {
  lib::aws::SessionOptions sessionBase;
};

ops::ResponderPtr GetSnapshotInfoHandler(const Services& s, const SnapshotServices& c, ops::GetSnapshotInfoParams p);
ops::ResponderPtr GetExportConfigurationHandler(const Services& s, ops::GetExportConfigurationParams p);
ops::ResponderPtr ConfigureExportHandler(const Services& s, ops::ConfigureExportParams p);

}  // namespace ambry::handlers
