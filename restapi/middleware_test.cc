#include "restapi/middleware.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ambry/handlers/auth_strategy.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/logging/panic.h"
#include "restapi/operations/router_driver.h"
#include "testing/log_lines.h"

namespace restapi {
namespace {

namespace ops = restapi::operations;
namespace logging = lib::observability::logging;

struct Answer {
  int status;
  lib::http::Headers headers;
  std::string body;
};

// The whole road: outer chain, router, per-operation chain, and a raw
// handler in the ping slot that records what it saw.
class Road {
 public:
  Road() {
    logging::SetGlobalLogger(logging::NewWithOutput("ambry-test", out));
    driver_.api().HandlerSlot(ops::RouteIndex("Ping")) = [this](lib::http::ResponseWriter& w,
                                                                lib::http::Request& r) {
      seen_request_id = std::string(r.headers.Get("X-Request-ID"));
      if (r.RawQuery() == "panic") throw std::runtime_error("handler fault");
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"ok":true})");
    };
    lib::openapipub::Specs specs;
    specs.Set("v1beta1", R"({"openapi":"3.0.1"})");
    handler_ = setupGlobalMiddleware(driver_.api().Serve(setupMiddleware), std::move(specs));
  }

  Answer Do(std::string method, std::string target, lib::http::Headers headers = {}) {
    lib::http::Request r = lib::http::MakeRequest(std::move(method), std::move(target));
    r.headers = std::move(headers);
    lib::http::ResponseRecorder w;
    handler_(w, r);
    return {w.status(), w.headers(), w.body()};
  }

  std::shared_ptr<ambry::testing::LogLines> out = std::make_shared<ambry::testing::LogLines>();
  std::string seen_request_id;

 private:
  ops::RouterDriver driver_;
  lib::http::HandlerFunc handler_;
};

TEST(MiddlewareTest, ChainsInOrder) {
  {
    // No strategy selected yet: operations are refused, not let through.
    ASSERT_EQ(ambry::handlers::tenantAuthStrategy(), nullptr);
    Road road;
    Answer a = road.Do("GET", "/t1/ambry/v1beta1/ping");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(road.seen_request_id, "");
  }
  ambry::handlers::SetAuthStrategy("SingleTenantConf");
  Road road;

  Answer ping = road.Do("GET", "/t1/ambry/v1beta1/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"ok":true})");
  EXPECT_EQ(ping.headers.Get("Cache-Control"), "no-store");  // the per-operation chain ran
  EXPECT_FALSE(road.seen_request_id.empty());                // the request context came first
  EXPECT_EQ(road.out->WithMessage("Handled request").size(), 1u);

  Answer given = road.Do("GET", "/t1/ambry/v1beta1/ping", [] {
    lib::http::Headers h;
    h.Set("X-Request-ID", "rid-7");
    return h;
  }());
  EXPECT_EQ(given.status, 200);
  EXPECT_EQ(road.seen_request_id, "rid-7");

  // Metrics and documents are answered before the router, for any method.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Answer m = road.Do(method, "/service/metrics");
    EXPECT_EQ(m.status, 200) << method;
    EXPECT_NE(m.headers.Get("Content-Type").find("text/plain"), std::string::npos) << method;
  }
  Answer doc = road.Do("GET", "/service/info/specs/v1beta1/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, R"({"openapi":"3.0.1"})");
  Answer posted = road.Do("POST", "/service/info/specs/v1beta1/openapi.json");
  EXPECT_NE(posted.status, 200);  // went on to the router

  // An abort anywhere inside is answered by the outer layer and logged by
  // the inner one with the request's logger.
  road.out->Clear();
  Answer panic = road.Do("GET", "/t1/ambry/v1beta1/ping?panic");
  EXPECT_EQ(panic.status, 500);
  EXPECT_EQ(panic.body, logging::kPanicResponseBody);
  std::vector<lib::json::Value> handled = road.out->WithMessage("Handled panic");
  ASSERT_FALSE(handled.empty());
  EXPECT_NE(handled[0].Find("requestId"), nullptr) << road.out->Lines()[0];
}

}  // namespace
}  // namespace restapi
