// The concurrent ranged downloader of one object into a file: parts of
// part_size bytes, concurrency at a time, each written with pwrite at its
// offset. The first part gives the size and the ETag; every later part is
// asked with If-Match on that ETag, so an object changed mid-download fails
// the download. A part shorter than asked fails it too. A failed download
// leaves the file empty, never with holes; a 0-byte object gives an empty
// file.
// Thread-safe: one call per file; calls on other files may run at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/aws/s3_client.h"

namespace lib::aws {

struct DownloadOptions {
  int64_t part_size = 5 << 20;
  int concurrency = 5;
};

// The object's size in bytes, all of them written to fd.
Result<int64_t> DownloadObject(const S3Client& client, const Context& ctx, std::string_view bucket,
                               std::string_view key, int fd, DownloadOptions options = {});

}  // namespace lib::aws
