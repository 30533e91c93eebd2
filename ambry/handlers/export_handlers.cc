#include "ambry/handlers/export_handlers.h"

#include <utility>
#include <vector>

#include "ambry/awsx/session.h"
#include "ambry/catalog/snapshot_chunks.h"
#include "ambry/cfg/config.h"
#include "ambry/db/db_error.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/handlers/request_values.h"
#include "ambry/handlers/streamed_answer.h"
#include "ambry/handlers/streaming_responders.h"
#include "ambry/record_import.h"
#include "ambry/record_search.h"

namespace ambry::handlers {
namespace {

namespace json = lib::json;

template <class Default>
StreamedAnswer::Failure failWith() {
  return [](const lib::Error& err) { return Fail<Default>(err); };
}

const lib::Error& errCursorIDHasNUL() {
  static const lib::Error err = errors::New("InvalidQuery", "cursorId must not contain the NUL character");
  return err;
}

// The cursor step of one backup-export request: continue the entry the key
// names when the marker allows, else declare a new cursor; then fetch,
// handing the records to the writer as they arrive. An entry closed between
// the look-up and the fetch (replaced by a concurrent request, or expired)
// is resumed from the last record it handed out; its empty answer would
// read as the end of the export. A failed write keeps the entry, whose
// marker names the last record handed to the writer.
struct CursorStep {
  ExportCursorRegistry* registry;
  ExportCursorKey key;
  std::string tenant;
  std::string collection;
  std::string cursorId;
  int64_t count = 0;
  int64_t batchSize = 0;
  bool markerSent = false;
  std::string lastUser;
  std::string lastKey;

  lib::Error Run(const lib::Context& ctx, const CursorSink& write) const {
    bool writeFailed = false;
    const CursorSink tracked = [&](Record& r) {
      lib::Error err = write(r);
      writeFailed = writeFailed || static_cast<bool>(err);
      return err;
    };
    std::shared_ptr<exportCursorEntry> entry;
    lib::Error err = runOnce(ctx, markerSent, lastUser, lastKey, tracked, writeFailed, entry);
    // Concurrent requests on one id can close each other's entries again;
    // after a few rounds the request gives up with ErrExportCursorClosed.
    // A closed entry hands out nothing, so nothing was written yet.
    for (int attempt = 0; attempt < kResumeAttempts && err && err.Is(ErrExportCursorClosed()); ++attempt) {
      const ExportCursorMarker from = entry->marker();
      err = runOnce(ctx, !from.empty(), from.lastUser, from.lastKey, tracked, writeFailed, entry);
    }
    return err;
  }

 private:
  static constexpr int kResumeAttempts = 3;

  // entry: the entry the fetch used.
  lib::Error runOnce(const lib::Context& ctx, bool withMarker, const std::string& markerUser,
                     const std::string& markerKey, const CursorSink& write, const bool& writeFailed,
                     std::shared_ptr<exportCursorEntry>& entry) const {
    entry = registry->Find(key);
    if (entry && !entry->mayContinue(withMarker, markerUser, markerKey)) {
      if (lib::Error err = entry->close(ctx)) return err;
      entry.reset();
    }
    if (!entry) {
      // The place is taken before anything is opened: a refused request
      // holds no connection.
      lib::Result<CursorSlot> slot = registry->slots().Acquire(tenant);
      if (!slot.ok()) return slot.error();
      std::vector<QueryOption> options;
      options.push_back(OrderBy({"_user", "_key"}));
      options.push_back(BatchSize(batchSize));
      if (withMarker) options.push_back(ResumeAfterUserKey(markerUser, markerKey));
      lib::Result<PreparedCursor> prepared =
          PrepareCursor(ctx, tenant, kTenantNamespace, collection, std::nullopt, options);
      if (!prepared.ok()) return prepared.error();
      lib::Result<std::shared_ptr<Cursor>> cursor =
          CreateCursor(ctx, tenant, collection, cursorId, prepared->statement, prepared->parameters);
      if (!cursor.ok()) return cursor.error();
      entry = newExportCursorEntry(*registry, key, std::move(*cursor), withMarker ? markerUser : std::string(),
                                   withMarker ? markerKey : std::string(), std::move(*slot));
      registry->Store(entry);
    }
    // Close the entry this request used: a concurrent request may have
    // replaced it under the key, and that one's cursor must live on.
    lib::Result<int64_t> handed = entry->fetchTo(ctx, count, write);
    if (!handed.ok()) {
      if (!handed.error().Is(ErrExportCursorClosed()) && !writeFailed) (void)entry->close(ctx);
      return handed.error();
    }
    if (*handed == 0) return entry->close(ctx);
    return {};
  }
};

}  // namespace

ops::ResponderPtr ExportCollectionHandler(const Services& s, ops::ExportCollectionParams p) {
  using Default = ops::ExportCollectionDefault;
  auto frame = std::make_shared<RequestFrame>(s, "exportCollection", p.HTTPRequest);
  if (lib::Error err = frame->CheckAccess(p.Tenant, p.Collection)) return Fail<Default>(err);
  std::vector<QueryOption> options;
  options.push_back(OrderBy({"_user", "_key"}));
  if (p.Query) {
    lib::Result<json::Value> query = ParseQueryObject(*p.Query);
    if (!query.ok()) return Fail<Default>(query.error());
    options.push_back(Query(std::move(*query), cfg::Feature.UseJsonpathToUnfoldArrays));
  }
  if (p.Count) options.push_back(Count(*p.Count));
  if (p.Offset) options.push_back(Offset(*p.Offset));
  options.push_back(BatchSize(p.Batchsize.value_or(exportCursorBatchSizeMB)));
  options.push_back(SetJsonContainmentOp(p.EnableMvl.value_or(false)));
  return StreamedAnswer(
      200,
      [frame, tenant = p.Tenant, collection = p.Collection, options = std::move(options)](json::StreamWriter& w) {
        w.BeginArray();
        lib::Error err = frame->Leased(tenant, [&](const lib::Context& ctx) -> lib::Error {
          lib::Result<FindResult> r =
              FindRecordsTo(ctx, tenant, kTenantNamespace, collection, std::nullopt, false, options,
                            [&w](const Record& rec) { return rec.WriteJSON(w); });
          return r.ok() ? lib::Error() : r.error();
        });
        if (err) return err;
        w.EndArray();
        return w.error();
      },
      failWith<Default>());
}

ops::ResponderPtr ExportCollectionCursorHandler(const Services& s, const ExportServices& e,
                                                ops::ExportCollectionCursorParams p) {
  using Default = ops::ExportCollectionCursorDefault;
  auto frame = std::make_shared<RequestFrame>(s, "exportCollectionCursor", p.HTTPRequest);
  if (lib::Error err = frame->CheckAccess(p.Tenant, p.Collection)) return Fail<Default>(err);
  // The id names the database cursor; PostgreSQL cannot hold a NUL in it.
  if (p.CursorID.find('\0') != std::string::npos) return Fail<Default>(errCursorIDHasNUL());
  ExportCursorRegistry& registry = e.registry();
  ExportCursorKey key = exportCursorKey(p.Tenant, p.Collection, p.CursorID);
  if (p.Close.value_or(false)) {
    if (lib::Error err = registry.Close(frame->ctx(), key)) {
      return Fail<Default>(dbError(frame->ctx(), err));
    }
    return ops::ExportCollectionCursorOK{}.WithPayload(std::vector<json::Value>{});
  }
  const int64_t count = p.Count.value_or(exportCursorDefaultCount);
  if (count < 0) return Fail<Default>(errors::New("InvalidCount", "count field cannot be negative"));
  const int64_t batchSize = p.BatchSize && *p.BatchSize != 0 ? *p.BatchSize : exportCursorBatchSizeMB;
  if (p.LastUser.has_value() != p.LastKey.has_value()) {
    return Fail<Default>(errors::New("InvalidQuery", "lastUser and lastKey must be provided together"));
  }
  auto step = std::make_shared<CursorStep>();
  step->registry = &registry;
  step->key = std::move(key);
  step->tenant = p.Tenant;
  step->collection = p.Collection;
  step->cursorId = p.CursorID;
  step->count = count;
  step->batchSize = batchSize;
  step->markerSent = p.LastUser.has_value();
  step->lastUser = p.LastUser.value_or("");
  step->lastKey = p.LastKey.value_or("");
  return StreamedAnswer(
      200,
      [frame, step, tenant = p.Tenant](json::StreamWriter& w) -> lib::Error {
        w.BeginArray();
        lib::Error err = frame->Leased(tenant, [&](const lib::Context& ctx) -> lib::Error {
          // The cursor gives driver failures as they are.
          lib::Error failed = step->Run(ctx, [&w](Record& r) { return r.WriteJSON(w); });
          return failed ? dbError(ctx, failed) : lib::Error();
        });
        if (err) return err;
        w.EndArray();
        return w.error();
      },
      failWith<Default>());
}

ops::ResponderPtr ImportCollectionHandler(const Services& s, ops::ImportCollectionParams p) {
  using Default = ops::ImportCollectionDefault;
  RequestFrame f(s, "importCollection", p.HTTPRequest);
  if (f.Migrating(p.Tenant)) return ops::ImportCollectionServiceUnavailable{};
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<Default>(err);
  std::vector<std::string_view> types = p.HTTPRequest->headers.Values("Content-Type");
  const std::string_view type = types.empty() ? std::string_view() : types.front();
  const bool isJSON = type.find("application/json") != std::string_view::npos;
  const bool isCSV = !isJSON && type.find("text/csv") != std::string_view::npos;
  // Answering success for a body that was never read would report an
  // import that did not happen.
  if (!isJSON && !isCSV) {
    return Fail<Default>(errors::New("UnsupportedMediaType",
                                     "import needs a Content-Type of application/json or text/csv"));
  }
  if (!p.Records) return Fail<Default>(errors::New("InvalidJSON", "import needs a request body"));
  const std::string owner = OwnerOf(p.OstrelUserID);
  const bool updateLastModified = p.UpdateLastModifiedTime.value_or(true);
  lib::Error err = isJSON ? ImportRecordsJSON(f.ctx(), p.Tenant, kTenantNamespace, p.Collection, updateLastModified,
                                              owner, *p.Records)
                          : ImportRecordsCSV(f.ctx(), p.Tenant, kTenantNamespace, p.Collection, updateLastModified,
                                             owner, *p.Records);
  if (err) return Fail<Default>(err);
  return ops::ImportCollectionCreated{};
}

ops::ResponderPtr ExportS3CollectionHandler(const Services& s, const ExportServices& e, ops::ExportSnapshotParams p) {
  using Default = ops::ExportSnapshotDefault;
  RequestFrame f(s, "exportSnapshot", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<Default>(err);
  auto session = awsx::NewAWSSession(cfg::Cluster.Region, e.snapshotSession);
  if (!session.ok()) return Fail<Default>(session.error());
  const std::shared_ptr<lib::aws::S3Client> s3 = awsx::NewS3(std::move(*session));
  if (cfg::Feature.UseStreamingSnapshotExport) {
    auto chunk = OpenS3BucketObject(f.ctx(), p.Tenant, p.Collection, p.LatestSnapshotTime, p.ChunkIndex, *s3);
    if (!chunk.ok()) return Fail<Default>(chunk.error());
    return newStreamingExportSnapshotOK(f.ctx(), std::move(*chunk));
  }
  lib::Result<std::string> payload =
      DownloadS3BucketObject(f.ctx(), p.Tenant, p.Collection, p.LatestSnapshotTime, p.ChunkIndex, *s3);
  if (!payload.ok()) return Fail<Default>(payload.error());
  return ops::ExportSnapshotOK{}.WithPayload(models::ExportSnapshotResponse{.PayloadBase64 = std::move(*payload)});
}

}  // namespace ambry::handlers
