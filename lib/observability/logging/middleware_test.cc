/*
 * Runs the two logging middlewares against in-memory requests and response recorders, and reads
 * the entries they cause from a writer that collects lines. Identity values are placed in the
 * request context by hand, in place of the middleware that normally fills them. A scripted clock
 * makes the measured duration exact. The response wrapper and the helpers for path and duration
 * are also tested directly, without a logger.
 */
#include "lib/observability/logging/middleware.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/response_writer.h"
#include "testing/log_lines.h"

namespace lib::observability::logging {
namespace {

namespace cu = lib::observability::contextutils;

// The keys of an entry after "service" and "hostname".
std::vector<std::string> fieldKeys(const lib::json::Value& entry) {
  std::vector<std::string> keys;
  bool after = false;
  for (const auto& [key, value] : entry.as_object()) {
    // Tested before the flag is set, so "hostname" itself is not part of the result.
    if (after) keys.push_back(key);
    if (key == "hostname") after = true;
  }
  return keys;
}

// A missing key or a value of another type gives a marker text, so the comparison fails with a
// readable message instead of following a null pointer. It also tells text "201" from the number
// 201.
std::string text(const lib::json::Value& entry, std::string_view key) {
  const lib::json::Value* v = entry.Find(key);
  return v && v->is_string() ? v->as_string() : std::string("<missing or not text>");
}

// Returns the digits of the number as text, so expected values are compared without a conversion.
std::string number(const lib::json::Value& entry, std::string_view key) {
  const lib::json::Value* v = entry.Find(key);
  return v && v->is_number() ? v->number_text() : std::string("<missing or not a number>");
}

// Records the body as usual and then reports a failure, so the caller sees an error although the
// bytes were handed over.
class FailingRecorder : public lib::http::ResponseRecorder {
 public:
  lib::Error Write(std::string_view data) override {
    (void)ResponseRecorder::Write(data);
    return lib::errors::New("broken pipe");
  }
};

class LoggingMiddlewareTest : public ::testing::Test {
 protected:
  // Must be declared before logger_, whose initialiser uses it.
  std::shared_ptr<ambry::testing::LogLines> out_ = std::make_shared<ambry::testing::LogLines>();
  Logger logger_ = NewWithOutput("ambry", out_);
};

// An id of empty text counts as absent, so its key is left out and not written empty. The case
// "none" takes the branch that installs the parent without any fields.
TEST_F(LoggingMiddlewareTest, RequestLoggerAddsRequestFieldsInOrder) {
  const struct {
    const char* name;
    const char* request_id;
    const char* tenant;
    const char* app_id;
    std::vector<std::string> keys;
  } cases[] = {
      {"all", "r-1", "acme", "app-7", {"requestId", "tenant", "appId", "k"}},
      {"tenant only", "", "acme", "", {"tenant", "k"}},
      {"none", "", "", "", {"k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh output for each case, so the count of one entry below is not disturbed by earlier
    // cases.
    auto out = std::make_shared<ambry::testing::LogLines>();
    lib::http::Request r = lib::http::MakeRequest("GET", "/acme/ambry/v1beta1/collections");
    r.context = cu::WithAppID(cu::WithTenantID(cu::WithRequestID(r.context, c.request_id), c.tenant), c.app_id);
    // Stands in for the application's handler: it logs through the context it was given, which
    // shows what the middleware put there. Its field "k" must come last.
    auto next = [](lib::http::ResponseWriter&, lib::http::Request& in) { From(in.context).Info("inside", "k", 1); };
    auto h = NewRequestLoggerHandler(NewWithOutput("ambry", out), next);
    lib::http::ResponseRecorder w;
    h(w, r);
    const auto entries = out->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(fieldKeys(entries[0]), c.keys);
    if (*c.request_id) {
      EXPECT_EQ(text(entries[0], "requestId"), c.request_id);
    }
    if (*c.tenant) {
      EXPECT_EQ(text(entries[0], "tenant"), c.tenant);
    }
    if (*c.app_id) {
      EXPECT_EQ(text(entries[0], "appId"), c.app_id);
    }
    EXPECT_TRUE(From(r.context) == globalLogger());  // the caller's context is unchanged
  }
}

TEST_F(LoggingMiddlewareTest, RequestLoggerWithoutParentExtendsContextLogger) {
  lib::http::Request r = lib::http::MakeRequest("GET", "/t");
  r.context = cu::WithRequestID(NewContext(r.context, logger_, "component", "api"), "r-2");
  // The empty parent makes the middleware extend the logger already in the context, so the earlier
  // "component" stays and comes before "requestId".
  auto h = NewRequestLoggerHandler(Logger(), [](lib::http::ResponseWriter&, lib::http::Request& in) {
    From(in.context).Info("inside");
  });
  lib::http::ResponseRecorder w;
  h(w, r);
  const auto entries = out_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(fieldKeys(entries[0]), (std::vector<std::string>{"component", "requestId"}));
}

TEST_F(LoggingMiddlewareTest, AccessLogWritesHandledRequest) {
  lib::http::Request r = lib::http::MakeRequest("POST", "/acme/ambry/v1beta1/collections/c1/records?limit=5&x=%20");
  // The two values travel differently: "requestId" is a fixed field of the context's logger and so
  // leads the entry, while the operation is read from the context by the access handler.
  r.context = cu::WithOperationID(NewContext(r.context, logger_, "requestId", "r-3"), "InsertRecords");
  r.remote_addr = "127.0.0.1:5000";
  r.headers.Set("Referer", "https://example.test/page");
  r.headers.Set("User-Agent", "curl/8.0");
  r.headers.Set("X-Forwarded-For", "10.1.2.3, 203.0.113.7");

  auto ticks = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  *ticks = {t0 + std::chrono::nanoseconds(12345678), t0};  // popped from the back
  // The clock is read exactly twice, before and after the handler: first t0, then t0 plus 12345678
  // ns. Another reading would take from an empty vector, so a change in the number of readings has
  // to extend ticks.
  auto h = NewHTTPAccessHandler(
      [](lib::http::ResponseWriter& w, lib::http::Request&) {
        w.WriteHeader(201);
        (void)w.Write("hello");
        (void)w.Write(" world");
      },
      [ticks] {
        auto t = ticks->back();
        ticks->pop_back();
        return t;
      });
  lib::http::ResponseRecorder w;
  h(w, r);

  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.body(), "hello world");
  const auto entries = out_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  const lib::json::Value& e = entries[0];
  EXPECT_EQ(text(e, "level"), "INFO");
  EXPECT_EQ(text(e, "message"), "Handled request");
  EXPECT_EQ(fieldKeys(e), (std::vector<std::string>{"requestId", "method", "operation", "apiVersion", "code",
                                                    "responseBytes", "durationMS", "path", "rawQuery", "referer",
                                                    "realClientIP", "userAgent"}));
  EXPECT_EQ(text(e, "method"), "POST");
  EXPECT_EQ(text(e, "operation"), "InsertRecords");
  EXPECT_EQ(text(e, "apiVersion"), "v1beta1");
  EXPECT_EQ(number(e, "code"), "201");
  // The sum of both writes, 5 and 6 bytes.
  EXPECT_EQ(number(e, "responseBytes"), "11");
  // A string in the entry, not a number, unlike "code" and "responseBytes".
  EXPECT_EQ(text(e, "durationMS"), "12.346");
  EXPECT_EQ(text(e, "path"), "/acme/ambry/v1beta1/collections/c1/records");
  // The query is logged as it was sent, with its percent escape kept, and "path" ends before the
  // question mark.
  EXPECT_EQ(text(e, "rawQuery"), "limit=5&x=%20");
  EXPECT_EQ(text(e, "referer"), "https://example.test/page");
  // Joins the last item of the forwarded list with the port of the connection's own remote
  // address.
  EXPECT_EQ(text(e, "realClientIP"), "203.0.113.7:5000");
  EXPECT_EQ(text(e, "userAgent"), "curl/8.0");
}

// The entry must give the status the client received, not the one the handler asked for last. The
// first body byte fixes 200, and the first WriteHeader fixes its own value; later calls change
// nothing.
TEST_F(LoggingMiddlewareTest, AccessLogRecordsStatusThatWentOut) {
  const struct {
    const char* name;
    std::function<void(lib::http::ResponseWriter&)> handle;
    const char* code;
  } cases[] = {
      {"no WriteHeader, no body", [](lib::http::ResponseWriter&) {}, "200"},
      {"body without WriteHeader", [](lib::http::ResponseWriter& w) { (void)w.Write("x"); }, "200"},
      {"status after body is not sent", [](lib::http::ResponseWriter& w) {
         (void)w.Write("x");
         w.WriteHeader(404);
       }, "200"},
      {"second status is not sent", [](lib::http::ResponseWriter& w) {
         w.WriteHeader(409);
         w.WriteHeader(500);
       }, "409"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<ambry::testing::LogLines>();
    lib::http::Request r = lib::http::MakeRequest("GET", "/t");
    r.context = NewContext(r.context, NewWithOutput("ambry", out));
    // The lambda refers to c of this loop step, so h must not be kept beyond it.
    auto h = NewHTTPAccessHandler([&](lib::http::ResponseWriter& w, lib::http::Request&) { c.handle(w); });
    lib::http::ResponseRecorder w;
    h(w, r);
    const auto entries = out->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(number(entries[0], "code"), c.code);
    // Compares with what the inner recorder received, so the table and the wrapper cannot be wrong
    // in the same way unnoticed.
    EXPECT_EQ(number(entries[0], "code"), std::to_string(w.status()));
  }
}

TEST_F(LoggingMiddlewareTest, AccessLogCountsBytesOfFailedWrites) {
  lib::http::Request r = lib::http::MakeRequest("GET", "/t");
  r.context = NewContext(r.context, logger_);
  auto h = NewHTTPAccessHandler([](lib::http::ResponseWriter& w, lib::http::Request&) {
    // A lib::Error is true when it holds a failure, so this checks that the wrapper passes the
    // error on. Its bytes count all the same: 3 and 2 make 5.
    EXPECT_TRUE(w.Write("abc"));
    EXPECT_TRUE(w.Write("de"));
  });
  FailingRecorder w;
  h(w, r);
  const auto entries = out_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(number(entries[0], "responseBytes"), "5");
}

TEST_F(LoggingMiddlewareTest, AccessLogSkipsRequestThatThrew) {
  lib::http::Request r = lib::http::MakeRequest("GET", "/t");
  r.context = NewContext(r.context, logger_);
  // The exception has to reach the caller unchanged, and the code that writes the entry is skipped
  // on the way.
  auto h = NewHTTPAccessHandler([](lib::http::ResponseWriter&, lib::http::Request&) { throw std::runtime_error("x"); });
  lib::http::ResponseRecorder w;
  EXPECT_THROW(h(w, r), std::runtime_error);
  EXPECT_TRUE(out_->Entries().empty());
}

TEST(HTTPResponseWriterTest, PassesThroughAndRecords) {
  lib::http::ResponseRecorder inner;
  // The wrapper works on inner, which must outlive it. Before anything is sent it reports 200 and
  // 0 bytes, the status a handler gets when it sets none.
  HTTPResponseWriter w = NewHTTPResponseWriter(inner);
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.ResponseBytes(), 0u);
  w.Header().Set("Content-Type", "text/plain");
  // Setting a header does not start the response; only the status line below does.
  EXPECT_FALSE(w.Started());
  w.WriteHeader(202);
  EXPECT_TRUE(w.Started());
  EXPECT_FALSE(w.Write("abcd"));
  EXPECT_FALSE(w.Flush());
  // Aborting must reach the inner writer and leave the recorded status and count as they were.
  w.Abort();
  EXPECT_EQ(w.StatusCode(), 202);
  EXPECT_EQ(w.ResponseBytes(), 4u);
  EXPECT_EQ(inner.status(), 202);
  EXPECT_EQ(inner.headers().Get("Content-Type"), "text/plain");
  EXPECT_EQ(inner.body(), "abcd");
  EXPECT_EQ(inner.flushes(), 1);
  EXPECT_TRUE(inner.aborted());
}

// The leading slash makes the first piece empty, so the version is the fourth. An empty fifth
// piece is enough, as in the path that ends with a slash, but without that slash there are only
// four pieces and no version. The doubled slash gives an empty fourth piece.
TEST(GetApiVersionTest, FourthPieceBeginningWithV) {
  const struct {
    const char* path;
    const char* version;
  } cases[] = {
      {"/acme/ambry/v1beta1/collections", "v1beta1"},
      {"/acme/ambry/v1beta1/", "v1beta1"},
      {"/acme/ambry/v1beta1", ""},
      {"/acme/ambry/beta/collections", ""},
      {"/acme/ambry//collections", ""},
      {"/service/metrics", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getApiVersion(c.path), c.version) << c.path;
  }
}

// Values are rounded to the nearest thousandth of a millisecond, so 400 ns disappears while
// 12345678 ns rounds up. Long times stay in milliseconds, without a change of unit or digit
// grouping.
TEST(DurationMSTest, ThreeDecimals) {
  using std::chrono::nanoseconds;
  const struct {
    nanoseconds elapsed;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0.000"},
      {nanoseconds(400), "0.000"},
      {nanoseconds(1234), "0.001"},
      {nanoseconds(12345678), "12.346"},
      {std::chrono::milliseconds(1), "1.000"},
      {std::chrono::milliseconds(2500), "2500.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::DurationMS(c.elapsed), c.text) << c.elapsed.count();
  }
}

}  // namespace
}  // namespace lib::observability::logging
