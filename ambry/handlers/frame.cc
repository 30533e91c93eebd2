/*
 * Keeps one row of settings per API operation and applies it to a request through RequestFrame.
 * The constructor looks the row up by operation id, opens a tracing span if the row names one, and
 * keeps the resulting context. CheckAccess then joins the row's scopes with the caller's extra
 * ones and passes them through CheckScopes to the auth strategy in Services, while Migrating and
 * Leased consult optional hooks there. The rows are shared by all frames and never change. A frame
 * only points to its Services and request, so both must outlive it.
 */
#include "ambry/handlers/frame.h"

#include <stdexcept>
#include <unordered_map>

#include "ambry/errors/ambry_error.h"
#include "lib/observability/contextutils/contextutils.h"

namespace ambry::handlers {
namespace {

namespace tracing = lib::observability::tracing;
namespace contextutils = lib::observability::contextutils;

using M = Migration;
using L = Leasing;
using R = Refused;
using O = ScopeOn;

// These scopes are named because several rows ask for them; scopes written out in the rows are
// passed to the auth strategy in the same way.
constexpr Scope kRead = "ambry.records.read";
constexpr Scope kCreate = "ambry.records.create";
constexpr Scope kUpdate = "ambry.records.update";
constexpr Scope kDelete = "ambry.records.delete";
constexpr Scope kDatasetsRead = "catalog.datasets.read";

// Built on first use; read-only afterwards.
const std::vector<OperationSteps>& table() {
  // The "lookup" row, for example, opens the span lookupHandler, asks for ambry.records.read on
  // the collection, converts a refusal, ignores migration and runs under a lease. An empty {} in
  // third place means no span, and in fourth place no scopes. StepsOf keeps pointers to these
  // elements, so the vector must not grow or move once built.
  static const std::vector<OperationSteps> rows = {
      {"createTenant", "CreateTenantHandler", {}, {}, O::kNone, true, R::kUnchanged, M::kNo, L::kNo},
      {"deleteTenant", "DeleteTenantHandler", {}, {}, O::kNone, true, R::kUnchanged, M::kNo, L::kNo},
      {"listTenants", "ListTenantsHandler", {}, {}, O::kNone, true, R::kUnchanged, M::kNo, L::kNo},
      {"getTenant", "GetTenantHandler", {}, {}, O::kNone, true, R::kUnchanged, M::kNo, L::kNo},
      {"createCollection", "CreateCollectionHandler", "createCollectionHandler", {"catalog.datasets.create"},
       O::kBodyCollection, true, R::kUnchanged, M::kEmptyBody, L::kNo},
      {"deleteCollection", "DeleteCollectionHandler", "deleteCollectionHandler", {"catalog.datasets.delete"},
       O::kCollection, true, R::kNotFound, M::kEmptyBody, L::kNo},
      // On every collection of the tenant (kEveryCollection).
      {"listCollections", "ListCollectionsHandler", "listCollectionsHandler", {kDatasetsRead}, O::kCollection, true,
       R::kNotFound, M::kNo, L::kNo},
      // On every collection the prefix names (CollectionsWithPrefix).
      {"deleteCollectionsByPrefix", "DeleteCollectionsByPrefixHandler", {}, {"catalog.datasets.delete"},
       O::kCollection, true, R::kNotFound, M::kErrorBody, L::kNo},
      {"createIndex", "CreateIndexHandler", "createIndexHandler", {"ambry.indexes.create"}, O::kCollection, true,
       R::kNotFound, M::kEmptyBody, L::kNo},
      {"deleteIndex", "DeleteIndexHandler", "deleteIndexHandler", {"ambry.indexes.delete"}, O::kCollection, true,
       R::kNotFound, M::kEmptyBody, L::kNo},
      {"listIndexes", "ListIndexesHandler", "listIndexesHandler", {"ambry.indexes.read"}, O::kCollection, true,
       R::kNotFound, M::kNo, L::kNo},
      {"syncIndexes", "SyncIndexesHandler", "syncIndexesHandler", {"ambry.indexes.create", "ambry.indexes.delete"},
       O::kCollection, true, R::kNotFound, M::kEmptyBody, L::kNo},
      {"getCollectionStats", "GetCollectionStatsHandler", "getCollectionStatsHandler", {kDatasetsRead},
       O::kCollection, true, R::kNotFound, M::kNo, L::kNo},
      {"getCollectionFieldStats", "GetCollectionFieldStatsHandler", "GetCollectionFieldStatsHandler", {kRead},
       O::kCollection, true, R::kNotFound, M::kNo, L::kYes},
      // On every collection of the tenant (kEveryCollection).
      {"getColMetaData", "GetColMetaDataHandler", {}, {kRead}, O::kCollection, true, R::kNotFound, M::kNo, L::kYes},
      {"getSnapshotInfo", "GetSnapshotInfoHandler", "", {kDatasetsRead}, O::kCollection, true,
       R::kNotFound, M::kNo, L::kNo},
      {"getExportConfiguration", "GetExportConfigurationHandler", "getLookupConfigurationHandler", {kDatasetsRead},
       O::kCollection, true, R::kNotFound, M::kNo, L::kNo},
      {"configureExport", "ConfigureExportHandler", "configureLookupHandler", {"catalog.datasets.update"},
       O::kCollection, true, R::kNotFound, M::kErrorBody, L::kNo},
      {"ping", "PingHandler", {}, {}, O::kNone, true, R::kUnchanged, M::kNo, L::kNo},
      {"getReadiness", "GetReadinessHandler", {}, {}, O::kNone, true, R::kUnchanged, M::kNo, L::kNo},
      {"getLiveness", "GetLivenessHandler", {}, {}, O::kNone, true, R::kUnchanged, M::kNo, L::kNo},
      {"insertRecord", "InsertRecordHandler", "insertRecordHandler", {kCreate}, O::kCollection, true, R::kNotFound,
       M::kEmptyBody, L::kNo},
      // Plus the update scope when allow_updates is true.
      {"insertRecords", "InsertRecordsHandler", "insertRecordsHandler", {kCreate}, O::kCollection, true, R::kNotFound,
       M::kEmptyBody, L::kNo},
      {"putRecord", "PutRecordHandler", "putRecordHandler", {kUpdate}, O::kCollection, true, R::kNotFound,
       M::kEmptyBody, L::kNo},
      {"deleteRecordByKey", "DeleteRecordByKeyHandler", "deleteRecordByKeyHandler", {kDelete}, O::kCollection, true,
       R::kNotFound, M::kEmptyBody, L::kNo},
      {"deleteRecords", "DeleteRecordsHandler", "deleteRecordsHandler", {kDelete}, O::kCollection, true, R::kNotFound,
       M::kEmptyBody, L::kNo},
      {"truncateRecords", "TruncateRecordsHandler", "truncateRecordsHandler", {kDelete}, O::kCollection, true,
       R::kNotFound, M::kEmptyBody, L::kNo},
      // Refused like conditionalDeleteRecords: an update applied on the old
      // cluster while the tenant moves would be lost at cut-over.
      {"conditionalUpdateRecords", "ConditionalUpdateRecordsHandler", "conditionalUpdateRecordsHandler", {kUpdate},
       O::kCollection, true, R::kNotFound, M::kErrorBody, L::kNo},
      {"conditionalDeleteRecords", "ConditionalDeleteRecordsHandler", "conditionalDeleteRecordsHandler", {kDelete},
       O::kCollection, true, R::kNotFound, M::kErrorBody, L::kNo},
      {"getRecordByKey", "GetRecordByKeyHandler", {}, {kRead}, O::kCollection, true, R::kNotFound, M::kNo, L::kNo},
      {"getRecordByKeyConsistent", "GetRecordByKeyConsistentHandler", {}, {kRead}, O::kCollection, true,
       R::kNotFound, M::kNo, L::kNo},
      {"listRecords", "ListRecordsHandler", {}, {kRead}, O::kCollection, true, R::kNotFound, M::kNo, L::kNo},
      {"queryRecordsV1", "QueryRecordsV1Handler", "queryRecordsV1Handler", {kRead}, O::kCollection, true,
       R::kNotFound, M::kNo, L::kYes},
      {"queryRecords", "QueryRecordsHandler", "queryRecordsHandler", {kRead}, O::kCollection, true, R::kNotFound,
       M::kNo, L::kYes},
      {"queryRecordsV1Consistent", "QueryRecordsV1ConsistentHandler", {}, {kRead}, O::kCollection, true,
       R::kNotFound, M::kNo, L::kYes},
      {"debugQuery", "DebugQueryHandler", "debugQueryHandler", {kRead}, O::kCollection, true, R::kNotFound, M::kNo,
       L::kYes},
      {"batchQueryRecordsV1", "BatchQueryRecordsV1Handler", "batchQueryRecordsV1Handler", {kRead}, O::kCollection,
       true, R::kNotFound, M::kNo, L::kPerQuery},
      {"batchQueryRecords", "BatchQueryRecordsHandler", "batchQueryRecordsHandler", {kRead}, O::kCollection, true,
       R::kNotFound, M::kNo, L::kPerQuery},
      {"getEntitlements", "GetEntitlementsHandler", {}, {"ambry.entitlements.read"}, O::kSystemDatabase, true,
       R::kUnchanged, M::kNo, L::kNo},
      {"setEntitlements", "SetEntitlementsHandler", {}, {"ambry.entitlements.write"}, O::kSystemDatabase, true,
       R::kUnchanged, M::kNo, L::kNo},
      {"exportCollection", "ExportCollectionHandler", {}, {kRead}, O::kCollection, true, R::kNotFound, M::kNo,
       L::kYes},
      {"exportCollectionCursor", "ExportCollectionCursorHandler", {}, {kRead}, O::kCollection, true, R::kNotFound,
       M::kNo, L::kYes},
      {"exportSnapshot", "ExportS3CollectionHandler", {}, {kRead}, O::kCollection, true, R::kNotFound, M::kNo,
       L::kNo},
      // Checked although each imported document may name its own owner.
      {"importCollection", "ImportCollectionHandler", {}, {kCreate}, O::kCollection, true, R::kNotFound,
       M::kFirstStep, L::kNo},
      {"lookup", "LookupHandler", "lookupHandler", {kRead}, O::kCollection, true, R::kNotFound, M::kNo, L::kYes},
      {"inputLookup", "InputLookupHandler", "inputLookupHandler", {kRead}, O::kCollection, true, R::kNotFound, M::kNo,
       L::kNo},
      {"inputLookupCursor", "InputLookupCursorHandler", "inputLookupCursorHandler", {kRead}, O::kCollection, true,
       R::kNotFound, M::kNo, L::kNo},
      {"outputLookupCreateJob", "OutputLookupCreateJobHandler", "outputLookupCreateJobHandler",
       {kCreate, kUpdate, kDelete}, O::kBodyCollection, true, R::kNotFound, M::kEmptyBody, L::kNo},
      // Plus the update scope when allow_updates is true.
      {"outputLookupInsertRecords", "OutputLookupInsertRecordsHandler", "outputLookupInsertRecordsHandler", {kCreate},
       O::kJobCollection, true, R::kNotFound, M::kEmptyBody, L::kNo},
      {"outputLookupCommitJob", "OutputLookupCommitJobHandler", "outputLookupCommitJobHandler",
       {kCreate, kUpdate, kDelete}, O::kJobCollection, true, R::kNotFound, M::kEmptyBody, L::kNo},
  };
  return rows;
}

}  // namespace

// A view of the shared rows, not a copy.
std::span<const OperationSteps> OperationTable() { return table(); }

const OperationSteps& StepsOf(std::string_view operation_id) {
  // Built once, on the first lookup, and never freed. The keys view the ids inside the rows and
  // the values point at the rows themselves. emplace keeps the first entry, so a second row with
  // the same id would never be found.
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const OperationSteps*>();
    for (const OperationSteps& s : table()) m->emplace(s.id, &s);
    return m;
  }();
  auto it = index->find(operation_id);
  // An id without a row is a programming error, not a bad request. RequestFrame calls this while
  // constructing, so the exception leaves its constructor and no frame exists.
  if (it == index->end()) throw std::out_of_range("no handler steps for operation " + std::string(operation_id));
  return *it->second;
}

// Returns the strategy's answer as it stands; turning a refusal into another error is left to
// CheckScopes. Direct callers therefore see the raw error.
lib::Error CheckRequestAccess(const Services& services, const lib::http::Request& r, std::string_view tenant,
                              std::string_view rpath, bool enforce, std::span<const Scope> scopes) {
  if (services.auth == nullptr) return errors::ErrNotAuthorized;  // no strategy: nothing is granted
  return services.auth->isRequestAccessAllowed(r, tenant, rpath, enforce, scopes);
}

// A null request is allowed: the frame then starts from an empty context, and CheckScopes uses a
// substitute request.
RequestFrame::RequestFrame(const Services& services, std::string_view operation_id, const lib::http::Request* r)
    : services_(&services), steps_(&StepsOf(operation_id)), request_(r) {
  ctx_ = r != nullptr ? r->context : lib::Context();
  if (steps_->span) {
    auto [span, ctx] = tracing::StartSpanFromContext(ctx_, *steps_->span);
    // The tags are read from ctx_ while it is still the request's own context; the span's context
    // replaces it only at the end of this block.
    span->SetTag("http.request_id", contextutils::RequestIDFrom(ctx_));
    span->SetTag("tenant", contextutils::TenantIDFrom(ctx_));
    span->SetTag("component", "restapi");
    span_ = std::move(span);
    // From here on ctx_ carries the span, so the migration hook, which is given ctx_, works under
    // it.
    ctx_ = std::move(ctx);
  }
}

// The span lasts as long as the frame, so a handler must keep its frame until its work is done, or
// the span ends early. For rows without a span there is nothing to finish.
RequestFrame::~RequestFrame() {
  if (span_) span_->Finish();
}

lib::Error RequestFrame::CheckScopes(std::string_view tenant, std::string_view collection,
                                     std::span<const Scope> scopes, bool enforce, Refused refused) const {
  // CheckRequestAccess takes a reference, so a frame without a request passes this plain GET of
  // "/". It is created once and shared.
  static const lib::http::Request kNoRequest = lib::http::MakeRequest("GET", "/");
  const lib::http::Request& r = request_ != nullptr ? *request_ : kNoRequest;
  lib::Error err = CheckRequestAccess(*services_, r, tenant, collection, enforce, scopes);
  if (!err) return {};
  // An error that is set means access was not granted. With kNotFound it goes through
  // ConvertNotAuthorized, whatever its cause; with kUnchanged the caller gets it exactly as the
  // strategy returned it.
  return refused == Refused::kNotFound ? errors::ConvertNotAuthorized(err) : err;
}

lib::Error RequestFrame::CheckAccess(std::string_view tenant, std::string_view collection,
                                     std::span<const Scope> extra) const {
  // A copy, because the row is shared and extra applies to this call only. For insertRecords with
  // updates allowed, the row's create scope plus an extra update scope makes a list of two, handed
  // over in a single check.
  std::vector<Scope> scopes = steps_->scopes;
  scopes.insert(scopes.end(), extra.begin(), extra.end());
  // Only kSystemDatabase replaces the name. For kBodyCollection and kJobCollection the caller must
  // first find the collection in the body or the job and pass it in, since nothing here looks it
  // up.
  const std::string_view on = steps_->on == ScopeOn::kSystemDatabase ? "system.ambry.database" : collection;
  return CheckScopes(tenant, on, scopes, steps_->enforce, steps_->refused);
}

// False without asking the hook when the row says kNo, and false as well when no hook is set. The
// other kinds all give the same answer here; how they differ is for the caller to act on.
bool RequestFrame::Migrating(std::string_view tenant) const {
  if (steps_->migration == Migration::kNo) return false;
  return services_->migrating && services_->migrating(tenant, ctx_);
}

// Uses the context passed in rather than the frame's own, so a caller that wants the work under
// the span has to pass the frame's context.
lib::Error RequestFrame::Leased(const lib::Context& ctx, std::string_view tenant, const LeasedWork& fn) const {
  // Without a lease, fn runs directly and its error is returned unchanged. kPerQuery is treated
  // like kYes: each call is one lease request, so a batch handler has to call this once for each
  // of its queries.
  if (steps_->lease == Leasing::kNo || !services_->lease) return fn(ctx);
  // The tenant is copied into a string for the dimensions, so they do not depend on the caller's
  // view.
  return services_->lease(ctx, fn, LeaseDimensions{{"tenant", std::string(tenant)}}, quota, expiration, true);
}

}  // namespace ambry::handlers
