/*
 * Sends requests through the middleware and checks what the next handler finds in the header and
 * context, and what is left on the request afterwards. The serve helper does this for the tests
 * that need only the values; the throwing case builds its own handler. The last test covers the
 * replaceable accessors alone.
 */
#include "lib/observability/tracing/request_context.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "lib/observability/contextutils/contextutils.h"

namespace lib::observability::tracing {
namespace {

namespace cu = contextutils;

// Copies taken inside the handler, because the request's context is back to its old state once the
// middleware returns.
struct Seen {
  std::string header_id;
  std::string context_id;
  std::string tenant;
  std::string app_id;
};

// Runs one request through the middleware and records what the next handler saw.
Seen serve(lib::http::Request& r) {
  Seen seen;
  auto h = NewRequestContextHandler([&](lib::http::ResponseWriter&, lib::http::Request& in) {
    seen.header_id = std::string(in.headers.Get("X-Request-ID"));
    seen.context_id = cu::RequestIDFrom(in.context);
    seen.tenant = cu::TenantIDFrom(in.context);
    seen.app_id = cu::AppIDFrom(in.context);
  });
  lib::http::ResponseRecorder w;
  h(w, r);
  return seen;
}

TEST(RequestContextHandlerTest, MissingRequestIDGetsNewUUIDInHeaderAndContext) {
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  // Past one block of the random-byte pool.
  constexpr int kIDs = 300;
  // 300 ids use 4800 bytes, more than the 4096-byte pool, so at least one refill happens on this
  // thread and the uniqueness check below spans it.
  for (int i = 0; i < kIDs; ++i) {
    lib::http::Request r = lib::http::MakeRequest("GET", "/acme/ambry/v1beta1/collections");
    const Seen seen = serve(r);
    EXPECT_TRUE(std::regex_match(seen.context_id, uuid4)) << seen.context_id;
    EXPECT_EQ(seen.header_id, seen.context_id);
    EXPECT_EQ(r.headers.Get("X-Request-ID"), seen.context_id);  // later layers see it too
    ids.insert(seen.context_id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kIDs));
}

TEST(RequestContextHandlerTest, GivenRequestIDAndAppIDAreKept) {
  lib::http::Request r = lib::http::MakeRequest("GET", "/acme/ambry/v1beta1/collections?limit=1");
  r.headers.Set("X-Request-ID", "req-1");
  r.headers.Set("Ostrel-App-Id", "app-7");
  const Seen seen = serve(r);
  EXPECT_EQ(seen.header_id, "req-1");
  EXPECT_EQ(seen.context_id, "req-1");
  EXPECT_EQ(seen.tenant, "acme");
  EXPECT_EQ(seen.app_id, "app-7");
  // A given id is neither replaced nor added a second time.
  EXPECT_EQ(r.headers.Values("X-Request-ID").size(), 1u);
  EXPECT_EQ(cu::RequestIDFrom(r.context), "");  // the caller's context is not changed
}

// Dot segments and doubled slashes are resolved before the first segment is taken, so
// "/system/../ambry/..." belongs to "ambry", not "system". "%2F" is decoded without splitting the
// segment, which gives the tenant "a/b". A path with no segment leaves the tenant unset, read back
// as "".
TEST(RequestContextHandlerTest, TenantIsTheCanonicalPathsFirstSegment) {
  const struct {
    const char* target;
    const char* tenant;
  } cases[] = {
      {"/acme/ambry/v1beta1/collections", "acme"},
      {"/system/ambry/v1beta1/tenants", "system"},
      {"/service/metrics", "service"},
      {"/t/x?y=/z", "t"},
      {"/system/../ambry/ambry/v1beta1/ping", "ambry"},
      {"//x/y", "x"},
      {"/a%2Fb/x", "a/b"},
      {"/t", "t"},
      {"/", ""},
      {"", ""},
      {"acme/x", "acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    lib::http::Request r = lib::http::MakeRequest("GET", c.target);
    EXPECT_EQ(serve(r).tenant, c.tenant);
  }
}

TEST(RequestContextHandlerTest, ContextIsRestoredWhenNextThrows) {
  lib::http::Request r = lib::http::MakeRequest("GET", "/acme/x");
  auto h = NewRequestContextHandler([](lib::http::ResponseWriter&, lib::http::Request&) {
    throw std::runtime_error("boom");
  });
  lib::http::ResponseRecorder w;
  EXPECT_THROW(h(w, r), std::runtime_error);
  // An empty tenant shows that the request's own context returned during unwinding.
  EXPECT_EQ(cu::TenantIDFrom(r.context), "");
}

// Values set through the variables are read with contextutils and the other way round, so both
// must use the same context keys.
TEST(ReplaceableAccessorsTest, BoundToContextValues) {
  lib::Context ctx = WithOperationID(lib::Context(), "FindRecords");
  ctx = WithClientOperationID(WithComponent(ctx, "identity/trova"), "GetToken");
  EXPECT_EQ(OperationIDFrom(ctx), "FindRecords");
  EXPECT_EQ(ClientOperationIDFrom(ctx), "GetToken");
  EXPECT_EQ(cu::ComponentFrom(ctx), "identity/trova");
  ctx = cu::WithTenantID(cu::WithRequestID(ctx, "r1"), "acme");
  EXPECT_EQ(RequestIDFrom(ctx), "r1");
  EXPECT_EQ(TenantIDFrom(ctx), "acme");
}

}  // namespace
}  // namespace lib::observability::tracing
