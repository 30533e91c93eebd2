// The in-memory copy of the tenant migration status table: whether a tenant
// has moved to the migration target cluster. The pool cache asks it on every
// choice of a tenant's pools, the tenant catalog before its existence checks.
// Outside multi-cluster mode no tenant has moved and the map is not read.
// Thread-safe: the map takes a shared lock to read and an exclusive one to
// store; entries are only added or replaced, never removed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace ambry {

// The status text of a tenant that lives on the target cluster.
inline constexpr std::string_view kMigrated = "Migrated";

// True while multi-cluster mode is on and the tenant counts as moved: a
// tenant missing from the map counts as moved, a text status exactly when it
// is "Migrated", a status of another type not. Logs one line per call in
// multi-cluster mode.
bool IsTenantMigratedFromMem(std::string_view tenant);

// Adds or replaces the tenant's entry; the table loader writes texts.
void StoreTenantMigrationStatus(std::string tenant, lib::json::Value status);

// Replaces the answer of IsTenantMigratedFromMem (tests); an empty check
// restores the map.
using TenantMigrationCheck = std::function<bool(std::string_view tenant)>;
void SetTenantMigrationCheck(TenantMigrationCheck check);

}  // namespace ambry
