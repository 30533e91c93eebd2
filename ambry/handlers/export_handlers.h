// The handlers that move whole collections: exportCollection (one page in
// owner and key order), exportCollectionCursor (the backup export, paging a
// cursor kept in the export cursor registry), importCollection (a JSON array
// or CSV body streamed into COPY) and exportSnapshot (one snapshot chunk
// from the object store, streamed or downloaded whole).
// Records are written into the answer as the raw JSON the database gave.
// Thread-safe: handlers keep no state besides the registry; services are
// only read.
#pragma once

#include <memory>
#include <string_view>

#include "ambry/handlers/export_cursors.h"
#include "ambry/handlers/frame.h"
#include "lib/aws/session.h"
#include "lib/http/request.h"
#include "restapi/operations/exports.h"
#include "restapi/operations/record_writes.h"

namespace ambry::handlers {

namespace ops = restapi::operations;

// What the export handlers use besides the frame's services.
struct ExportServices {
  // Empty: the process's registry.
  std::shared_ptr<ExportCursorRegistry> cursors;
  // The base of exportSnapshot's session on the object store (transport,
  // credentials, environment); the region is the cluster's. Default: the
  // process's environment and credential chain.
  lib::aws::SessionOptions snapshotSession;

  ExportCursorRegistry& registry() const { return cursors ? *cursors : DefaultExportCursors(); }
};

ops::ResponderPtr ExportCollectionHandler(const Services& s, ops::ExportCollectionParams p);
ops::ResponderPtr ExportCollectionCursorHandler(const Services& s, const ExportServices& e,
                                                ops::ExportCollectionCursorParams p);
ops::ResponderPtr ImportCollectionHandler(const Services& s, ops::ImportCollectionParams p);
ops::ResponderPtr ExportS3CollectionHandler(const Services& s, const ExportServices& e, ops::ExportSnapshotParams p);

}  // namespace ambry::handlers
