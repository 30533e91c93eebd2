/*
 * Checks how answers become errors or values, and that a Credential prints masked. The cases feed
 * hand-built responses to the parse functions, so no server is needed.
 */
#include "lib/cloudsdk/http_error.h"

#include <gtest/gtest.h>

#include "lib/cloudsdk/credential.h"

namespace lib::cloudsdk {
namespace {

http::ClientResponse Answer(int status, std::string body = {}) {
  http::ClientResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(HTTPErrorTest, StatusRanges) {
  struct Case {
    int status;
    bool fails;
  };
  // The statuses sit on both sides of each limit: 199 and 200, 399 and 400. All have empty bodies,
  // so the response is kept even when the status fails.
  for (Case c : {Case{200, false}, {204, false}, {302, false}, {399, false}, {199, true}, {400, true}}) {
    auto p = ParseHTTPStatusCodeInResponse(Answer(c.status));
    EXPECT_EQ(bool(p.error), c.fails) << c.status;
    EXPECT_TRUE(p.response.has_value()) << c.status;
    if (c.fails) {
      const HTTPError* e = p.error.As<HTTPError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->HTTPStatusCode, c.status);
    }
  }
  // An absent response is no failure here, whereas ParseResponse below refuses a null one.
  EXPECT_FALSE(ParseHTTPStatusCodeInResponse(std::nullopt).error);
}

TEST(HTTPErrorTest, BodyFillsTheRecord) {
  auto p = ParseHTTPStatusCodeInResponse(
      Answer(429, R"({"message":"too many","code":"Q1","moreInfo":"see","details":{"a":[1]}})"));
  ASSERT_TRUE(p.response.has_value());
  // The whole text is compared, which also fixes the order of the keys.
  EXPECT_EQ(p.error.Message(),
            R"({"HTTPStatusCode":429,"HTTPStatus":"429 Too Many Requests","message":"too many","code":"Q1",)"
            R"("moreInfo":"see","details":{"a":[1]}})");

  // Empty fields stay out of the text; a null body leaves the record as it is.
  auto bare = ParseHTTPStatusCodeInResponse(Answer(503, "null"));
  // A null body is valid JSON, so the response stays, unlike with the HTML page below.
  ASSERT_TRUE(bare.response.has_value());
  EXPECT_EQ(bare.error.Message(), R"({"HTTPStatusCode":503,"HTTPStatus":"503 Service Unavailable"})");

  // An HTML page: the error without the response.
  auto html = ParseHTTPStatusCodeInResponse(Answer(500, "<html><body>oops</body></html>"));
  EXPECT_FALSE(html.response.has_value());
  ASSERT_NE(html.error.As<HTTPError>(), nullptr);
  EXPECT_EQ(html.error.As<HTTPError>()->HTTPStatusCode, 500);
}

TEST(ParseResponseTest, Decodes) {
  // A preset value shows whether a 204 writes to target.
  json::Value target = "untouched";
  auto empty = Answer(204);
  EXPECT_FALSE(ParseResponse(&target, &empty));
  EXPECT_EQ(target, json::Value("untouched"));

  auto ok = Answer(200, R"({"leaseId":"l1"})");
  ASSERT_FALSE(ParseResponse(&target, &ok));
  ASSERT_TRUE(target.is_object());
  EXPECT_EQ(target.Find("leaseId")->as_string(), "l1");

  auto bad = Answer(200, "{");
  EXPECT_TRUE(ParseResponse(&target, &bad));
  EXPECT_EQ(ParseResponse(&target, nullptr).Message(), "nil response provided");
  // The target is checked first, so its message wins whatever the response holds.
  EXPECT_EQ(ParseResponse(nullptr, &ok).Message(), "model parameter to ParseResponse() must be a pointer");
}

TEST(CredentialTest, PrintsMasked) {
  // An empty secret, an ordinary one and one that begins with the mask must all print alike, so
  // the output tells neither the length nor whether a secret is set.
  for (std::string secret : {"", "s3cr3t", "XXXXX-and-more"}) {
    Credential c(secret);
    EXPECT_EQ(c.String(), "XXXXX");
    std::ostringstream os;
    os << c;
    EXPECT_EQ(os.str(), "XXXXX");
    EXPECT_EQ(c.ClearText(), secret);
  }
}

}  // namespace
}  // namespace lib::cloudsdk
