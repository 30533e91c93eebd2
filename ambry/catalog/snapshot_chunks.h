// The chunks of a collection's export snapshot in the snapshot bucket:
// counting them and handing one to a client, whole as base64 text or as a
// stream staged in a temporary file. Object keys are built from the texts
// given and sent exactly so: no "." or ".." segment is resolved.
// Thread-safe: no state; each call stages its own temporary file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ambry/catalog/snapshot_temp_file.h"
#include "lib/aws/s3_client.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"

namespace ambry {

// Chunks larger than this, or whose base64 text would be, are refused.
inline constexpr int64_t kSnapshotClientLimit = 52'428'800;
bool snapshotPayloadFitsClientLimit(int64_t bytes);

// "tenant/collection/time/index/data.json" and "tenant/collection/time/".
std::string SnapshotChunkKey(std::string_view tenant, std::string_view collection, std::string_view time,
                             int64_t index);
std::string SnapshotPrefix(std::string_view tenant, std::string_view collection, std::string_view time);

// The objects under the snapshot's prefix over every listing page. On a
// failure the count so far comes with it; a missing bucket is
// ErrNoSuchBucket.
std::pair<int64_t, lib::Error> GetSnapshotChunkCount(const lib::Context& ctx, std::string_view tenant,
                                                     std::string_view collection, std::string_view time,
                                                     const lib::aws::S3Client& s3);

// The chunk as standard base64 text. ErrNoSuchChunk, ErrNoSuchBucket, or
// "BeyondAPILimits" over the client limit. No temporary file outlives it.
lib::Result<std::string> DownloadS3BucketObject(const lib::Context& ctx, std::string_view tenant,
                                                std::string_view collection, std::string_view time, int64_t index,
                                                const lib::aws::S3Client& s3);

// The chunk as a stream at its start; the caller closes it, which removes
// its file. Failures as for DownloadS3BucketObject, with the file removed.
lib::Result<std::unique_ptr<snapshotObjectStream>> OpenS3BucketObject(const lib::Context& ctx, std::string_view tenant,
                                                                      std::string_view collection,
                                                                      std::string_view time, int64_t index,
                                                                      const lib::aws::S3Client& s3);

}  // namespace ambry
