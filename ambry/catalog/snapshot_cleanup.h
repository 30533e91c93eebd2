// Removal of a deleted tenant's or collection's export snapshots from the
// object store, and the check whether a collection is configured for
// export. Tenant and collection deletion start the removals as background
// tasks once the deletion has committed; their failures are only logged.
// Thread-safe: no state; each removal makes its own cloud session.
#pragma once

#include <string_view>

#include "lib/context/context.h"

namespace ambry {

// Whether the collection's catalog row holds an export configuration, read
// on the tenant's reader. Any failure counts as no.
bool isCollectionConfiguredWithLookup(const lib::Context& ctx, std::string_view tenant, std::string_view collection);

// Delete every object under "tenant/" (or "tenant/collection/") of the
// snapshot bucket on a session of the cluster's region. ctx serves only for
// its logger; a failure is logged.
void cleanupTenantBucketObjects(const lib::Context& ctx, std::string_view tenant);
void cleanupCollectionBucketObjects(const lib::Context& ctx, std::string_view tenant, std::string_view collection);

// Start the removals as tasks of the runtime that ctx carries, outside the
// request's cancellation, with the request's logger.
void startTenantBucketCleanup(const lib::Context& ctx, std::string_view tenant);
void startCollectionBucketCleanup(const lib::Context& ctx, std::string_view tenant, std::string_view collection);

}  // namespace ambry
