/*
 * Deletes the export snapshots of a tenant or a collection from the object store, at once or as a
 * background task, and checks whether a collection is configured for export. The start functions
 * copy their names and hand the matching cleanup function to startBackground, which runs it under
 * the task's context with the request's logger. Each cleanup makes its own client, and failures
 * end in the log because callers get no result.
 */
#include "ambry/catalog/snapshot_cleanup.h"

#include <string>

#include "ambry/awsx/session.h"
#include "ambry/catalog/catalog_commands.h"
#include "ambry/cfg/config.h"
#include "ambry/db/pools.h"
#include "lib/observability/logging/context.h"
#include "lib/runtime/runtime.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;

// Adds the quotes only; quotes inside s are not escaped.
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The object-store client, or none after logging why.
std::shared_ptr<lib::aws::S3Client> newS3(const logging::Logger& log) {
  auto session = awsx::NewAWSSession(cfg::Cluster.Region);
  if (!session) {
    log.Error(session.error(), "Failed to create aws session for deleting tenant bucket");
    return nullptr;
  }
  return awsx::NewS3(std::move(*session));
}

// Runs fn on a task of ctx's runtime; fn's context carries ctx's logger and
// nothing else of ctx.
void startBackground(const lib::Context& ctx, std::string name, std::function<void(const lib::Context&)> fn) {
  // Taken here and moved into the task, which must not refer to ctx because the request may have
  // ended by the time it runs.
  logging::Logger log = logging::From(ctx);
  lib::runtime::From(ctx).Start(std::move(name), [log = std::move(log), fn = std::move(fn)](const lib::Context& task) {
    fn(logging::NewContext(task, log));
  });
}

}  // namespace

bool isCollectionConfiguredWithLookup(const lib::Context& ctx, std::string_view tenant, std::string_view collection) {
  bool found = false;
  lib::Error err =
      DB(tenant, Read)->Select(ctx, NewCheckCollectionConfiguredWithLookup(collection), [&](lib::sql::pg::Rows& rows) {
        int64_t n = 0;
        while (rows.Next()) ++n;
        // Set before the row error is known, so found can be true for a result that broke off
        // midway. The return below therefore also requires that no error came back.
        found = n > 0;
        return std::pair{n, rows.Err()};
      });
  return !err && found;
}

void cleanupTenantBucketObjects(const lib::Context& ctx, std::string_view tenant) {
  const logging::Logger log = logging::From(ctx);
  auto s3 = newS3(log);
  // newS3 has already logged the reason.
  if (!s3) return;
  const std::string bucket = awsx::GetBucketName();
  if (lib::Error err = awsx::DeleteSnapshotsByTenant(*s3, bucket, tenant)) {
    log.Error(err, "Failed to delete all objects from bucket " + quoted(bucket) + " for tenant " + quoted(tenant),
              "tenant", tenant);
  }
}

void cleanupCollectionBucketObjects(const lib::Context& ctx, std::string_view tenant, std::string_view collection) {
  const logging::Logger log = logging::From(ctx);
  auto s3 = newS3(log);
  if (!s3) return;
  const std::string bucket = awsx::GetBucketName();
  if (lib::Error err = awsx::DeleteSnapshotsByCollection(*s3, bucket, tenant, collection)) {
    log.Error(err,
              "Failed to delete all objects from bucket " + quoted(bucket) + " for collection " + quoted(collection),
              "tenant", tenant, "collection", collection);
  }
}

void startTenantBucketCleanup(const lib::Context& ctx, std::string_view tenant) {
  // The name is copied into a string because the task can outlive the text behind the caller's
  // view.
  startBackground(ctx, "cleanupTenantBucketObjects",
                  [tenant = std::string(tenant)](const lib::Context& c) { cleanupTenantBucketObjects(c, tenant); });
}

void startCollectionBucketCleanup(const lib::Context& ctx, std::string_view tenant, std::string_view collection) {
  // Both names are owned copies here, for the same reason as in startTenantBucketCleanup.
  startBackground(ctx, "cleanupCollectionBucketObjects",
                  [tenant = std::string(tenant), collection = std::string(collection)](const lib::Context& c) {
                    cleanupCollectionBucketObjects(c, tenant, collection);
                  });
}

}  // namespace ambry
