// Test support: the router over the embedded API document with the
// per-operation chain around every operation's slot, in the order the
// service assembles it (operation id, request logger, panic guard, tracing,
// access log, referer, metrics, debug, cache control, tenant authorization, query
// guard, gzip), behind the request-context layer. Slots without a handler
// keep their 501 stub. Log lines go to a buffer the test reads.
// Set-up (Install, Stub) on one thread before the first Serve; Serve may
// then be called from many threads at once, the first calls included.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "ambry/handlers/auth_strategy.h"
#include "ambry/handlers/middleware.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/logging/middleware.h"
#include "lib/observability/logging/panic.h"
#include "lib/observability/metrics/http_metrics.h"
#include "lib/observability/tracing/http_server.h"
#include "lib/observability/tracing/request_context.h"
#include "restapi/operations/router_driver.h"

namespace ambry::handlers::testing {

namespace ops = restapi::operations;
namespace logging = lib::observability::logging;

// Passes every request; refuses the scope checks a test names.
class PassingStrategy : public authStrategy {
 public:
  lib::http::HandlerFunc CreateAuthStrategy(lib::http::HandlerFunc next) override { return next; }
  lib::Error isRequestAccessAllowed(const lib::http::Request&, std::string_view, std::string_view collection, bool,
                                    std::span<const Scope> scopes) const override {
    for (Scope s : scopes) {
      for (const auto& [scope, err] : refusals) {
        if (scope == s && (refusedCollection.empty() || refusedCollection == collection)) return err;
      }
    }
    return {};
  }
  std::vector<std::pair<std::string, lib::Error>> refusals;  // scope -> the check's failure
  std::string refusedCollection;                             // empty: every collection
};

// The per-operation chain around op.
inline lib::http::HandlerFunc OperationChain(authStrategy& auth, const logging::Logger& logger,
                                             lib::http::HandlerFunc op) {
  lib::http::HandlerFunc h = gzipEncodingHandler{std::move(op)};
  h = invalidRequestHandler{std::move(h)};
  h = auth.CreateAuthStrategy(std::move(h));
  h = cacheControlHandler{std::move(h)};
  h = debugRequestHandler{std::move(h)};
  h = lib::observability::metrics::NewHTTPAccessHandler(std::move(h));
  h = refererLoggerHandler{std::move(h)};
  h = logging::NewHTTPAccessHandler(std::move(h));
  h = lib::observability::tracing::NewTracingHandler(std::move(h));
  h = logging::NewPanicHandler(std::move(h));
  h = logging::NewRequestLoggerHandler(logger, std::move(h));
  return operationHandler{std::move(h)};
}

class ChainDriver {
 public:
  explicit ChainDriver(std::shared_ptr<authStrategy> auth)
      : auth_(std::move(auth)), logger_(logging::NewWithOutput("ambry-test", log_)) {}

  ops::AmbryAPI& api() { return router_.api(); }

  // Installs fn as Op's handler (before the first Serve).
  template <class Op>
  void Install(std::function<ops::ResponderPtr(typename Op::Params)> fn) {
    using Params = typename Op::Params;
    auto handler = std::make_shared<ops::OperationHandlerFunc<Params>>(std::move(fn));
    api().HandlerSlot(ops::RouteIndex(Op::Info().type_name)) = Op(api().Context(), std::move(handler)).HTTPHandler();
  }
  template <class Op>
  void Stub(ops::StubCalls<typename Op::Params>& calls) {
    router_.Stub<Op>(calls);
  }

  // The whole road as one HTTP handler (built once, by the first call of
  // any thread; install handlers before).
  const lib::http::HandlerFunc& Handler() {
    std::call_once(built_, [this] {
      for (size_t i = 0; i < ops::RouteTable().size(); ++i) {
        api().HandlerSlot(i) = OperationChain(*auth_, logger_, api().HandlerSlot(i));
      }
      handler_ = lib::observability::tracing::NewRequestContextHandler(api().Serve(nullptr));
    });
    return handler_;
  }

  ops::TestAnswer Serve(ops::TestRequest t, lib::http::ResponseWriter* writer = nullptr) {
    Handler();
    lib::http::Request r = ops::MakeTestRequest(std::move(t));
    lib::http::ResponseRecorder recorder;
    handler_(writer != nullptr ? *writer : recorder, r);
    return ops::TestAnswer{recorder.status(), recorder.headers(), recorder.body(), recorder.aborted()};
  }

  // Thread-safe enough for tests that read it after requests ended.
  std::string log() const { return log_.str(); }

 private:
  std::shared_ptr<authStrategy> auth_;
  std::ostringstream log_;
  logging::Logger logger_;
  ops::RouterDriver router_;
  std::once_flag built_;
  lib::http::HandlerFunc handler_;
};

// The gzip text decoded; nullopt when it is not a complete gzip stream.
inline std::optional<std::string> Gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace ambry::handlers::testing
