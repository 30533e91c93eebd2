/*
 * Makes sessions and clients for the service, derives the snapshot bucket's name and deletes
 * snapshot objects by key prefix. Both deletions only build a prefix and share one helper, which
 * lists everything under it before it deletes in batches.
 */
#include "ambry/awsx/session.h"

#include <algorithm>
#include <vector>

#include "ambry/cfg/config.h"

namespace ambry::awsx {
namespace {

constexpr std::string_view kMigrationTargetSuffix = "-migration-target";

lib::Error deleteUnder(const lib::aws::S3Client& s3, std::string_view bucket, const std::string& prefix) {
  lib::Context ctx;  // no deadline, no cancellation
  std::vector<std::string> keys;
  // The keys are gathered completely before the first deletion, so deleting cannot disturb the
  // paging; the memory used grows with their number.
  lib::Error listed = s3.ListAllObjects(ctx, bucket, prefix, [&](const lib::aws::ListObjectsPage& page) {
    for (const auto& o : page.Contents) keys.push_back(o.Key);
    return lib::Error();
  });
  if (listed) return listed;
  // With batches of 100, 250 keys go out as 0-99, 100-199 and 200-249. A failing batch ends the
  // loop with the earlier ones already deleted; calling again lists only what is left.
  for (size_t i = 0; i < keys.size(); i += lib::aws::kMaxDeleteKeys) {
    size_t end = std::min(keys.size(), i + lib::aws::kMaxDeleteKeys);
    std::vector<std::string> batch(keys.begin() + static_cast<std::ptrdiff_t>(i),
                                   keys.begin() + static_cast<std::ptrdiff_t>(end));
    if (lib::Error e = s3.DeleteObjects(ctx, bucket, batch)) return e;
  }
  return lib::Error();
}

}  // namespace

lib::Result<std::shared_ptr<lib::aws::Session>> NewAWSSession(std::string_view region, lib::aws::SessionOptions base) {
  // These three fields overwrite whatever the caller set in base.
  base.region = region.empty() ? std::string(kDefaultRegion) : std::string(region);
  base.max_retries = kSessionMaxRetries;
  base.debug = cfg::FenwyEvents.AwsEnableDebug;
  return lib::aws::Session::New(std::move(base));
}

std::shared_ptr<lib::aws::S3Client> NewS3(std::shared_ptr<lib::aws::Session> session) {
  return std::make_shared<lib::aws::S3Client>(std::move(session));
}

std::shared_ptr<lib::aws::DynamoDBClient> NewDynamoDB(std::shared_ptr<lib::aws::Session> session) {
  return std::make_shared<lib::aws::DynamoDBClient>(std::move(session));
}

std::string BucketNameOf(std::string_view id, std::string_view region, std::string_view cell_env) {
  // The suffix is 17 characters long, so an id consisting of nothing else becomes empty.
  if (id.size() > 16 && id.ends_with(kMigrationTargetSuffix)) id.remove_suffix(kMigrationTargetSuffix.size());
  std::string name(id);
  name.append("-").append(region).append("-").append(cell_env);
  return name;
}

std::string GetBucketName() { return BucketNameOf(cfg::Cluster.ID, cfg::Cluster.Region, cfg::Cluster.CellEnv); }

lib::Error DeleteSnapshotsByCollection(const lib::aws::S3Client& s3, std::string_view bucket, std::string_view tenant,
                                  std::string_view collection) {
  std::string prefix(tenant);
  // The closing slash keeps collection "c" from also matching keys of "cc".
  prefix.append("/").append(collection).append("/");
  return deleteUnder(s3, bucket, prefix);
}

lib::Error DeleteSnapshotsByTenant(const lib::aws::S3Client& s3, std::string_view bucket, std::string_view tenant) {
  return deleteUnder(s3, bucket, std::string(tenant) + "/");
}

}  // namespace ambry::awsx
