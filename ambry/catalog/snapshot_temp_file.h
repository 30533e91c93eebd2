// The temporary files that snapshot chunks are downloaded into: one private
// file per download under the system's temporary directory, removed when its
// stream is closed.
// Not thread-safe: one stream per download; the downloader's parts write at
// their own offsets through fd().
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/request.h"

namespace ambry {

inline constexpr std::string_view kSnapshotExportDir = "ambry-snapshot-export";

// One open temporary file, read from its start. Close closes and removes it.
class snapshotObjectStream : public lib::http::BodyReader {
 public:
  snapshotObjectStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~snapshotObjectStream() override;
  snapshotObjectStream(const snapshotObjectStream&) = delete;
  snapshotObjectStream& operator=(const snapshotObjectStream&) = delete;

  lib::Result<size_t> Read(char* buf, size_t n) override;
  // Reads at offset without moving the read position; 0 at the end.
  lib::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) const;
  lib::Result<size_t> WriteAt(const char* buf, size_t n, int64_t offset) const;
  // Closes the file, then removes it (also when the close failed): the close
  // failure first, else the removal's. Later calls do nothing.
  lib::Error Close() override;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
  int64_t pos_ = 0;
  bool closed_ = false;
};

// A new file "<uuid>.json" in the private directory kSnapshotExportDir of
// the temporary directory (TMPDIR, else /tmp): directory 0700, file 0600,
// created exclusively.
lib::Result<std::unique_ptr<snapshotObjectStream>> createSnapshotTempFile();

// Close; a failure is only logged.
void closeSnapshotObjectStream(const lib::Context& ctx, snapshotObjectStream& stream);

// Reads size bytes from read (which returns 0 at the end) into one text,
// however few bytes each call gives; an end before size bytes is a failure.
lib::Result<std::string> readWhole(const std::function<lib::Result<size_t>(char*, size_t)>& read, size_t size);

}  // namespace ambry
