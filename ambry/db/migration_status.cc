/*
 * Answers from process-wide state whether a tenant has moved to the target cluster. An installed
 * check decides alone, even outside multi-cluster mode; without one the mode switch is read first
 * and then the map. Stores may run beside queries, and a query sees either the old or the new
 * entry.
 */
#include "ambry/db/migration_status.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "ambry/cfg/config.h"
#include "lib/observability/logging/logger.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;

// Together with std::equal_to<> this lets Load search by string_view without building a
// std::string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

class migrationStatusMap {
 public:
  std::optional<lib::json::Value> Load(std::string_view tenant) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(tenant);
    if (it == map_.end()) return std::nullopt;
    // Copied while the lock is held, since a later Store may overwrite the entry.
    return it->second;
  }
  void Store(std::string tenant, lib::json::Value status) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(std::move(tenant), std::move(status));
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, lib::json::Value, NameHash, std::equal_to<>> map_;  // guarded by mu_
};

migrationStatusMap& tenantMigrationStatus() {
  static migrationStatusMap m;
  return m;
}

std::atomic<std::shared_ptr<const TenantMigrationCheck>> migrationCheck;

bool migratedFromMap(std::string_view tenant) {
  if (!cfg::Feature.MultiClusters) return false;
  const logging::Logger log = logging::globalLogger();
  std::optional<lib::json::Value> status = tenantMigrationStatus().Load(tenant);
  if (!status) {
    log.Warn("Failed to find tenant migration status from memory, assuming it's migrated", "tenant", tenant);
    return true;
  }
  if (!status->is_string()) {
    log.Warn("Failed to cast migration status to string, assuming it's not migrated", "tenant", tenant,
             "migrationStatus", *status);
    return false;
  }
  log.Info("Got tenant migration status from memory", "tenant", tenant, "migrationStatus", status->as_string());
  return status->as_string() == kMigrated;
}

}  // namespace

bool IsTenantMigratedFromMem(std::string_view tenant) {
  // The loaded pointer shares ownership, so the check survives this call even if another thread
  // replaces it meanwhile.
  if (auto check = migrationCheck.load()) return (*check)(tenant);
  return migratedFromMap(tenant);
}

void StoreTenantMigrationStatus(std::string tenant, lib::json::Value status) {
  tenantMigrationStatus().Store(std::move(tenant), std::move(status));
}

void SetTenantMigrationCheck(TenantMigrationCheck check) {
  // An empty function becomes a null pointer; wrapped in a pointer it would pass the test above
  // and throw when called.
  migrationCheck.store(check ? std::make_shared<const TenantMigrationCheck>(std::move(check)) : nullptr);
}

}  // namespace ambry
