/*
 * Checks what clients receive and what is logged for each kind of failure, on both routes: Serve
 * with a responder, and ServeError writing directly. The fixture swaps the process-wide logger for
 * one that captures lines, so a test can assert that a failure was logged, or that it was not. A
 * recorder with switchable write errors plays the connection. The last test covers list flattening
 * on its own and needs no logger.
 */
#include "ambry/errors/serve.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ambry/errors/ambry_error.h"
#include "ambry/errors/runtime_failures.h"
#include "lib/http/errors.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/logging/panic.h"
#include "models/validation.h"
#include "testing/log_lines.h"

namespace ambry::errors {
namespace {

namespace logging = lib::observability::logging;

// A recorder whose body writes can be made to fail.
class RecordingWriter : public lib::http::ResponseRecorder {
 public:
  // fail_with takes precedence over fail_writes, and either one returns before the base class
  // records the data, so the recorded body gains nothing. Status and headers are still recorded.
  lib::Error Write(std::string_view data) override {
    if (fail_with) return fail_with;
    if (fail_writes) return lib::errors::New("broken pipe");
    return lib::http::ResponseRecorder::Write(data);
  }
  bool fail_writes = false;
  lib::Error fail_with;
};

// Captures the global logger's lines for the duration of a test.
class ServeTest : public ::testing::Test {
 protected:
  // log_ is shared with the logger, which lets a test read the lines while the logger is still
  // installed.
  void SetUp() override {
    log_ = std::make_shared<ambry::testing::LogLines>();
    logging::SetGlobalLogger(logging::NewWithOutput("test", log_));
  }
  // The logger is global, so it is replaced here to keep later tests from writing into this test's
  // capture.
  void TearDown() override { logging::SetGlobalLogger(logging::NewNoOp()); }

  std::shared_ptr<ambry::testing::LogLines> log_;
};

// Field name and place are fixed because the answers under test depend on the code and the message
// alone.
lib::Error validation(int code, std::string message) {
  return lib::Error::Make<models::ValidationFailure>(code, "name", "body", std::move(message));
}
// Members are passed on as given, including empty errors and empty lists, which the flattening
// cases rely on.
lib::Error composite(std::vector<lib::Error> members) {
  return lib::Error::Make<models::CompositeFailure>(std::move(members));
}

// "Unlisted" has no status entry and gets 500, yet keeps its own code and text. The two
// ConvertNotAuthorized rows show the predefined value becoming 404 while a look-alike stays 403.
TEST_F(ServeTest, ServeAmbryErrorsHandsOverTheSharedPayload) {
  struct Case {
    lib::Error err;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {ErrNotFound, 404, "NotFound", "not found"},
      {ErrServerUnavailable, 503, "ServerUnavailable", "server unvailable"},
      {ErrNoKeys, 500, "NoKeys", "insert/update did not return any matching row keys"},
      {New("Unlisted", "odd"), 500, "Unlisted", "odd"},
      {ConvertNotAuthorized(ErrNotAuthorized), 404, "NotFound", "not found"},
      {ConvertNotAuthorized(New("NotAuthorized", "no")), 403, "NotAuthorized", "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    DefaultResponder r;
    // Serve must return the very responder it was given, so that a handler can return the call's
    // result.
    EXPECT_EQ(&Serve(r, c.err), &r);
    EXPECT_EQ(r.Code(), c.status);
    ASSERT_NE(r.Payload(), nullptr);
    // Compares addresses: the payload is the failure's own response object, not an equal copy.
    EXPECT_EQ(r.Payload().get(), AsAmbryError(c.err)->Response().get());
    EXPECT_EQ(*r.Payload()->Code, c.code);
    EXPECT_EQ(*r.Payload()->Message, c.message);
  }
  // Coded failures are expected answers and leave no log line, even those with status 500.
  EXPECT_TRUE(log_->Lines().empty());
}

// "connection refused" must show up in the log but not in the payload, which carries the generic
// text of ErrServer.
TEST_F(ServeTest, ServeOtherFailuresAnswerServerErrorAndLogTheirText) {
  // This overload takes and returns ownership and keeps the concrete type, so Code() and Payload()
  // can be called without a cast.
  auto r = Serve(std::make_unique<DefaultResponder>(), lib::errors::New("connection refused"));
  EXPECT_EQ(r->Code(), 500);
  EXPECT_EQ(*r->Payload()->Code, "ServerError");
  EXPECT_EQ(*r->Payload()->Message, "internal server error");
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"ERROR\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"message\":\"500 error not handled as ambryError\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"error\":\"connection refused\""), std::string::npos);
}

// Covers the three outcomes of WriteResponse: status with body, status alone, and a throw. The
// line feed after the JSON comes from JSONProducer.
TEST_F(ServeTest, DefaultResponderWritesStatusThenPayload) {
  DefaultResponder r;
  Serve(r, ErrKeyConflict);
  RecordingWriter w;
  r.WriteResponse(w, JSONProducer());
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "{\"code\":\"KeyConflict\",\"message\":\"key already exists\"}\n");

  // No payload was set, so writing stops after the status and the body stays empty.
  DefaultResponder empty(404);
  RecordingWriter w2;
  empty.WriteResponse(w2, JSONProducer());
  EXPECT_EQ(w2.status(), 404);
  EXPECT_EQ(w2.body(), "");

  RecordingWriter broken;
  broken.fail_writes = true;
  // The same responder can be written again because WriteResponse does not change it. "broken
  // pipe" is a plain error and not the closed-client one, so it counts as a producer fault.
  EXPECT_THROW(r.WriteResponse(broken, JSONProducer()), ProducerFailure);
}

// A kind that ServeError has no branch for. The angle brackets in its text make it easy to see
// that the log keeps them as they are.
class TypeOfItsOwn : public lib::errors::Failure {
 public:
  std::string Message() const override { return "strange <thing>"; }
};

TEST_F(ServeTest, ServeErrorByKindOfFailure) {
  struct Case {
    const char* name;
    lib::Error err;
    int status;
    std::string body;
    std::string allow;  // expected "Allow" header, empty for none
    size_t log_lines;
  };
  const Case cases[] = {
      {"ambry error", ErrNoSuchCollection, 404, R"({"code":"NoSuchCollection","message":"collection not found"})", "",
       0},
      {"method not allowed",
       lib::Error::Make<MethodNotAllowedFailure>(std::vector<std::string>{"GET", "PUT"}, "method POST is not allowed"),
       405, R"({"code":"MethodNotAllowed","message":"method POST is not allowed"})", "GET,PUT", 0},
      {"parse failure", lib::Error::Make<ParseFailure>("body", "body", "unexpected end of JSON input"), 400,
       R"({"code":"InvalidJSON","message":"unexpected end of JSON input"})", "", 0},
      {"not acceptable", validation(406, "unsupported media type requested"), 406,
       R"({"code":"NotAcceptable","message":"unsupported media type requested"})", "", 0},
      {"unsupported media type", validation(415, "bad content type"), 415,
       R"({"code":"UnsupportedMediaType","message":"bad content type"})", "", 0},
      {"too long", validation(603, "name in path should be at most 5 chars long"), 400,
       R"({"code":"InvalidName","message":"name in path should be at most 5 chars long"})", "", 0},
      {"too short", validation(604, "short"), 400, R"({"code":"InvalidName","message":"short"})", "", 0},
      {"too many items", validation(611, "many"), 400, R"({"code":"BeyondAPILimits","message":"many"})", "", 0},
      {"required", validation(602, "name in body is required"), 422,
       R"({"code":"UnprocessableEntity","message":"name in body is required"})", "", 0},
      {"too few items", validation(612, "few"), 422, R"({"code":"UnprocessableEntity","message":"few"})", "", 0},
      {"nested composite answers its first failure",
       composite({lib::Error(), composite({}), composite({validation(604, "first"), validation(602, "second")}),
                  validation(611, "third")}),
       400, R"({"code":"InvalidName","message":"first"})", "", 0},
      {"no route", lib::Error::Make<APIFailure>(404, "path /x was not found"), 404,
       R"({"code":"NotFound","message":"path /x was not found"})", "", 0},
      {"other coded failure", lib::Error::Make<APIFailure>(401, "unauthenticated"), 500,
       R"({"code":"ServerError","message":"unauthenticated"})", "", 0},
      {"unknown kind", lib::Error::Make<TypeOfItsOwn>(), 500,
       R"({"code":"ServerError","message":"internal server error"})", "", 1},
      {"escaping", New("InvalidQuery", "a<b && c>d"), 400,
       R"({"code":"InvalidQuery","message":"a\u003cb \u0026\u0026 c\u003ed"})", "", 0},
      {"empty composite", composite({composite({})}), 500,
       R"({"code":"ServerError","message":"validation failure list"})", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // log_lines counts one row's lines, so those of the row before must go.
    log_->Clear();
    RecordingWriter w;
    // An earlier content type must be replaced, not joined by a second one; the check on Values
    // below would show both.
    w.Header().Set("Content-Type", "text/plain");
    ServeError(w, lib::http::Request{}, c.err);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().Values("Content-Type"), std::vector<std::string_view>{"application/json"});
    if (c.allow.empty()) {
      EXPECT_FALSE(w.headers().Has("Allow"));
    } else {
      EXPECT_EQ(w.headers().Get("Allow"), c.allow);
    }
    EXPECT_EQ(log_->Lines().size(), c.log_lines);
  }
}

// The client gets the generic text, so the type name and original message in this line are what is
// left for finding the cause.
TEST_F(ServeTest, ServeErrorLogsTheUnknownKind) {
  RecordingWriter w;
  ServeError(w, lib::Error::Make<TypeOfItsOwn>());
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("\"message\":\"500 error type not handled\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"error type\":\"ambry::errors::(anonymous namespace)::TypeOfItsOwn\""), std::string::npos)
      << line;
  EXPECT_NE(line.find("\"error\":\"strange <thing>\""), std::string::npos) << line;
}

// A client that went away while the answer was written is logged at debug
// level as such; only other write failures are producer faults (panics).
TEST_F(ServeTest, DefaultResponderTellsClosedClientFromProducerFault) {
  struct Case {
    const char* name;
    lib::Error write_error;
    bool panic;
  };
  // The second row wraps the closed-client error; it must be recognised through the wrapper, since
  // WriteResponse tests with Is.
  const Case cases[] = {
      {"client closed", lib::http::ErrClientClosed(), false},
      {"closed at the write deadline", lib::errors::Wrap(lib::http::ErrClientClosed(), "http: write deadline exceeded"),
       false},
      {"other write failure", lib::errors::New("disk on fire"), true},
  };
  // The closed-client line is written at debug level and must not be filtered out before it
  // reaches the capture.
  logging::globalLogger().SetLevel(logging::DebugLevel);
  for (const Case& c : cases) {
    log_->Clear();
    DefaultResponder r;
    Serve(r, ErrKeyConflict);
    RecordingWriter w;
    w.fail_with = c.write_error;
    // The guard catches the ProducerFailure and logs it as "Handled panic"; without it the
    // exception would leave the loop and fail the test. In the closed-client rows nothing is
    // thrown, so the one line comes from WriteResponse.
    const lib::http::HandlerFunc guarded =
        logging::NewPanicHandler([&](lib::http::ResponseWriter& rw, lib::http::Request&) {
          r.WriteResponse(rw, JSONProducer());
        });
    lib::http::Request req = lib::http::MakeRequest("GET", "/");
    guarded(w, req);
    const std::vector<std::string> lines = log_->Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string& line = lines[0];
    if (c.panic) {
      EXPECT_NE(line.find("\"message\":\"Handled panic\""), std::string::npos) << c.name << ": " << line;
    } else {
      EXPECT_NE(line.find("\"level\":\"DEBUG\""), std::string::npos) << c.name << ": " << line;
      EXPECT_NE(line.find("\"message\":\"Client closed the connection before the answer was written\""),
                std::string::npos)
          << c.name << ": " << line;
      // The logged text is that of the whole error, so the wrapped row also shows its "write
      // deadline exceeded" prefix.
      EXPECT_NE(line.find("\"error\":\"" + c.write_error.Message() + "\""), std::string::npos) << c.name;
      // A client that went away is routine, so its line must not carry a call stack.
      EXPECT_EQ(line.find("callstack"), std::string::npos) << c.name;
    }
  }
}

TEST_F(ServeTest, ServeErrorLogsAFailedBodyWrite) {
  RecordingWriter w;
  w.fail_writes = true;
  ServeError(w, ErrNotFound);
  // The status was recorded before the body write failed, so it stays 404.
  EXPECT_EQ(w.status(), 404);
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"message\":\"Failed to write error body response\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"error\":\"broken pipe\""), std::string::npos);
}

// The input is a, [b, [], empty], c. The inner list is opened in place, its empty list and empty
// error vanish, and a, b, c remain.
TEST(FlattenCompositeTest, SplicesNestedListsInOrder) {
  const lib::Error a = validation(602, "a"), b = validation(602, "b"), c = validation(602, "c");
  const lib::Error flat = flattenComposite(composite({a, composite({b, composite({}), lib::Error()}), c}));
  const auto* list = flat.As<models::CompositeFailure>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Code(), 422);
  EXPECT_EQ(list->ListMessage(), "validation failure list");
  // ASSERT, because the indexing below needs three members.
  ASSERT_EQ(list->Members().size(), 3u);
  // Is compares identity, so the members must be the original failures in their original order.
  EXPECT_TRUE(list->Members()[0].Is(a));
  EXPECT_TRUE(list->Members()[1].Is(b));
  EXPECT_TRUE(list->Members()[2].Is(c));
}

}  // namespace
}  // namespace ambry::errors
