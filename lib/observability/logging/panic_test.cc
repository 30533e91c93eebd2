/*
 * Exercises the two panic guards, alone and chained, by running handlers that throw against an
 * in-memory recorder. The fixture routes the global logger into captured lines, so a test can
 * check both the answer the client would get and what was logged. The chained tests depend on the
 * marker passing from the inner guard to the outer one, which is how a panic ends up in the log
 * once. A last test, outside the fixture, checks how panicError turns thrown values into failures.
 */
#include "lib/observability/logging/panic.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/logging/middleware.h"
#include "testing/log_lines.h"

namespace lib::observability::logging {
namespace {

// Gives a marker text instead of failing when the key is absent or no string, so a mismatch shows
// up in the message of the calling EXPECT_EQ. The marker contains '<' and spaces, which
// looksBase64 rejects.
std::string text(const lib::json::Value& entry, std::string_view key) {
  const lib::json::Value* v = entry.Find(key);
  return v && v->is_string() ? v->as_string() : std::string("<missing or not text>");
}

// Checks the alphabet only, not length or padding. That is enough to tell an encoded callstack
// from plain text, which holds characters outside the set.
bool looksBase64(const std::string& s) {
  return !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
                           std::string::npos;
}

// Records the data like its base class but reports a failure, as if the client had gone away while
// the body was being sent.
class FailingRecorder : public lib::http::ResponseRecorder {
 public:
  lib::Error Write(std::string_view data) override {
    (void)ResponseRecorder::Write(data);
    return lib::errors::New("broken pipe");
  }
};

// Has no stream output and is no known kind, so panicError has to fall back to '?' for its value.
struct NotPrintable {};

// Installs a capturing global logger and puts the previous one back.
class PanicGuardTest : public ::testing::Test {
 protected:
  // The previous logger must be read before it is replaced, since TearDown hands it back to the
  // tests that follow.
  void SetUp() override {
    saved_ = globalLogger();
    SetGlobalLogger(NewWithOutput("ambry", out_));
  }
  void TearDown() override { SetGlobalLogger(saved_); }

  // Picks the entries by their message, so other lines written during the request do not disturb
  // the counts.
  std::vector<lib::json::Value> panicEntries() {
    std::vector<lib::json::Value> found;
    for (auto& e : out_->Entries()) {
      if (text(e, "message") == "Handled panic") found.push_back(std::move(e));
    }
    return found;
  }

  std::shared_ptr<ambry::testing::LogLines> out_ = std::make_shared<ambry::testing::LogLines>();
  Logger saved_;
};

TEST_F(PanicGuardTest, OuterGuardAnswers500WithFixedBody) {
  auto h = NewPanicHandler([](lib::http::ResponseWriter&, lib::http::Request&) { throw std::runtime_error("boom"); });
  lib::http::Request r = lib::http::MakeRequest("GET", "/acme/x");
  lib::http::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), R"({"code": 500, "message": "Internal server error"})");
  // The literal above is 49 bytes long; the size pins the exact spacing after the colons and the
  // comma.
  EXPECT_EQ(w.body().size(), 49u);
  // Nothing was sent before the throw, so the guard could still answer and had no reason to abort.
  EXPECT_FALSE(w.aborted());
  Result<lib::json::Value> body = lib::json::Parse(w.body());
  ASSERT_TRUE(body.ok());
  ASSERT_NE(body->Find("code"), nullptr);
  EXPECT_TRUE(body->Find("code")->is_number());

  const auto entries = panicEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text(entries[0], "level"), "ERROR");
  EXPECT_EQ(text(entries[0], "error"), "boom");
  // With no inner guard in this chain the outer one logs the panic, and it writes the stack
  // encoded.
  EXPECT_TRUE(looksBase64(text(entries[0], "callstack")));
}

TEST_F(PanicGuardTest, PanicInOperationIsLoggedOnceWithRequestLogger) {
  // outer guard -> request logger -> inner guard -> operation
  auto operation = [](lib::http::ResponseWriter&, lib::http::Request&) { throw 42; };
  // The thrown int is logged by the inner guard through the request's logger, which is why the
  // entry carries requestId r-9. The outer guard then catches only the marker, for which
  // panicError gives no failure, so it answers 500 without a second entry.
  auto h = NewPanicHandler(NewRequestLoggerHandler(globalLogger(), NewPanicRequestHandler(operation)));
  lib::http::Request r = lib::http::MakeRequest("GET", "/acme/x");
  r.context = contextutils::WithRequestID(r.context, "r-9");
  lib::http::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), kPanicResponseBody);

  const auto entries = panicEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text(entries[0], "requestId"), "r-9");
  EXPECT_EQ(text(entries[0], "error"), "unknown panic '42' of type int");
  const std::string stack = text(entries[0], "callstack");
  EXPECT_FALSE(stack.empty());
  EXPECT_FALSE(looksBase64(stack)) << "the inner guard writes the stack as text";
}

TEST_F(PanicGuardTest, InnerGuardRethrowsMarker) {
  auto h = NewPanicRequestHandler([](lib::http::ResponseWriter&, lib::http::Request&) { throw std::string("bad"); });
  lib::http::Request r = lib::http::MakeRequest("GET", "/t");
  lib::http::ResponseRecorder w;
  EXPECT_THROW(h(w, r), RequestPanic);
  // Answering is left to the outer guard: the inner one logs and rethrows without touching the
  // response.
  EXPECT_FALSE(w.Started());
  ASSERT_EQ(panicEntries().size(), 1u);
}

// Covers both ways an answer can have begun: with body bytes, and with a status alone. In each
// case the recorded status and body must stay exactly as the handler left them, with no error JSON
// behind them.
TEST_F(PanicGuardTest, StartedAnswerIsAbortedNotAppended) {
  const struct {
    const char* name;
    std::function<void(lib::http::ResponseWriter&)> begin;
    int status;
    const char* body;
  } cases[] = {
      {"body streamed", [](lib::http::ResponseWriter& w) {
         w.Header().Set("Content-Type", "application/x-ndjson");
         w.WriteHeader(200);
         (void)w.Write("{\"a\":1}\n");
       }, 200, "{\"a\":1}\n"},
      {"status only", [](lib::http::ResponseWriter& w) { w.WriteHeader(202); }, 202, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = NewPanicHandler(NewPanicRequestHandler([&](lib::http::ResponseWriter& w, lib::http::Request&) {
      c.begin(w);
      throw std::runtime_error("producer failed");
    }));
    lib::http::Request r = lib::http::MakeRequest("GET", "/t");
    lib::http::ResponseRecorder w;
    h(w, r);
    EXPECT_TRUE(w.aborted());
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    // The JSON content type would show that the guard had begun its own answer over the started
    // one.
    EXPECT_NE(w.headers().Get("Content-Type"), "application/json");
  }
  EXPECT_EQ(panicEntries().size(), 2u);  // one per request
}

// The 500 answer itself fails to go out here. The guard has nobody left to tell, so the write
// error must reach the log.
TEST_F(PanicGuardTest, FailedBodyWriteIsLogged) {
  auto h = NewPanicHandler([](lib::http::ResponseWriter&, lib::http::Request&) { throw std::runtime_error("boom"); });
  lib::http::Request r = lib::http::MakeRequest("GET", "/t");
  FailingRecorder w;
  h(w, r);
  bool logged = false;
  for (const auto& e : out_->Entries()) {
    if (text(e, "message") == "Unable to write http response") {
      logged = true;
      EXPECT_EQ(text(e, "error"), "broken pipe");
    }
  }
  EXPECT_TRUE(logged);
}

TEST(PanicErrorTest, ValueKinds) {
  // Taking the value by auto drops const and turns a string literal into const char*, so these
  // calls cover what a throw of the same expression would deliver.
  const auto of = [](auto value) { return panicError(std::make_exception_ptr(value)); };
  // A false Error means no failure: the marker was logged already, and a null pointer holds no
  // exception.
  EXPECT_FALSE(of(requestPanicKey));
  EXPECT_FALSE(panicError(nullptr));
  EXPECT_EQ(of(std::string("text")).Message(), "text");
  EXPECT_EQ(of("c text").Message(), "c text");
  EXPECT_EQ(of(std::runtime_error("runtime")).Message(), "runtime");
  const lib::Error failure = lib::errors::New("a failure");
  // Compared with Is rather than by text, because a thrown Error must come through as itself and
  // not as a new failure with the same message.
  EXPECT_TRUE(of(failure).Is(failure));
  EXPECT_EQ(of(42).Message(), "unknown panic '42' of type int");
  EXPECT_EQ(of(int64_t{7}).Message(), "unknown panic '7' of type int64");
  EXPECT_EQ(of(1.5).Message(), "unknown panic '1.5' of type float64");
  EXPECT_EQ(of(true).Message(), "unknown panic 'true' of type bool");
  const std::string unknown = of(NotPrintable{}).Message();
  // How a class type is spelled can differ between compilers, so only the fixed prefix and the
  // bare name within it are checked.
  EXPECT_EQ(unknown.rfind("unknown panic '?' of type ", 0), 0u) << unknown;
  EXPECT_NE(unknown.find("NotPrintable"), std::string::npos) << unknown;
}

}  // namespace
}  // namespace lib::observability::logging
