// The service's sessions and clients on the cloud platform, the snapshot
// bucket's name and the deletion of a tenant's or a collection's snapshot
// objects.
// Thread-safe: nothing here holds state; GetBucketName reads start-up
// configuration only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/aws/dynamodb_client.h"
#include "lib/aws/s3_client.h"
#include "lib/aws/session.h"
#include "lib/errors/result.h"

namespace ambry::awsx {

inline constexpr std::string_view kDefaultRegion = "us-west-2";
inline constexpr int kSessionMaxRetries = 3;

// A session for region ("us-west-2" when empty) with at most 3 retries and
// debug logging from FenwyEvents.AwsEnableDebug; the rest of base (transport,
// credentials, environment) is kept.
lib::Result<std::shared_ptr<lib::aws::Session>> NewAWSSession(std::string_view region, lib::aws::SessionOptions base = {});

// Object keys go out exactly as given: the client never normalises paths.
std::shared_ptr<lib::aws::S3Client> NewS3(std::shared_ptr<lib::aws::Session> session);
std::shared_ptr<lib::aws::DynamoDBClient> NewDynamoDB(std::shared_ptr<lib::aws::Session> session);

// The cluster id (one trailing "-migration-target" cut), region and cell
// environment joined by "-".
std::string GetBucketName();
std::string BucketNameOf(std::string_view id, std::string_view region, std::string_view cell_env);

// Every object under "tenant/collection/" (or "tenant/"), listed page by
// page and deleted in requests of at most 100 keys. They run without a
// deadline of their own; the transport's time-outs still hold.
lib::Error DeleteSnapshotsByCollection(const lib::aws::S3Client& s3, std::string_view bucket, std::string_view tenant,
                                  std::string_view collection);
lib::Error DeleteSnapshotsByTenant(const lib::aws::S3Client& s3, std::string_view bucket, std::string_view tenant);

}  // namespace ambry::awsx
