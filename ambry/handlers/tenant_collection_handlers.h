// The handlers of the tenant operations (development mode only), the
// collection operations, the collection-metadata lookup and the three health
// operations.
// Thread-safe: handlers keep no state; services are only read.
#pragma once

#include "ambry/handlers/frame.h"
#include "restapi/operations/collections.h"
#include "restapi/operations/collections_and_indexes.h"
#include "restapi/operations/record_by_key_and_health.h"
#include "restapi/operations/tenants.h"
#include "restapi/operations/tenants_and_entitlements.h"

namespace ambry::handlers {

namespace ops = restapi::operations;

ops::ResponderPtr CreateTenantHandler(const Services& s, ops::CreateTenantParams p);
ops::ResponderPtr DeleteTenantHandler(const Services& s, ops::DeleteTenantParams p);
ops::ResponderPtr ListTenantsHandler(const Services& s, ops::ListTenantsParams p);
ops::ResponderPtr GetTenantHandler(const Services& s, ops::GetTenantParams p);
ops::ResponderPtr CreateCollectionHandler(const Services& s, ops::CreateCollectionParams p);
ops::ResponderPtr DeleteCollectionHandler(const Services& s, ops::DeleteCollectionParams p);
ops::ResponderPtr ListCollectionsHandler(const Services& s, ops::ListCollectionsParams p);
ops::ResponderPtr DeleteCollectionsByPrefixHandler(const Services& s, ops::DeleteCollectionsByPrefixParams p);
ops::ResponderPtr GetColMetaDataHandler(const Services& s, ops::GetColMetaDataParams p);
ops::ResponderPtr PingHandler(const Services& s, ops::PingParams p);
ops::ResponderPtr GetReadinessHandler(const Services& s, ops::GetReadinessParams p);
ops::ResponderPtr GetLivenessHandler(const Services& s, ops::GetLivenessParams p);

}  // namespace ambry::handlers
