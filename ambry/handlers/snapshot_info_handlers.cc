/*
 * Answers three collection operations along one path: open a RequestFrame, check access, call the
 * catalog, then wrap the result or the error in a responder. Snapshot information joins two
 * sources, the catalog for the latest time and the object store for the number of chunks. The
 * export pair reads and replaces the stored field list, and only the write asks whether the tenant
 * is migrating.
 */
#include "ambry/handlers/snapshot_info_handlers.h"

#include <string>
#include <utility>
#include <vector>

#include "ambry/awsx/session.h"
#include "ambry/catalog/export_configuration.h"
#include "ambry/catalog/snapshot_chunks.h"
#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"

namespace ambry::handlers {

ops::ResponderPtr GetSnapshotInfoHandler(const Services& s, const SnapshotServices& c, ops::GetSnapshotInfoParams p) {
  using D = ops::GetSnapshotInfoDefault;
  RequestFrame f(s, "getSnapshotInfo", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<D>(err);
  lib::Result<std::string> latest = GetLatestSnapshotTime(f.ctx(), p.Tenant, p.Collection);
  if (!latest.ok()) return Fail<D>(latest.error());
  // No recorded snapshot is an empty time, not an error, so it is turned into "not found" here.
  if (latest->empty()) return Fail<D>(errors::ErrNotFound);
  // Opened only once a snapshot time is known, so requests refused above never touch the object
  // store.
  lib::Result<std::shared_ptr<lib::aws::Session>> session = awsx::NewAWSSession(cfg::Cluster.Region, c.sessionBase);
  if (!session.ok()) return Fail<D>(session.error());
  // The client sends keys as they are: no path cleaning.
  std::shared_ptr<lib::aws::S3Client> s3 = awsx::NewS3(std::move(*session));
  auto [count, err] = GetSnapshotChunkCount(f.ctx(), p.Tenant, p.Collection, *latest, *s3);
  if (err) return Fail<D>(err);
  models::SnapshotInfo out;
  out.ChunkCount = count;
  out.Collection = p.Collection;
  // Moved last, because the chunk count above still needs the time.
  out.LatestSnapshotTime = std::move(*latest);
  return ops::GetSnapshotInfoOK{}.WithPayload(std::move(out));
}

ops::ResponderPtr GetExportConfigurationHandler(const Services& s, ops::GetExportConfigurationParams p) {
  RequestFrame f(s, "getExportConfiguration", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<ops::GetExportConfigurationDefault>(err);
  lib::Result<std::vector<std::string>> fields = GetExportConfiguration(f.ctx(), p.Tenant, p.Collection);
  if (!fields.ok()) return Fail<ops::GetExportConfigurationDefault>(fields.error());
  models::ExportConfiguration out;
  // An empty list leaves the member unset, so a collection with no fields reads back as null,
  // whether nothing or an empty list was stored.
  if (!fields->empty()) out.ExportFields = std::move(*fields);
  return ops::GetExportConfigurationOK{}.WithPayload(std::move(out));
}

ops::ResponderPtr ConfigureExportHandler(const Services& s, ops::ConfigureExportParams p) {
  using D = ops::ConfigureExportDefault;
  RequestFrame f(s, "configureExport", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<D>(err);
  // A setting written while the tenant moves would be lost at cut-over.
  if (f.Migrating(p.Tenant)) return Fail<D>(errors::ErrServerUnavailable);
  // The binder refuses these first; a handler called directly answers the same.
  if (!p.ExportConfiguration) {
    return Fail<D>(errors::New("UnprocessableEntity", "exportConfiguration in body is required"));
  }
  // Tests for a missing list only; an empty one passes and is stored, replacing the earlier
  // fields.
  if (!p.ExportConfiguration->ExportFields) {
    return Fail<D>(errors::New("UnprocessableEntity", "exportConfiguration.exportFields in body is required"));
  }
  const std::vector<std::string>& fields = *p.ExportConfiguration->ExportFields;
  if (lib::Error err = ConfigureExport(f.ctx(), p.Tenant, p.Collection, fields)) return Fail<D>(err);
  return ops::ConfigureExportOK{};
}

}  // namespace ambry::handlers
