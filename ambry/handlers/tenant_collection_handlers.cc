/*
 * Turns bound HTTP parameters into catalog calls and wraps the results in the operation's
 * responder. The tenant handlers test cfg::DevMode first and then use the request's own context.
 * The collection handlers build a RequestFrame and go through it for access and, where they change
 * something, for a running migration, before they reach the catalog. A failed step returns at
 * once, so later steps can rely on the earlier ones. The metadata lookup also runs its query
 * inside a lease.
 */
#include "ambry/handlers/tenant_collection_handlers.h"

#include <string>
#include <utility>
#include <vector>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/collection_stats.h"
#include "ambry/catalog/collections.h"
#include "ambry/catalog/prefix_deletion.h"
#include "ambry/catalog/tenants.h"
#include "ambry/cfg/config.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/handlers/catalog_models.h"
#include "ambry/handlers/request_values.h"
#include "ambry/lookups.h"
#include "lib/observability/logging/logger.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace ambry::handlers {
namespace {

namespace json = lib::json;
namespace identity = lib::tavrin::identity::runtime;

constexpr Scope kIndexesCreate = "ambry.indexes.create";

// The caller's permission strings. Only the multi-tenant identity layer
// stores them; under the single-tenant strategy there are none to read.
lib::Result<Permissions> callerPermissions(const lib::Context& ctx) {
  // Returning an empty set here keeps GetTenantHandler usable under this strategy: the read below
  // would find nothing and end in ErrNoPrincipalPermissionsSet.
  if (GetConnectionStrategy()->IsSingleTenant()) return Permissions{};
  return identity::ValueFrom<Permissions>(ctx, identity::IdentityPrincipalPermissionsContextKey,
                                          identity::ErrNoPrincipalPermissionsSet());
}

}  // namespace

// The mode check stands before the catalog call, so a refused request starts no database work. A
// name that is already taken comes back as the catalog's error, not as a second 201.
ops::ResponderPtr CreateTenantHandler(const Services&, ops::CreateTenantParams p) {
  if (!cfg::DevMode) return Fail<ops::CreateTenantDefault>(errors::ErrNotAuthorized);
  if (lib::Error err = createTenantVersioned(p.HTTPRequest->context, p.Tenant, dbVersionLatest)) {
    return Fail<ops::CreateTenantDefault>(err);
  }
  models::CreateTenantResponse r;
  r.Name = p.Tenant;
  return ops::CreateTenantCreated{}.WithPayload(std::move(r));
}

ops::ResponderPtr DeleteTenantHandler(const Services&, ops::DeleteTenantParams p) {
  if (!cfg::DevMode) return Fail<ops::DeleteTenantDefault>(errors::ErrNotAuthorized);
  if (lib::Error err = DeleteTenant(p.HTTPRequest->context, p.Tenant)) return Fail<ops::DeleteTenantDefault>(err);
  return ops::DeleteTenantNoContent{};
}

ops::ResponderPtr ListTenantsHandler(const Services&, ops::ListTenantsParams p) {
  if (!cfg::DevMode) return Fail<ops::ListTenantsDefault>(errors::ErrNotAuthorized);
  lib::Result<std::vector<std::string>> tenants = ListTenants(p.HTTPRequest->context);
  if (!tenants.ok()) return Fail<ops::ListTenantsDefault>(tenants.error());
  return ops::ListTenantsOK{}.WithPayload(std::move(*tenants));
}

ops::ResponderPtr GetTenantHandler(const Services&, ops::GetTenantParams p) {
  // Answers not found, where the other three tenant operations answer not authorized.
  if (!cfg::DevMode) return Fail<ops::GetTenantDefault>(errors::ErrNotFound);
  const lib::Context& ctx = p.HTTPRequest->context;
  lib::Result<TenantDescription> tenant = GetTenant(ctx, p.Tenant);
  if (!tenant.ok()) return Fail<ops::GetTenantDefault>(tenant.error());
  // A context without stored permissions ends the request with an error although the tenant was
  // read; a stored empty set passes.
  lib::Result<Permissions> permissions = callerPermissions(ctx);
  if (!permissions.ok()) return Fail<ops::GetTenantDefault>(permissions.error());
  lib::Result<models::TenantDescription> out = toModelTenantDescription(*tenant, *permissions);
  if (!out.ok()) return Fail<ops::GetTenantDefault>(out.error());
  return ops::GetTenantOK{}.WithPayload(std::move(*out));
}

ops::ResponderPtr CreateCollectionHandler(const Services& s, ops::CreateCollectionParams p) {
  RequestFrame f(s, "createCollection", p.HTTPRequest);
  const ops::CreateCollectionBody& body = *p.Collection;
  const std::string name = body.Name.value_or("");
  if (lib::Error err = f.CheckAccess(p.Tenant, name)) return Fail<ops::CreateCollectionDefault>(err);
  if (f.Migrating(p.Tenant)) return ops::CreateCollectionServiceUnavailable{};
  std::vector<IndexDefinition> definitions;
  // The test is for the presence of the list, not its length: "indexes":[] still needs the index
  // scope, while a body without the key skips this block and leaves definitions empty.
  if (body.Indexes) {
    const Scope scopes[] = {kIndexesCreate};
    // Refused::kNotFound turns a refusal of this scope into a 404, whereas an error from
    // CheckAccess above is passed on as it came.
    if (lib::Error err = f.CheckScopes(p.Tenant, name, scopes, true, Refused::kNotFound)) {
      return Fail<ops::CreateCollectionDefault>(err);
    }
    // Every index is converted before anything is created.
    lib::Result<std::vector<IndexDefinition>> defs = toIndexDefinitions(*body.Indexes, name, "collection.indexes");
    if (!defs.ok()) return Fail<ops::CreateCollectionDefault>(defs.error());
    definitions = std::move(*defs);
  }
  if (lib::Error err = CreateCollectionWithIndexes(f.ctx(), p.Tenant, name, definitions)) {
    return Fail<ops::CreateCollectionDefault>(err);
  }
  models::CreateCollectionResponse r;
  r.Name = name;
  return ops::CreateCollectionCreated{}.WithPayload(std::move(r));
}

ops::ResponderPtr DeleteCollectionHandler(const Services& s, ops::DeleteCollectionParams p) {
  RequestFrame f(s, "deleteCollection", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<ops::DeleteCollectionDefault>(err);
  // Asked after the access check, so a caller without access gets the refusal and not the 503.
  if (f.Migrating(p.Tenant)) return ops::DeleteCollectionServiceUnavailable{};
  if (lib::Error err = DeleteCollection(f.ctx(), p.Tenant, p.Collection)) {
    return Fail<ops::DeleteCollectionDefault>(err);
  }
  return ops::DeleteCollectionNoContent{};
}

ops::ResponderPtr ListCollectionsHandler(const Services& s, ops::ListCollectionsParams p) {
  RequestFrame f(s, "listCollections", p.HTTPRequest);
  // The answer can name any collection of the tenant, so access is asked for all of them. No
  // migration check follows, as listing changes nothing.
  if (lib::Error err = f.CheckAccess(p.Tenant, kEveryCollection)) return Fail<ops::ListCollectionsDefault>(err);
  std::optional<std::string_view> regex;
  // The view borrows the text held by p, so p must stay untouched until ListCollections returns.
  // Left unset, it asks for no filtering.
  if (p.Regex) regex = *p.Regex;
  lib::Result<std::vector<CollectionDefinition>> collections = ListCollections(f.ctx(), p.Tenant, regex);
  if (!collections.ok()) return Fail<ops::ListCollectionsDefault>(collections.error());
  // Passed on even when it holds nothing, so a tenant without collections answers [] with 200.
  std::vector<std::optional<models::CollectionDefinition>> out;
  out.reserve(collections->size());
  for (CollectionDefinition& c : *collections) out.push_back(models::CollectionDefinition{std::move(c.Collection)});
  return ops::ListCollectionsOK{}.WithPayload(std::move(out));
}

ops::ResponderPtr DeleteCollectionsByPrefixHandler(const Services& s, ops::DeleteCollectionsByPrefixParams p) {
  RequestFrame f(s, "deleteCollectionsByPrefix", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, CollectionsWithPrefix(p.Prefix))) {
    return Fail<ops::DeleteCollectionsByPrefixDefault>(err);
  }
  // A drop racing a cut-over would be lost or undone on the new cluster.
  if (f.Migrating(p.Tenant)) return Fail<ops::DeleteCollectionsByPrefixDefault>(errors::ErrServerUnavailable);
  lib::Result<int64_t> count =
      DeleteCollectionsByPrefix(f.ctx(), p.Tenant, p.Prefix, p.Scope, p.ForceDeleteDataForever);
  if (!count.ok()) return Fail<ops::DeleteCollectionsByPrefixDefault>(count.error());
  models::DeleteCollectionsByPrefixResponse r;
  r.Count = *count;
  return ops::DeleteCollectionsByPrefixOK{}.WithPayload(std::move(r));
}

ops::ResponderPtr GetColMetaDataHandler(const Services& s, ops::GetColMetaDataParams p) {
  RequestFrame f(s, "getColMetaData", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, kEveryCollection)) return Fail<ops::GetColMetaDataDefault>(err);
  const models::LookupRequest& body = *p.Lookup;
  LookupConfig config;
  // The lookup reads the catalog's own table of collections instead of the records of one
  // collection, so the field names in the request are columns of that table.
  config.Collection = "collections";
  config.Namespace = "public";
  config.Sid = body.Sid.value_or("");
  if (body.OutputFields) config.Output = *body.OutputFields;
  if (body.LookupFields) config.Fields = *body.LookupFields;
  if (body.LookupValues) config.Values = body.LookupValues->Rows;
  config.CaseSensitive = body.CaseSensitiveMatch.value_or(true);
  // An absent filter is null and leaves config.Filter as it was. A value such as [1] is refused
  // here, before a lease is taken.
  if (!body.Filter.is_null()) {
    if (!body.Filter.is_object()) {
      return Fail<ops::GetColMetaDataDefault>(
          errors::New("InvalidJSON", "filter provided for lookups does not have right format."));
    }
    config.Filter = body.Filter;
  }
  std::vector<json::Value> out;
  // The query must use the context handed to the callback, not f.ctx(). If the lease is refused
  // the callback does not run, and the refusal arrives in err like an error of the query itself.
  lib::Error err = f.Leased(p.Tenant, [&](const lib::Context& ctx) -> lib::Error {
    lib::Result<std::vector<RecordPtr>> records = Lookup(ctx, p.Tenant, config);
    if (!records.ok()) return records.error();
    out.reserve(records->size());
    for (const RecordPtr& r : *records) {
      // Each record is written as text and parsed again, because the payload holds json::Value
      // items. The first failure drops the whole answer, since out is not sent once err is set.
      lib::Result<std::string> text = r->MarshalJSON();
      if (!text.ok()) return text.error();
      lib::Result<json::Value> v = json::Parse(*text);
      if (!v.ok()) return v.error();
      out.push_back(std::move(*v));
    }
    return {};
  });
  if (err) return Fail<ops::GetColMetaDataDefault>(err);
  return ops::GetColMetaDataOK{}.WithPayload(std::move(out));
}

ops::ResponderPtr PingHandler(const Services&, ops::PingParams p) {
  models::PingResponse r;
  // A failed ping is still a 200: the failure is told by Status and ErrorMessage, so a caller has
  // to read the body.
  if (lib::Error err = Ping(p.HTTPRequest->context, p.Tenant)) {
    r.Status = "unhealthy";
    r.ErrorMessage = err.Message();
  } else {
    r.Status = "healthy";
  }
  return ops::PingOK{}.WithPayload(std::move(r));
}

// Unlike PingHandler, a failed check here changes the HTTP status, and each failing call leaves a
// warning in the log.
ops::ResponderPtr GetReadinessHandler(const Services&, ops::GetReadinessParams p) {
  if (lib::Error err = adminPing(p.HTTPRequest->context)) {
    lib::observability::logging::globalLogger().Warn("Error in readiness check", "error", err);
    return Fail<ops::GetReadinessDefault>(err);
  }
  return ops::GetReadinessOK{};
}

// Makes no database call, so it keeps answering OK while a database outage makes
// GetReadinessHandler fail.
ops::ResponderPtr GetLivenessHandler(const Services&, ops::GetLivenessParams) { return ops::GetLivenessOK{}; }

}  // namespace ambry::handlers
