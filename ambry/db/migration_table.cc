/*
 * Copies the cloud's migration status table into the in-memory map and reads single tenants fresh.
 * Start-up loads once on the caller's thread, then a periodic task repeats the load with the same
 * client and logger. A load only adds or replaces entries, so a failed one leaves the earlier ones
 * in use. The fresh read bypasses the map and makes its own session for each call.
 */
#include "ambry/db/migration_table.h"

#include <random>
#include <string>
#include <vector>

#include "ambry/awsx/migration_status.h"
#include "ambry/awsx/session.h"
#include "ambry/cfg/config.h"
#include "ambry/db/migration_status.h"
#include "lib/observability/logging/context.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;

constexpr std::string_view kSessionFailed = "Unable to initialize tenant map due to error when creating aws session";

lib::Result<std::shared_ptr<lib::aws::Session>> newSession(const MigrationTableAccess& access) {
  if (access.new_session) return access.new_session(cfg::Cluster.Region);
  return awsx::NewAWSSession(cfg::Cluster.Region);
}

int drawExtraSeconds() {
  std::random_device seed;
  std::mt19937 engine(seed());
  // Both bounds are inclusive, so the result is 0 to 9.
  return std::uniform_int_distribution<int>(0, 9)(engine);
}

// Stores the page's items, or none of them when one does not decode.
void storePage(const logging::Logger& log, const std::vector<lib::aws::Item>& items) {
  // Nothing is stored until the whole page has decoded. If the third of five items fails, the
  // first two are dropped as well and each gets an error line; the scan still goes on to the next
  // page.
  std::vector<awsx::TenantMigrationStatus> decoded;
  decoded.reserve(items.size());
  for (const lib::aws::Item& item : items) {
    auto s = awsx::UnmarshalTenantMigrationStatus(item);
    if (!s.ok()) {
      log.Error(s.error(), "Failed to unmarshal items in tenant migration table");
      for (const auto& d : decoded) log.Error(s.error(), "Failed to parse migration status", "tenant", d.Tenant);
      return;
    }
    decoded.push_back(std::move(*s));
  }
  for (auto& d : decoded) StoreTenantMigrationStatus(std::move(d.Tenant), lib::json::Value(std::move(d.Status)));
}

}  // namespace

void loadTenantMigrationStatus(const lib::Context& ctx, const lib::aws::DynamoDBClient& client) {
  const logging::Logger log = logging::From(ctx);
  std::optional<lib::aws::Item> start;
  do {
    auto page = client.Scan(ctx, cfg::MigrationStatus.TableName, start);
    if (!page.ok()) {
      log.Error(page.error(), "Failed to scan tenant migration table");
      return;
    }
    storePage(log, page->Items);
    // The key decides whether to go on, not the items: a page may be empty and still have a
    // successor.
    start = std::move(page->LastEvaluatedKey);
  } while (start);
}

void InitTenantMap(const lib::Context& ctx, const MigrationTableAccess& access) {
  const lib::Context mctx = logging::NewComponentContext(ctx, "tenantMigrationStatus");
  const logging::Logger log = logging::From(mctx);
  auto session = newSession(access);
  // Fatal must not return, because the next line dereferences the session.
  if (!session.ok()) log.Fatal(session.error(), kSessionFailed);
  std::shared_ptr<lib::aws::DynamoDBClient> client = awsx::NewDynamoDB(*session);
  // This load ends before the function returns. A failed scan is only logged, and the next reload
  // tries again.
  loadTenantMigrationStatus(mctx, *client);

  // Drawn once, so the interval stays fixed: a draw of 7 reloads every 67 s.
  const int extra = access.draw_extra_seconds ? access.draw_extra_seconds() : drawExtraSeconds();
  lib::runtime::Runtime& rt = access.runtime != nullptr ? *access.runtime : lib::runtime::Default();
  // The reload runs under the runtime's context: a caller's context that
  // ends does not stop it.
  rt.StartPeriodic("tenant migration status reload", kMigrationReloadBase + std::chrono::seconds(extra),
                   [client, log](const lib::Context& task_ctx) {
                     // The captured shared pointer keeps the client alive after InitTenantMap has
                     // returned.
                     loadTenantMigrationStatus(logging::NewContext(task_ctx, log), *client);
                   });
}

bool IsTenantMigrationInProgress(std::string_view tenant, const lib::Context& ctx,
                                 const MigrationTableAccess& access) {
  if (!cfg::Feature.MultiClusters) return false;
  const logging::Logger log = logging::From(ctx);
  auto session = newSession(access);
  if (!session.ok()) {
    // A write request must not end the process: answer as for a failed read.
    log.Error(session.error(), kSessionFailed, "tenant", tenant);
    return false;
  }
  const std::string status = awsx::GetTenantMigrationStatus(ctx, *awsx::NewDynamoDB(*session), tenant);
  log.Info("Got tenant migration status from dynamoDB", "tenant", tenant, "migrationStatus", status);
  // Any other text means that no move is running.
  return status == awsx::kStatusInProgress;
}

}  // namespace ambry
