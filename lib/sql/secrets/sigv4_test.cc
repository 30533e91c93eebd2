#include "lib/sql/secrets/sigv4.h"

#include <gtest/gtest.h>

namespace lib::sql::secrets::sigv4 {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

const Credentials kExampleKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

HeaderSignRequest vanilla() {
  HeaderSignRequest req;
  req.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  req.region = "us-east-1";
  req.service = "service";
  req.payload_hash = HexSha256("");
  return req;
}

// The "get-vanilla" case of the published signing test suite.
TEST(SigV4HeaderTest, GetVanilla) {
  Result<HeaderSignature> s = SignHeaders(vanilla(), kExampleKeys);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(s->signed_headers, "host;x-amz-date");
  EXPECT_EQ(s->authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// The ranged GET example of the object store's header-signing documentation.
TEST(SigV4HeaderTest, ObjectStoreRangedGet) {
  HeaderSignRequest req;
  req.path = "/test.txt";
  req.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"Range", "bytes=0-9"},
                 {"x-amz-content-sha256", HexSha256("")},
                 {"x-amz-date", "20130524T000000Z"}};
  req.region = "us-east-1";
  req.service = "s3";
  req.payload_hash = HexSha256("");
  Result<HeaderSignature> s =
      SignHeaders(req, Credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->signed_headers, "host;range;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(s->signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// What the canonical form folds away gives the same signature; what it keeps
// (the path as sent, values, the payload) changes it.
TEST(SigV4HeaderTest, CanonicalForm) {
  auto signature = [](const HeaderSignRequest& req) {
    Result<HeaderSignature> s = SignHeaders(req, kExampleKeys);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? s->signature : std::string();
  };
  HeaderSignRequest base = vanilla();
  base.path = "/a/b";
  base.query = "b=2&a=1&c=x%2Fy";
  const std::string want = signature(base);

  struct Case {
    const char* name;
    void (*change)(HeaderSignRequest&);
    bool same;
  };
  const Case cases[] = {
      {"query order", [](HeaderSignRequest& r) { r.query = "c=x%2Fy&a=1&b=2"; }, true},
      {"lower-case escape", [](HeaderSignRequest& r) { r.query = "b=2&a=1&c=x%2fy"; }, true},
      {"header name case and order",
       [](HeaderSignRequest& r) { r.headers = {{"x-amz-date", "20150830T123600Z"}, {"HOST", "example.amazonaws.com"}}; },
       true},
      {"value spaces folded",
       [](HeaderSignRequest& r) { r.headers[0].second = "  example.amazonaws.com "; }, true},
      {"repeated slash kept", [](HeaderSignRequest& r) { r.path = "/a//b"; }, false},
      {"dot segment kept", [](HeaderSignRequest& r) { r.path = "/a/./b"; }, false},
      {"query value", [](HeaderSignRequest& r) { r.query = "b=2&a=1&c=x"; }, false},
      {"payload", [](HeaderSignRequest& r) { r.payload_hash = HexSha256("x"); }, false},
      {"method", [](HeaderSignRequest& r) { r.method = "POST"; }, false},
      {"extra signed header", [](HeaderSignRequest& r) { r.headers.emplace_back("x-amz-target", "a.B"); }, false},
  };
  for (const Case& c : cases) {
    HeaderSignRequest req = base;
    c.change(req);
    EXPECT_EQ(signature(req) == want, c.same) << c.name;
  }
}

// The canonical query reads each escape back and a "+" as itself (as the
// service does), never as a blank.
TEST(SigV4HeaderTest, QueryEscapesReadBack) {
  auto signature = [](std::string query) {
    HeaderSignRequest req = vanilla();
    req.query = std::move(query);
    Result<HeaderSignature> s = SignHeaders(req, kExampleKeys);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? s->signature : std::string();
  };
  EXPECT_EQ(signature("k=a+b"), signature("k=a%2Bb"));
  EXPECT_NE(signature("k=a+b"), signature("k=a%20b"));
  EXPECT_EQ(signature("%6B=a%7Eb"), signature("k=a~b"));
}

TEST(SigV4HeaderTest, Refusals) {
  struct Case {
    const char* name;
    void (*change)(HeaderSignRequest&);
    const char* message;
  };
  const Case cases[] = {
      {"no host", [](HeaderSignRequest& r) { r.headers.erase(r.headers.begin()); }, "no host header"},
      {"no date", [](HeaderSignRequest& r) { r.headers.pop_back(); }, "no x-amz-date header"},
      {"bad date", [](HeaderSignRequest& r) { r.headers.back().second = "2015-08-30"; }, "no x-amz-date header"},
      {"no region", [](HeaderSignRequest& r) { r.region.clear(); }, "region and service"},
  };
  for (const Case& c : cases) {
    HeaderSignRequest req = vanilla();
    c.change(req);
    Result<HeaderSignature> s = SignHeaders(req, kExampleKeys);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().Message().find(c.message), std::string::npos) << c.name << ": " << s.error().Message();
  }
  EXPECT_FALSE(SignHeaders(vanilla(), Credentials{"AKIDEXAMPLE", "", ""}).ok());
}

TEST(SigV4HeaderTest, AmzDate) {
  EXPECT_EQ(AmzDate(system_clock::time_point(seconds(1440938160))), "20150830T123600Z");
}

}  // namespace
}  // namespace lib::sql::secrets::sigv4
