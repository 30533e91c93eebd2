/*
 * Each handler opens a RequestFrame, checks access on the target collection, answers 503 while the
 * tenant migrates, and only then works on collections. Insert and commit derive the target's name
 * from the job id, so access is judged on the collection that a commit replaces, not on the staged
 * one. Both then require an existing clone under that id before they write or swap anything. An
 * error at any of these steps goes out as the operation's own default response.
 */
#include "ambry/handlers/output_lookup_handlers.h"

#include <algorithm>
#include <utility>

#include "ambry/catalog/catalog.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/handlers/request_values.h"
#include "ambry/output_lookups.h"
#include "ambry/record_writes.h"

namespace ambry::handlers {

lib::Error checkOutputLookupJob(const lib::Context& ctx, std::string_view tenant, std::string_view jobId) {
  // An id that is its own target would drop the live collection on commit.
  if (GetOutputlookupCollectionName(jobId) == jobId) return errors::ErrNoSuchCollection;
  // A failed listing is returned as it is, so a store error is not mistaken for a missing job.
  lib::Result<std::vector<CollectionDefinition>> clones = ListClonedCollections(ctx, tenant);
  if (!clones.ok()) return clones.error();
  const bool found = std::any_of(clones->begin(), clones->end(), [&](const CollectionDefinition& d) {
    // An epoch ClonedAt means the row has no clone time, so an ordinary collection of that name
    // does not count as a job.
    return d.Collection == jobId && d.ClonedAt != std::chrono::system_clock::time_point{};
  });
  return found ? lib::Error() : errors::ErrNoSuchCollection;
}

ops::ResponderPtr OutputLookupCreateJobHandler(const Services& s, ops::OutputLookupCreateJobParams p) {
  using Default = ops::OutputLookupCreateJobDefault;
  RequestFrame f(s, "outputLookupCreateJob", p.HTTPRequest);
  const ops::OutputLookupCreateJobBody& body = p.Query.value();
  const std::string collection = body.Collection.value_or("");
  if (lib::Error err = f.CheckAccess(p.Tenant, collection)) return Fail<Default>(err);
  // Comes after the access check, so a caller without access gets the refusal and learns nothing
  // about the migration.
  if (f.Migrating(p.Tenant)) return ops::OutputLookupCreateJobServiceUnavailable{};
  lib::Result<std::string> id =
      CreateOutputLookupJob(f.ctx(), p.Tenant, collection, body.Lookup.value_or(""), body.Sid.value_or(""));
  if (!id.ok()) return Fail<Default>(id.error());
  models::OutputLookupsResponse out;
  out.ID = std::move(*id);
  return ops::OutputLookupCreateJobOK{}.WithPayload(std::move(out));
}

ops::ResponderPtr OutputLookupInsertRecordsHandler(const Services& s, ops::OutputLookupInsertRecordsParams p) {
  using Default = ops::OutputLookupInsertRecordsDefault;
  RequestFrame f(s, "outputLookupInsertRecords", p.HTTPRequest);
  const bool allowUpdates = p.AllowUpdates.value_or(true);
  const std::string target = GetOutputlookupCollectionName(p.OutputLookupJobID);
  static constexpr Scope kUpdate[] = {"ambry.records.update"};
  // The update scope is required only when existing records may be overwritten. As the parameter
  // defaults to true, a request that leaves it out needs the scope too; with false the span is
  // empty.
  if (lib::Error err = f.CheckAccess(p.Tenant, target, allowUpdates ? std::span<const Scope>(kUpdate)
                                                                     : std::span<const Scope>())) {
    return Fail<Default>(err);
  }
  if (f.Migrating(p.Tenant)) return ops::OutputLookupInsertRecordsServiceUnavailable{};
  if (lib::Error err = checkOutputLookupJob(f.ctx(), p.Tenant, p.OutputLookupJobID)) return Fail<Default>(err);
  std::vector<lib::json::Value> records;
  if (p.Records) records.assign(p.Records->begin(), p.Records->end());
  // The rows go into the collection named by the job id; the target keeps its content until the
  // commit.
  lib::Result<WrittenKeys> written =
      InsertRecords(f.ctx(), p.Tenant, kTenantNamespace, p.OutputLookupJobID, allowUpdates, OwnerOf(p.OstrelUserID),
                    std::move(records), p.UpdateLastModifiedTime.value_or(true));
  if (!written.ok()) return Fail<Default>(written.error());
  return ops::OutputLookupInsertRecordsCreated{}.WithPayload(std::move(written->keys));
}

ops::ResponderPtr OutputLookupCommitJobHandler(const Services& s, ops::OutputLookupCommitJobParams p) {
  using Default = ops::OutputLookupCommitJobDefault;
  RequestFrame f(s, "outputLookupCommitJob", p.HTTPRequest);
  const std::string target = GetOutputlookupCollectionName(p.OutputLookupJobID);
  if (lib::Error err = f.CheckAccess(p.Tenant, target)) return Fail<Default>(err);
  if (f.Migrating(p.Tenant)) return ops::OutputLookupCommitJobServiceUnavailable{};
  if (lib::Error err = checkOutputLookupJob(f.ctx(), p.Tenant, p.OutputLookupJobID)) return Fail<Default>(err);
  if (lib::Error err = ReplaceCollection(f.ctx(), p.Tenant, p.OutputLookupJobID, target)) return Fail<Default>(err);
  return ops::OutputLookupCommitJobOK{};
}

}  // namespace ambry::handlers
