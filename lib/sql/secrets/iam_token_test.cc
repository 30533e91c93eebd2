#include "lib/sql/secrets/iam_token.h"

#include <gtest/gtest.h>

#include "lib/sql/secrets/sigv4.h"

namespace lib::sql::secrets {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(SigV4Test, HexSha256) {
  EXPECT_EQ(sigv4::HexSha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sigv4::HexSha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The presigned GET of the query-parameter authentication example in the
// Amazon S3 API reference (example credentials, 24 May 2013).
TEST(SigV4Test, PublishedPresignExample) {
  sigv4::PresignRequest req;
  req.host = "examplebucket.s3.amazonaws.com";
  req.path = "/test.txt";
  req.region = "us-east-1";
  req.service = "s3";
  req.expires = seconds(86400);
  req.payload_hash = std::string(sigv4::kUnsignedPayload);
  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  Result<std::string> q = sigv4::PresignQuery(req, creds, system_clock::time_point(seconds(1369353600)));
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(*q,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// Tokens worked out by hand from the signing steps (canonical request, string
// to sign, derived key) with the documentation's example credentials.
TEST(IAMTokenTest, KnownAnswers) {
  const system_clock::time_point at(seconds(1440938160));  // 2015-08-30T12:36:00Z
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  struct Case {
    const char* name;
    std::string user;
    Credentials creds;
    std::string token;
  };
  const Case cases[] = {
      {"long-term keys",
       "iam_user",
       {"AKIDEXAMPLE", secret, ""},
       "db.cluster-abc.us-west-2.rds.amazonaws.com:5432/?Action=connect&DBUser=iam_user"
       "&X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=AKIDEXAMPLE%2F20150830%2Fus-west-2%2Frds-db%2Faws4_request"
       "&X-Amz-Date=20150830T123600Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host"
       "&X-Amz-Signature=addd322c8ca6c29e1d38bbceafd7355fa2799b44953e27e6a0b9901b4dea0b68"},
      {"session token and a user needing escapes",
       "app user+1",
       {"AKIDEXAMPLE", secret, "tok/en=+"},
       "db.cluster-abc.us-west-2.rds.amazonaws.com:5432/?Action=connect&DBUser=app%20user%2B1"
       "&X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=AKIDEXAMPLE%2F20150830%2Fus-west-2%2Frds-db%2Faws4_request"
       "&X-Amz-Date=20150830T123600Z&X-Amz-Expires=900&X-Amz-Security-Token=tok%2Fen%3D%2B"
       "&X-Amz-SignedHeaders=host"
       "&X-Amz-Signature=9fbaec45f51cc7779ef201a18f4dc2feeaf9bdeb08e3ae5626334272dfa5d476"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> token =
        BuildAuthToken("db.cluster-abc.us-west-2.rds.amazonaws.com:5432", "us-west-2", c.user, c.creds, at);
    ASSERT_TRUE(token.ok()) << token.error().Message();
    EXPECT_EQ(*token, c.token);
  }
}

TEST(IAMTokenTest, RefusesBadInput) {
  const Credentials creds{"AKIDEXAMPLE", "SECRETVALUE123", ""};
  const system_clock::time_point at(seconds(1440938160));
  struct Case {
    const char* name;
    std::string endpoint, region, user;
    Credentials creds;
  };
  const Case cases[] = {
      {"empty endpoint", "", "us-west-2", "u", creds},
      {"endpoint with a path", "db:5432/x", "us-west-2", "u", creds},
      {"endpoint with a query", "db:5432?Action=x", "us-west-2", "u", creds},
      {"endpoint with white space", "db :5432", "us-west-2", "u", creds},
      {"endpoint with user info", "me@db:5432", "us-west-2", "u", creds},
      {"no region", "db:5432", "", "u", creds},
      {"no user", "db:5432", "us-west-2", "", creds},
      {"no access key", "db:5432", "us-west-2", "u", {"", "SECRETVALUE123", ""}},
      {"no secret key", "db:5432", "us-west-2", "u", {"AKIDEXAMPLE", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> token = BuildAuthToken(c.endpoint, c.region, c.user, c.creds, at);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().Message().find("SECRETVALUE123"), std::string::npos) << token.error().Message();
  }
}

}  // namespace
}  // namespace lib::sql::secrets
