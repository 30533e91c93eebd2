/*
 * Counts the chunks of an export snapshot in S3 and hands one to a client, as base64 text or as an
 * open stream. Both ways go through download, which makes a temporary file, fetches the object
 * into it and refuses a chunk that does not fit the client limit. The base64 path then reads the
 * file into memory and removes it before encoding, while the stream path passes the file's
 * ownership to the caller. SnapshotPrefix builds the text that the listing and the object keys
 * share, so counting and downloading look in the same place.
 */
#include "ambry/catalog/snapshot_chunks.h"

#include <chrono>

#include "ambry/awsx/session.h"
#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "lib/aws/protocols.h"
#include "lib/aws/s3_downloader.h"
#include "lib/aws/service_error.h"
#include "lib/base64/base64.h"
#include "lib/observability/logging/context.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;

constexpr size_t kFixedReadBuffer = 67'108'864;

// Gives the two service codes that have a catalog error of their own that error; anything else
// passes through unchanged.
lib::Error mapDownloadError(const lib::Error& e) {
  if (lib::aws::HasErrorCode(e, "NoSuchKey")) return errors::ErrNoSuchChunk;
  if (lib::aws::HasErrorCode(e, "NoSuchBucket")) return errors::ErrNoSuchBucket;
  return e;
}

// Owns the file: dropping a staged value destroys the stream, whose destructor closes and removes
// the file.
struct staged {
  std::unique_ptr<snapshotObjectStream> file;
  int64_t bytes = 0;
};

// Creates the file and downloads the chunk into it. On a failure the file,
// when made, is already closed.
lib::Result<staged> download(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                             std::string_view time, int64_t index, const lib::aws::S3Client& s3) {
  const logging::Logger log = logging::From(ctx);
  const std::string bucket = awsx::GetBucketName();
  const std::string key = SnapshotChunkKey(tenant, collection, time, index);
  auto file = createSnapshotTempFile();
  if (!file.ok()) {
    log.Error(file.error(), "Failed to create S3 temp file", "tenant", tenant, "collection", collection, "bucket",
              bucket, "object", key);
    return file.error();
  }
  staged out{std::move(*file), 0};
  const auto start = std::chrono::steady_clock::now();
  // Ending the request does not stop the download.
  auto got = lib::aws::DownloadObject(s3, lib::Context(), bucket, key, out.file->fd());
  if (!got.ok()) {
    log.Error(got.error(), "Failed to download bucket object from S3", "tenant", tenant, "collection", collection,
              "bucket", bucket, "object", key);
    closeSnapshotObjectStream(ctx, *out.file);
    return mapDownloadError(got.error());
  }
  out.bytes = *got;
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Logged ahead of the size check, so a chunk that is then refused leaves this record too.
  log.Info("Downloaded bucket object", "tenant", tenant, "collection", collection, "bucket", bucket, "object", key,
           "bytes", out.bytes, "durationMS", ms);
  // The size tested is that of the finished download, so a refused chunk is already on disk and
  // its file has to be removed here.
  if (!snapshotPayloadFitsClientLimit(out.bytes)) {
    closeSnapshotObjectStream(ctx, *out.file);
    return errors::New("BeyondAPILimits", "Chunk size exceeded");
  }
  return out;
}

}  // namespace

bool snapshotPayloadFitsClientLimit(int64_t bytes) {
  // Base64 writes 4 characters for every started group of 3 bytes. 39,321,597 bytes make
  // 13,107,199 groups and 52,428,796 characters, which fits; one byte more starts another group
  // and gives 52,428,800, which equals the limit and is refused because both comparisons are
  // strict.
  const int64_t base64 = 4 * ((bytes + 2) / 3);
  return bytes < kSnapshotClientLimit && base64 < kSnapshotClientLimit;
}

std::string SnapshotPrefix(std::string_view tenant, std::string_view collection, std::string_view time) {
  std::string out;
  out.reserve(tenant.size() + collection.size() + time.size() + 3);
  // The closing slash keeps neighbours apart: "t/c/s1/" does not match the keys of snapshot
  // "t/c/s10/".
  out.append(tenant).append("/").append(collection).append("/").append(time).append("/");
  return out;
}

std::string SnapshotChunkKey(std::string_view tenant, std::string_view collection, std::string_view time,
                             int64_t index) {
  return SnapshotPrefix(tenant, collection, time) + std::to_string(index) + "/data.json";
}

std::pair<int64_t, lib::Error> GetSnapshotChunkCount(const lib::Context& ctx, std::string_view tenant,
                                                     std::string_view collection, std::string_view time,
                                                     const lib::aws::S3Client& s3) {
  const std::string bucket = awsx::GetBucketName();
  int64_t count = 0;
  lib::Error e = s3.ListAllObjects(ctx, bucket, SnapshotPrefix(tenant, collection, time),
                                   [&](const lib::aws::ListObjectsPage& page) {
                                     // Adds to the outer count page by page, so what was counted
                                     // before a failure is still returned with the error.
                                     count += static_cast<int64_t>(page.Contents.size());
                                     return lib::Error();
                                   });
  if (!e) return {count, lib::Error()};
  logging::From(ctx).Error(e, "Unable to list items in bucket", "tenant", tenant, "collection", collection, "bucket",
                           bucket);
  if (lib::aws::HasErrorCode(e, "NoSuchBucket")) return {count, errors::ErrNoSuchBucket};
  return {count, e};
}

lib::Result<std::string> DownloadS3BucketObject(const lib::Context& ctx, std::string_view tenant,
                                                std::string_view collection, std::string_view time, int64_t index,
                                                const lib::aws::S3Client& s3) {
  auto got = download(ctx, tenant, collection, time, index, s3);
  if (!got.ok()) return got.error();
  snapshotObjectStream& file = *got->file;
  const size_t bytes = static_cast<size_t>(got->bytes);
  // download has refused sizes at or above kSnapshotClientLimit, which is below kFixedReadBuffer,
  // so the min below yields bytes with the feature on or off.
  const size_t capacity = cfg::Feature.UseAdaptiveSnapshotExportBuffer ? bytes : kFixedReadBuffer;
  // One read may return less than asked: read until the whole file is in.
  auto data = readWhole([&](char* buf, size_t n) { return file.Read(buf, n); }, std::min(bytes, capacity));
  if (!data.ok()) {
    logging::From(ctx).Error(data.error(), "Failed to read S3 bucket object data from temp file", "file", file.path());
    closeSnapshotObjectStream(ctx, file);
    return data.error();
  }
  logging::From(ctx).Info("Read contents from file", "tenant", tenant, "collection", collection, "file", file.path(),
                          "bytes", static_cast<int64_t>(data->size()));
  closeSnapshotObjectStream(ctx, file);
  return lib::base64::EncodeBase64(*data);
}

lib::Result<std::unique_ptr<snapshotObjectStream>> OpenS3BucketObject(const lib::Context& ctx, std::string_view tenant,
                                                                      std::string_view collection,
                                                                      std::string_view time, int64_t index,
                                                                      const lib::aws::S3Client& s3) {
  auto got = download(ctx, tenant, collection, time, index, s3);
  if (!got.ok()) return got.error();
  // Only the stream is handed on. Its Read keeps a position of its own and ignores the
  // descriptor's offset, so it does not matter where the download left that offset.
  return std::move(got->file);
}

}  // namespace ambry
