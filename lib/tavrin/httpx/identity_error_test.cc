/*
 * Pins down the JSON text of an IdentityError, the order in which a response body and its status
 * are combined, and the code each kind of failure is converted to. It also checks which bodies the
 * sanitizer hides and how Encode escapes markup. Most cases sit in tables whose rows are run by
 * one loop, so a new case needs a row and no new code.
 */
#include "lib/tavrin/httpx/identity_error.h"

#include <gtest/gtest.h>

#include "lib/context/context.h"
#include "lib/tavrin/httpx/sanitize.h"
#include "lib/tavrin/httpx/transport_failure.h"

namespace lib::tavrin::httpx {
namespace {

// Builds an answer with just a status and body, the two parts the conversion reads.
lib::http::ClientResponse answer(int status, std::string body) {
  lib::http::ClientResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(IdentityErrorTest, TextIsCompactJsonWithoutEmptyKeys) {
  Error e = NewIdentityError(422, "Unprocessable Entity", "a<b & c>d");
  EXPECT_EQ(e.Message(), R"({"status_code":422,"status":"Unprocessable Entity","message":"a\u003cb \u0026 c\u003ed"})");
  EXPECT_EQ(NewIdentityError(0, "", "").Message(), "{}");
  lib::json::Value details = lib::json::Object();
  details.Set("k", lib::json::Value(1));
  EXPECT_EQ(NewIdentityError(409, "", "", details, "see").Message(),
            R"({"status_code":409,"details":{"k":1},"moreInfo":"see"})");
}

// The second row shows a partial override: the body gives 409 and a message but no status text, so
// "400 Bad Request" remains from the response. The wrongly typed row keeps 500 and the whole body
// as its message.
TEST(IdentityErrorTest, FromResponseReadsTheBodyOverTheStatus) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    int want_code;
    const char* want_status;
    const char* want_message;
  } cases[] = {
      {"plain text body becomes the message", 502, "upstream down", 502, "502 Bad Gateway", "upstream down"},
      {"json body overrides the code", 400, R"({"status_code":409,"message":"taken"})", 409, "400 Bad Request",
       "taken"},
      {"json body of another shape is text", 404, R"(["x"])", 404, "404 Not Found", R"(["x"])"},
      {"wrongly typed member makes it text", 500, R"({"status_code":"x"})", 500, "500 Internal Server Error",
       R"({"status_code":"x"})"},
      {"empty body", 503, "", 503, "503 Service Unavailable", ""},
  };
  for (const Case& c : cases) {
    Error e = IdentityErrorFromResponse(answer(c.status, c.body));
    // The pointer refers into e, which therefore has to live until the checks are done.
    const IdentityError* ie = AsIdentityError(e);
    ASSERT_NE(ie, nullptr) << c.name;
    EXPECT_EQ(ie->StatusCode, c.want_code) << c.name;
    EXPECT_EQ(ie->Status, c.want_status) << c.name;
    EXPECT_EQ(ie->Message_, c.want_message) << c.name;
  }
}

TEST(IdentityErrorTest, FromAnyValue) {
  // The query in this URL must not appear in the converted message; the expected text ends the URL
  // at "/x".
  auto dial = Error::Make<TransportFailure>(TransportFailureKind::kDial, "GET", "https://h:1/x?q=secret",
                                            "connection refused");
  auto cert = Error::Make<TransportFailure>(TransportFailureKind::kCertificate, "GET", "https://h/x", "bad cert");
  auto timeout = Error::Make<TransportFailure>(TransportFailureKind::kTimeout, "GET", "https://h/x", "timeout");
  // With %w the dial failure becomes a cause of the new error, not the error itself, which is why
  // its row expects 500 and not 503.
  Error giving_up = errors::Errorf("GET https://h/x giving up after 5 attempt(s): %w", dial);
  // Wrapped the same way, yet expected to give 400, because cancellation is searched for through
  // the causes.
  Error canceled_giving_up = errors::Errorf("GET https://h/x giving up after 1 attempt(s): %w", Canceled());
  Error identity = NewIdentityError(401, "Unauthorized", "unauthorized");
  struct Case {
    const char* name;
    Error err;
    int code;
    std::string message;
  } cases[] = {
      {"no value", Error(), 500, "unknown error type"},
      {"an identity error is itself", identity, 401, "unauthorized"},
      {"cancelled context", Canceled(), 400, "context canceled"},
      {"giving up on a cancelled request", canceled_giving_up, 400, "context canceled"},
      {"refused dial", dial, 503, R"(GET "https://h:1/x": connection refused)"},
      {"time-out is temporary", timeout, 503, R"(GET "https://h/x": timeout)"},
      {"other transport failure", cert, 400, R"(GET "https://h/x": bad cert)"},
      {"spent retries are not a transport failure", giving_up, 500, giving_up.Message()},
      {"plain failure", errors::New("boom"), 500, "boom"},
  };
  for (const Case& c : cases) {
    Error converted = IdentityErrorFrom(c.err);
    const IdentityError* ie = AsIdentityError(converted);
    ASSERT_NE(ie, nullptr) << c.name;
    EXPECT_EQ(ie->StatusCode, c.code) << c.name;
    EXPECT_EQ(ie->Message_, c.message) << c.name;
  }
  EXPECT_EQ(AsIdentityError(IdentityErrorFrom(answer(418, "short")))->Status, "418 I'm a teapot");
  EXPECT_EQ(AsIdentityError(IdentityErrorFrom())->Status, "Internal Server Error");
}

// Matching ignores case and covers both member names and string values, also inside arrays. "tok
// en" shows that a word broken by a space does not match.
TEST(SanitizeTest, BodiesNamingSecretsAreHidden) {
  auto parse = [](const char* text) { return *lib::json::Parse(text); };
  struct Case {
    const char* body;
    bool hidden;
  } cases[] = {
      {R"({"accessToken":"x"})", true},       {R"({"name":"my PASSWORD"})", true},
      {R"(["client_assertion"])", true},       {R"({"Credentials":[]})", true},
      {R"({"s":"Secret"})", true},             {R"({"name":"alice","kind":"user"})", false},
      {R"("tok en")", false},                  {"null", false},
  };
  for (const Case& c : cases) {
    lib::json::Value got = sanitizeContent(parse(c.body));
    if (c.hidden) {
      // A hit replaces the whole body with one string; nothing of its structure is kept.
      EXPECT_EQ(got, lib::json::Value("sanitized")) << c.body;
    } else {
      EXPECT_EQ(got, parse(c.body)) << c.body;
    }
  }
  // The apostrophes stay as they are, while the angle brackets and the ampersand are escaped.
  EXPECT_EQ(Encode(parse(R"({"h":"<a href='x'>&</a>"})")), R"({"h":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})");
}

}  // namespace
}  // namespace lib::tavrin::httpx
