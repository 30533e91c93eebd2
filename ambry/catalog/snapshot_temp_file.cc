/*
 * Provides the temporary file a chunk is staged in, as a stream that owns its descriptor and its
 * path. createSnapshotTempFile makes the file under a random name in a private directory, and
 * Close, called directly or by the destructor, closes and removes it. Read keeps a position, while
 * ReadAt and WriteAt take an offset and leave that position alone.
 */
#include "ambry/catalog/snapshot_temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/aws/protocols.h"
#include "lib/observability/logging/context.h"
#include "libx/osx/ensure_dir.h"

namespace ambry {

namespace {

// err is passed by value because building the message could change errno.
lib::Error errnoError(std::string_view what, const std::string& path, int err) {
  return lib::errors::New(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

// A close error is lost here; closeSnapshotObjectStream logs it.
snapshotObjectStream::~snapshotObjectStream() { (void)Close(); }

lib::Result<size_t> snapshotObjectStream::Read(char* buf, size_t n) {
  lib::Result<size_t> got = ReadAt(buf, n, pos_);
  // Moves on only after success, so a failed read can be repeated from the same place.
  if (got.ok()) pos_ += static_cast<int64_t>(*got);
  return got;
}

lib::Result<size_t> snapshotObjectStream::ReadAt(char* buf, size_t n, int64_t offset) const {
  for (;;) {
    const ssize_t r = ::pread(fd_, buf, n, offset);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return errnoError("read", path_, errno);
  }
}

lib::Result<size_t> snapshotObjectStream::WriteAt(const char* buf, size_t n, int64_t offset) const {
  size_t done = 0;
  while (done < n) {
    // pwrite may take only part: if 4 of 10 bytes at offset 100 go in, the next turn writes 6 at
    // 104.
    const ssize_t w = ::pwrite(fd_, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path_, errno);
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

lib::Error snapshotObjectStream::Close() {
  if (closed_) return lib::Error();
  // Set first so that a failed close is not repeated: the descriptor number may already belong to
  // another file.
  closed_ = true;
  lib::Error closed;
  if (::close(fd_) != 0) closed = errnoError("close", path_, errno);
  lib::Error removed;
  // Tried even when close failed, so the file does not stay behind; the close error is the one
  // reported.
  if (::unlink(path_.c_str()) != 0) removed = errnoError("remove", path_, errno);
  return closed ? closed : removed;
}

lib::Result<std::unique_ptr<snapshotObjectStream>> createSnapshotTempFile() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // A private directory: a shared one at a predictable place would let
  // another local user read or plant chunk files.
  lib::Result<std::string> dir = libx::osx::EnsureDir((tmp / kSnapshotExportDir).string());
  if (!dir.ok()) return dir.error();
  lib::Result<std::string> id = lib::aws::NewRequestToken();
  if (!id.ok()) throw std::runtime_error("random source failed: " + id.error().Message());
  std::string path = *dir + "/" + *id + ".json";
  // O_EXCL fails if the name exists, even as a link, so no other file is opened by mistake.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open", path, errno);
  return std::make_unique<snapshotObjectStream>(fd, std::move(path));
}

void closeSnapshotObjectStream(const lib::Context& ctx, snapshotObjectStream& stream) {
  if (lib::Error e = stream.Close()) {
    lib::observability::logging::From(ctx).Error(e, "Failed to clean up S3 bucket object temp file", "file",
                                                 stream.path());
  }
}

lib::Result<std::string> readWhole(const std::function<lib::Result<size_t>(char*, size_t)>& read, size_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    lib::Result<size_t> got = read(out.data() + done, size - done);
    if (!got.ok()) return got.error();
    // Without this check a file shorter than size would keep the loop running forever.
    if (*got == 0) {
      return lib::errors::New("short read: " + std::to_string(done) + " of " + std::to_string(size) + " bytes");
    }
    done += *got;
  }
  return out;
}

}  // namespace ambry
