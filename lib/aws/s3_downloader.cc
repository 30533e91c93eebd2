/*
 * Downloads one object into a file by ranged GETs. The first request runs alone and settles the
 * size and ETag; after it, worker threads claim offsets from a shared atomic counter and write
 * their parts into the same descriptor. DownloadObject wraps this and sets the file's final
 * length, whatever the outcome.
 */
#include "lib/aws/s3_downloader.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/aws/service_error.h"
#include "lib/errors/error.h"

namespace lib::aws {

namespace {

// pwrite may take fewer bytes than offered, so the loop advances data and offset together until
// nothing is left. It leaves the file position alone, which lets several workers use one fd. Empty
// data returns at once without a write.
Error writeAt(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("download: write at offset %d: %s", offset, std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return Error();
}

// Both ends are inclusive, as HTTP ranges are: the first 1000 bytes are "bytes=0-999".
std::string rangeOf(int64_t first, int64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// The part [first, last] as answered, checked against what was asked.
Error checkPart(const GetObjectOutput& got, int64_t first, int64_t last, int64_t total) {
  const int64_t want = last - first + 1;
  // An absent Content-Range value compares unequal to any number and so fails here too; the
  // message shows it as -1.
  if (got.status != 206 || got.RangeFirst != first || got.RangeLast != last || got.TotalSize != total) {
    return errors::Errorf("download: part %d-%d of %d answered as %d %v-%v/%v", first, last, total, got.status,
                          got.RangeFirst.value_or(-1), got.RangeLast.value_or(-1), got.TotalSize.value_or(-1));
  }
  if (static_cast<int64_t>(got.Body.size()) != want) {
    return errors::Errorf("download: short part at offset %d: %d of %d bytes", first, got.Body.size(), want);
  }
  return Error();
}

Result<int64_t> download(const S3Client& client, const Context& ctx, std::string_view bucket, std::string_view key,
                         int fd, const DownloadOptions& options) {
  // A part size of zero or less falls back to 5 MiB; it is a divisor and a step below, so it has
  // to be positive.
  const int64_t part = options.part_size > 0 ? options.part_size : int64_t{5} << 20;
  Result<GetObjectOutput> first = client.GetObject(ctx, bucket, key, {.range = rangeOf(0, part - 1)});
  if (!first.ok()) {
    // A range of an empty object cannot be satisfied: read it whole.
    if (ErrorCode(first.error()) != "InvalidRange") return first.error();
    Result<GetObjectOutput> whole = client.GetObject(ctx, bucket, key);
    if (!whole.ok()) return whole.error();
    if (Error e = writeAt(fd, whole->Body, 0)) return e;
    return static_cast<int64_t>(whole->Body.size());
  }
  if (first->status == 200) {
    // The whole object in one answer.
    if (Error e = writeAt(fd, first->Body, 0)) return e;
    return static_cast<int64_t>(first->Body.size());
  }
  if (!first->TotalSize || *first->TotalSize < 0) return errors::New("download: no object size in the first answer");
  const int64_t total = *first->TotalSize;
  // An object smaller than a part ends the range early: 600 bytes with 1000-byte parts must be
  // answered as 0-599.
  if (Error e = checkPart(*first, 0, std::min(part, total) - 1, total)) return e;
  if (Error e = writeAt(fd, first->Body, 0)) return e;
  const std::string etag = first->ETag;
  // Later parts need the ETag for If-Match; an object that fits in one part does not.
  if (total > part && etag.empty()) return errors::New("download: the object has no ETag");

  // The rest: workers take the next offset until none is left or a part
  // fails; the first failure cancels the parts under way.
  auto [parts_ctx, cancel] = WithCancel(ctx);
  std::atomic<int64_t> next{part};
  std::mutex mu;
  Error failure;  // guarded by mu
  // Captures locals by reference, which holds because every thread is joined before download
  // returns.
  auto worker = [&, parts_ctx = parts_ctx, cancel = cancel] {
    while (true) {
      // Each fetch_add hands out a distinct offset. For 4500 bytes in parts of 1000 these are 1000
      // to 4000, the last covering 4000-4499, and 5000 ends the worker.
      const int64_t offset = next.fetch_add(part);
      if (offset >= total || parts_ctx.Done()) return;
      const int64_t last = std::min(offset + part, total) - 1;
      Error err;
      Result<GetObjectOutput> got =
          client.GetObject(parts_ctx, bucket, key, {.range = rangeOf(offset, last), .if_match = etag});
      if (!got.ok()) {
        err = got.error();
      } else if (Error bad = checkPart(*got, offset, last, total)) {
        err = bad;
      } else {
        err = writeAt(fd, got->Body, offset);
      }
      if (err) {
        std::lock_guard lock(mu);
        // The failure is stored before cancel() runs, so errors that the cancellation causes in
        // other workers cannot replace it.
        if (!failure) failure = err;
        cancel();
        return;
      }
    }
  };
  // Rounds up the parts left after the first: 4500 bytes by 1000 gives 4499 / 1000 = 4, and 1000
  // bytes gives 0, so no thread starts.
  const int64_t remaining_parts = (total - part + part - 1) / part;
  const int workers = static_cast<int>(std::min<int64_t>(std::max(options.concurrency, 1), remaining_parts));
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  cancel();
  if (failure) return failure;
  // When the caller's context ends between parts, workers leave without setting failure; without
  // this check an incomplete file would count as done.
  if (Error e = ctx.Err()) return e;
  return total;
}

}  // namespace

Result<int64_t> DownloadObject(const S3Client& client, const Context& ctx, std::string_view bucket,
                               std::string_view key, int fd, DownloadOptions options) {
  Result<int64_t> got = download(client, ctx, bucket, key, fd, options);
  // The file holds the whole object or nothing.
  const int64_t size = got.ok() ? *got : 0;
  // Cuts off older content beyond the object on success and empties the file on failure. A
  // truncation error is reported only if the download worked; otherwise the download's own error
  // stands.
  if (::ftruncate(fd, size) != 0 && got.ok()) {
    return errors::Errorf("download: truncating the file to %d bytes: %s", size, std::strerror(errno));
  }
  return got;
}

}  // namespace lib::aws
