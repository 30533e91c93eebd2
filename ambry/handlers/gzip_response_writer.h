// The compressing response writer of the gzip layer: the body goes through
// a zlib deflate stream at the best level, chunk by chunk, into the wrapped
// writer; the compressor is made on the first body write.
// Not thread-safe: one per request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/http/response_writer.h"

namespace ambry::handlers {

class gzipResponseWriter : public lib::http::ResponseWriter {
 public:
  gzipResponseWriter(lib::http::ResponseWriter& wrapped, lib::Context ctx);
  ~gzipResponseWriter() override;
  gzipResponseWriter(const gzipResponseWriter&) = delete;
  gzipResponseWriter& operator=(const gzipResponseWriter&) = delete;

  lib::http::Headers& Header() override { return wrapped_.Header(); }
  void WriteHeader(int status) override;
  lib::Error Write(std::string_view data) override;
  // Flushes the wrapped writer only: the compressor keeps what it holds.
  lib::Error Flush() override;
  bool Started() const override { return wrapped_.Started(); }
  void Abort() override { wrapped_.Abort(); }

  // Ends the gzip stream when a compressor was made.
  lib::Error Close();
  bool HasCompressor() const { return w_ != nullptr; }

 private:
  struct Compressor;

  lib::Error deflateInto(std::string_view data, int flush);

  lib::http::ResponseWriter& wrapped_;
  std::unique_ptr<Compressor> w_;
  bool wroteHeader_ = false;
  bool failed_ = false;  // the compressor could not be made: bytes go plain
  lib::Context ctx_;
};

}  // namespace ambry::handlers
