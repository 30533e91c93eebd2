/*
 * Lets the request cycle look at body bytes before they are read: Peek fills a buffer, Read drains
 * it before going to the wrapped body, and Buffered puts one wrapper in the request.
 */
#include "restapi/operations/buffered_body.h"

#include <algorithm>
#include <cstring>

namespace restapi::operations {

BufferedBody::BufferedBody(std::shared_ptr<lib::http::BodyReader> inner)
    : inner_(std::move(inner)), buf_(new char[kBufferSize]) {}

lib::Result<size_t> BufferedBody::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // A read does not mix buffer and body: with 10 bytes buffered and n at 100 it returns 10.
  if (begin_ < end_) {
    const size_t k = std::min(n, end_ - begin_);
    std::memcpy(buf, buf_.get() + begin_, k);
    begin_ += k;
    return k;
  }
  if (inner_ == nullptr) return size_t{0};
  return inner_->Read(buf, n);
}

lib::Result<std::string_view> BufferedBody::Peek() {
  if (begin_ == end_ && inner_ != nullptr) {
    // Reset before reading, so that a failed read leaves an empty buffer, not stale bounds.
    begin_ = end_ = 0;
    lib::Result<size_t> n = inner_->Read(buf_.get(), kBufferSize);
    if (!n.ok()) return n.error();
    end_ = *n;
  }
  return std::string_view(buf_.get() + begin_, end_ - begin_);
}

void BufferedBody::Consume(size_t n) { begin_ += std::min(n, end_ - begin_); }

lib::Result<size_t> ClosedBody::Read(char*, size_t) { return lib::errors::New("http: invalid Read on closed Body"); }

BufferedBody& Buffered(lib::http::Request& r) {
  if (auto* b = dynamic_cast<BufferedBody*>(r.body.get())) return *b;
  auto wrapped = std::make_shared<BufferedBody>(r.body);
  BufferedBody& out = *wrapped;
  r.body = std::move(wrapped);
  return out;
}

}  // namespace restapi::operations
