/*
 * Wraps an HTTP handler so that the request id, tenant and app id are in the request's context
 * while it runs, and makes random UUIDs for requests that bring no id. The values are layered onto
 * a copy of the context, which replaces the request's own only for the length of the call. Random
 * bytes are pooled per thread, so making an id needs no lock.
 */
#include "lib/observability/tracing/request_context.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/http/canonical_path.h"
#include "lib/observability/contextutils/contextutils.h"

namespace lib::observability::tracing {

ContextSetterFunc WithComponent = &contextutils::WithComponent;
ContextSetterFunc WithClientOperationID = &contextutils::WithClientOperationID;
ContextGetterFunc ClientOperationIDFrom = &contextutils::ClientOperationIDFrom;
ContextSetterFunc WithOperationID = &contextutils::WithOperationID;
ContextGetterFunc OperationIDFrom = &contextutils::OperationIDFrom;
ContextGetterFunc RequestIDFrom = &contextutils::RequestIDFrom;
ContextGetterFunc TenantIDFrom = &contextutils::TenantIDFrom;

namespace {

constexpr std::string_view kRequestIDHeader = "X-Request-ID";
constexpr std::string_view kAppIDHeader = "Ostrel-App-Id";

}  // namespace

namespace detail {

Result<std::string> NewUUID() {
  // Random bytes come from the kernel a block at a time, so an id costs no
  // system call.
  constexpr size_t kBlock = 4096;
  thread_local unsigned char pool[kBlock];
  // Starts as "all used", so the first call on each thread fills the pool.
  thread_local size_t used = kBlock;
  unsigned char b[16];
  // A block serves 4096 / 16 = 256 ids; the 257th call refills it.
  if (used + sizeof b > kBlock) {
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted. used is reset only after a
    // full block, so after an error the next call tries again instead of using a partly filled
    // pool.
    while (got < kBlock) {
      const ssize_t n = getrandom(pool + got, kBlock - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Errorf("getrandom: %s", std::strerror(errno));
      }
      got += static_cast<size_t>(n);
    }
    used = 0;
  }
  std::memcpy(b, pool + used, sizeof b);
  used += sizeof b;
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof b; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace detail

lib::http::HandlerFunc NewRequestContextHandler(lib::http::HandlerFunc next) {
  return [next = std::move(next)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    std::string request_id(r.headers.Get(kRequestIDHeader));
    if (request_id.empty()) {
      Result<std::string> id = detail::NewUUID();
      if (!id.ok()) throw id.error();
      request_id = std::move(*id);
      r.headers.Set(kRequestIDHeader, request_id);
    }
    lib::Context ctx = contextutils::WithRequestID(r.context, request_id);
    if (std::optional<std::string> tenant = lib::http::PathTenant(r.Path()); tenant && !tenant->empty()) {
      ctx = contextutils::WithTenantID(ctx, *tenant);
    }
    if (std::string_view app_id = r.headers.Get(kAppIDHeader); !app_id.empty()) {
      ctx = contextutils::WithAppID(ctx, app_id);
    }
    // Must live until next returns; its destructor puts the old context back, also when next
    // throws.
    lib::http::ScopedRequestContext scoped(r, std::move(ctx));
    next(w, r);
  };
}

}  // namespace lib::observability::tracing
