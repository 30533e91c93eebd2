// Request body wrappers of the request cycle: a read-ahead buffer that can
// look at bytes without losing them (it stands in for the body it wraps), and
// the body left behind once binding closed it.
// Not thread-safe: one per request.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/http/request.h"

namespace restapi::operations {

class BufferedBody : public lib::http::BodyReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit BufferedBody(std::shared_ptr<lib::http::BodyReader> inner);

  // Buffered bytes first, then the wrapped body.
  lib::Result<size_t> Read(char* buf, size_t n) override;

  // The buffered bytes not read yet; when there are none, one read of the
  // wrapped body refills the buffer first. Empty at the end of the body.
  lib::Result<std::string_view> Peek();
  // Marks n bytes of what Peek gave as read.
  void Consume(size_t n);

 private:
  std::shared_ptr<lib::http::BodyReader> inner_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The body that a request keeps once binding closed it: every read fails.
class ClosedBody : public lib::http::BodyReader {
 public:
  lib::Result<size_t> Read(char* buf, size_t n) override;
};

// The request's body as a BufferedBody, wrapping it (and putting the wrapper
// in its place) when it is not one yet.
BufferedBody& Buffered(lib::http::Request& r);

}  // namespace restapi::operations
