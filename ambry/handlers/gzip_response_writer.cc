/*
 * Feeds body bytes to zlib and hands each filled part of the output buffer to the wrapped writer.
 * Write sends the header first if nobody has, then shares one drain loop, deflateInto, with Close.
 * Close has to follow the last Write, because only it makes zlib emit the held-back data and the
 * gzip trailer.
 */
#include "ambry/handlers/gzip_response_writer.h"

#include <zlib.h>

#include <utility>

#include "lib/errors/error.h"
#include "lib/observability/logging/context.h"

namespace ambry::handlers {
namespace {

namespace logging = lib::observability::logging;

// Compressed bytes are handed on in parts of this size.
constexpr size_t kOutputChunk = 32 * 1024;

}  // namespace

struct gzipResponseWriter::Compressor {
  // Zeroed because zlib reads the allocator fields at init; null ones select its default
  // allocators.
  z_stream z{};
  std::string out;
  bool ended = false;
  ~Compressor() { deflateEnd(&z); }
};

gzipResponseWriter::gzipResponseWriter(lib::http::ResponseWriter& wrapped, lib::Context ctx)
    : wrapped_(wrapped), ctx_(std::move(ctx)) {}

gzipResponseWriter::~gzipResponseWriter() = default;

void gzipResponseWriter::WriteHeader(int status) {
  if (w_ == nullptr) {
    wrapped_.Header().Add("Content-Encoding", "gzip");
    wrapped_.Header().Add("Vary", "Accept-Encoding");
  }
  // The headers above must be added first: once the status is passed on, they may already be on
  // the wire.
  wrapped_.WriteHeader(status);
  wroteHeader_ = true;
}

lib::Error gzipResponseWriter::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  if (w_ == nullptr && !failed_) {
    auto c = std::make_unique<Compressor>();
    // 15 window bits plus 16: a gzip header and trailer around the stream.
    if (deflateInit2(&c->z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      failed_ = true;
      logging::From(ctx_).Error(lib::errors::New("zlib: deflateInit2 failed"),
                                "Unable to create a gzip writer in middleware");
    } else {
      c->out.resize(kOutputChunk);
      w_ = std::move(c);
    }
  }
  if (w_ == nullptr) return wrapped_.Write(data);
  // Without a flush zlib may keep the input for better compression, so a successful Write can
  // produce no output yet.
  return deflateInto(data, Z_NO_FLUSH);
}

// Drains zlib through the fixed buffer. A full buffer means more output may be waiting: 70000
// pending bytes leave as 32768, 32768 and 4464, and the last pass ends the loop with 28304 bytes
// free. With Z_FINISH it goes on until Z_STREAM_END.
lib::Error gzipResponseWriter::deflateInto(std::string_view data, int flush) {
  z_stream& z = w_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  do {
    z.next_out = reinterpret_cast<Bytef*>(w_->out.data());
    z.avail_out = static_cast<uInt>(w_->out.size());
    const int rc = deflate(&z, flush);
    // Z_BUF_ERROR is not a failure: it only says a pass had nothing to do, as after output that
    // filled the buffer exactly.
    if (rc == Z_STREAM_ERROR) return lib::errors::New("zlib: deflate failed");
    const size_t have = w_->out.size() - z.avail_out;
    if (have > 0) {
      if (lib::Error err = wrapped_.Write(std::string_view(w_->out.data(), have))) return err;
    }
    if (rc == Z_STREAM_END) break;
  } while (z.avail_out == 0 || (flush == Z_FINISH));
  return {};
}

lib::Error gzipResponseWriter::Flush() {
  // Every response writer of this project can be asked to flush; one that
  // cannot does nothing.
  return wrapped_.Flush();
}

lib::Error gzipResponseWriter::Close() {
  if (w_ == nullptr || w_->ended) return {};
  // Set before the final deflate, so a second Close writes nothing even when the first one failed.
  w_->ended = true;
  return deflateInto({}, Z_FINISH);
}

}  // namespace ambry::handlers
