// An HTTP request as the handlers and middleware see it: method, target,
// headers, a body stream and the request's call context. The server frame
// fills it from a Boost.Beast request; tests build it directly.
// Not thread-safe: one per request.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/headers.h"

namespace lib::http {

// The request body, read in order. Read returns 0 at the end. Close ends
// the reading; bodies that hold nothing to release keep the default.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Error Close() { return Error(); }
};

// A body held in memory.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct Request {
  std::string method;       // "GET"
  // Path and query, "/t1/ambry/v1beta1/collections?x=1": the path in its
  // canonical form (canonical_path.h) once the server or MakeRequest built
  // the request, the query as sent.
  std::string target;
  Headers headers;
  std::string remote_addr;  // "ip:port" of the peer
  std::shared_ptr<BodyReader> body;  // never null once built by MakeRequest
  Context context;

  // The path part of target (before '?'): canonical, not decoded.
  std::string_view Path() const;
  // The query part of target (after '?'), not decoded.
  std::string_view RawQuery() const;
};

// Puts ctx on the request for the inner call of a middleware and gives the
// caller's context back when it goes out of scope, also when the call throws.
class ScopedRequestContext {
 public:
  ScopedRequestContext(Request& r, Context ctx) : r_(r), saved_(std::exchange(r.context, std::move(ctx))) {}
  ~ScopedRequestContext() { r_.context = std::move(saved_); }
  ScopedRequestContext(const ScopedRequestContext&) = delete;
  ScopedRequestContext& operator=(const ScopedRequestContext&) = delete;

 private:
  Request& r_;
  Context saved_;
};

// A request for target as sent; its path is made canonical.
Request MakeRequest(std::string method, std::string_view target, std::string body = {});

// Reads the whole body; fails when it exceeds limit bytes.
Result<std::string> ReadAll(BodyReader& body, size_t limit = SIZE_MAX);

}  // namespace lib::http
