// Loading and reading the tenant migration status table in multi-cluster
// mode: the in-memory copy loaded at start and reloaded on a fixed beat of
// 60 to 69 s, and the fresh read made before every write.
// Thread-safe: every function may be called concurrently; the map they fill
// is the one of migration_status.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/aws/dynamodb_client.h"
#include "lib/aws/session.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"

namespace ambry {

// How the table is reached; the defaults are the production ones.
struct MigrationTableAccess {
  // Makes the session of each access; null: awsx::NewAWSSession(region).
  std::function<lib::Result<std::shared_ptr<lib::aws::Session>>(std::string_view region)> new_session;
  // Runs the reload task; null: lib::runtime::Default().
  lib::runtime::Runtime* runtime = nullptr;
  // Seconds added to the 60 s reload interval, 0 to 9; null: a uniform draw.
  std::function<int()> draw_extra_seconds;
};

inline constexpr std::chrono::seconds kMigrationReloadBase{60};

// Loads the table into the map once, then reloads it every interval on the
// runtime, for as long as the runtime runs (not tied to ctx). A failure to
// make the cloud session ends the process.
void InitTenantMap(const lib::Context& ctx, const MigrationTableAccess& access = {});

// One full load, page by page. A failed page ends the load; a page with an
// item that does not decode adds nothing. Entries are never removed.
void loadTenantMigrationStatus(const lib::Context& ctx, const lib::aws::DynamoDBClient& client);

// Whether the tenant's move is running now, from one strongly consistent
// read. False outside multi-cluster mode (no session, no call) and on any
// failure, a failed session included (logged): writes go ahead.
bool IsTenantMigrationInProgress(std::string_view tenant, const lib::Context& ctx,
                                 const MigrationTableAccess& access = {});

}  // namespace ambry
