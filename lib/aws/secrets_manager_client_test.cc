/*
 * Tests the Secrets Manager client over HTTP against an in-memory fake of the service, partly
 * through the store in lib/sql and partly directly. The fixture routes requests to sm_, which
 * keeps the secrets, while fake_ records what was sent. FailFirst puts a number of failures in
 * front of the same handler to provoke retries. Between them the tests cover rotation, error
 * mapping, request tokens and what debug logging reveals.
 */
#include "lib/aws/secrets_manager_client.h"

#include <gtest/gtest.h>

#include "lib/aws/client_factories.h"
#include "lib/aws/cloud_support_test.h"
#include "lib/aws/protocols.h"
#include "lib/aws/service_error.h"
#include "lib/sql/secrets/aws_secrets_manager.h"
#include "testing/fake_secrets_manager.h"
#include "testing/log_capture.h"

namespace lib::aws {
namespace {

namespace secrets = lib::sql::secrets;
using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;
using ambry::testing::FakeSecretsManager;

// Joins the recording front to the fake service; secrets stored in sm_ last for one test.
class SecretsManagerClientTest : public ::testing::Test, public testsupport::CloudTest {
 protected:
  SecretsManagerClientTest() { fake_.SetHandler(sm_.Handler()); }
  // Removes the factory that store() installs, so that it does not carry over into the next test.
  void TearDown() override { secrets::SetSecretsManagerClientFactory(nullptr); }

  std::shared_ptr<secrets::Store> store() {
    // The factories must be in place first: NewAWSSecretsManager is given only a region, so its
    // client has to come from them.
    InstallClientFactories(Options());
    auto s = secrets::NewAWSSecretsManager("us-west-2");
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return *s;
  }

  FakeSecretsManager sm_;
  Context ctx_;
};

// The store's whole life on the service's wire form: create, read, rotate,
// delete and restore.
TEST_F(SecretsManagerClientTest, StoreRoundTrip) {
  auto s = store();
  auto missing = s->GetSecret(ctx_, "app/creds");
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  // A secret that does not exist is a successful read with an empty optional, not an error.
  EXPECT_FALSE(missing->has_value());

  secrets::Secret first;
  first.Username = "alice";
  // The characters <, & and > show that the password survives JSON encoding unchanged in both
  // directions.
  first.Password = "p1 <&>";
  ASSERT_FALSE(s->CreateSecret(ctx_, "app/creds", first));
  auto current = s->GetSecret(ctx_, "app/creds");
  ASSERT_TRUE(current.ok() && current->has_value()) << current.error().Message();
  EXPECT_EQ((*current)->Username, "alice");
  EXPECT_EQ((*current)->Password, "p1 <&>");
  // "1.523477146713E+09" on the wire, kept to the millisecond.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>((*current)->CreationTime.time_since_epoch()).count() %
                1000,
            713);

  secrets::Secret next;
  next.Username = "alice";
  next.Password = "p2";
  // Beginning a rotation stores the new password as pending. FinishRotation then takes the new and
  // the old secret and moves the stages, after which p2 is current, p1 is previous and nothing is
  // pending.
  ASSERT_FALSE(s->BeginRotation(ctx_, "app/creds", next));
  auto pending = s->GetPendingSecret(ctx_, "app/creds");
  ASSERT_TRUE(pending.ok() && pending->has_value());
  EXPECT_EQ((*pending)->Password, "p2");
  ASSERT_FALSE(s->FinishRotation(ctx_, "app/creds", next, **current));
  auto now = s->GetSecret(ctx_, "app/creds");
  auto previous = s->GetPreviousSecret(ctx_, "app/creds");
  ASSERT_TRUE(now.ok() && now->has_value() && previous.ok() && previous->has_value());
  EXPECT_EQ((*now)->Password, "p2");
  EXPECT_EQ((*previous)->Password, "p1 <&>");
  auto gone = s->GetPendingSecret(ctx_, "app/creds");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());

  auto password = s->GenerateSecret(ctx_, "app/creds");
  ASSERT_TRUE(password.ok());
  EXPECT_EQ(*password, "Abcdefgh12345678");  // punctuation excluded

  ASSERT_FALSE(s->DeleteSecret(ctx_, "app/creds"));
  EXPECT_TRUE(sm_.Deleted("app/creds"));
  ASSERT_FALSE(s->RestoreSecret(ctx_, "app/creds"));
  EXPECT_FALSE(sm_.Deleted("app/creds"));
  // Deleting what does not exist succeeds in the store.
  EXPECT_FALSE(s->DeleteSecret(ctx_, "no/such"));

  // Looks at every request of the whole round trip, so each operation used above is covered.
  for (const auto& r : fake_.Requests()) EXPECT_EQ(r.Header("Content-Type"), "application/x-amz-json-1.1");
}

TEST_F(SecretsManagerClientTest, ServiceErrorsKeepCodeAndDetail) {
  auto client = NewSecretsManagerClient(NewSession());
  // The first call has to succeed for the second, with the same name, to be refused.
  ASSERT_FALSE(client->CreateSecret(ctx_, {"dup", "{}"}));
  Error err = client->CreateSecret(ctx_, {"dup", "{}"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(secrets::HasServiceCode(err, "ResourceExistsException")) << err.Message();
  // The mapped message is only code and text. The form with status and request id belongs to the
  // wrapped lib::aws error, looked up next.
  EXPECT_EQ(err.Message(), "ResourceExistsException: The secret dup already exists.");
  const ServiceError* detail = err.As<ServiceError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Status(), 400);
  EXPECT_EQ(detail->RequestID(), "fake-request-id");
}

// A retried write carries the same request token, so the service applies it
// once; the next call gets a new one.
TEST_F(SecretsManagerClientTest, RequestTokenKeptAcrossRetries) {
  auto client = NewSecretsManagerClient(NewSession());
  // The order matters: CreateSecret makes "tok", and PutSecretValue then adds a version to it.
  for (const char* op : {"CreateSecret", "PutSecretValue"}) {
    // Two failures and one success give three recorded requests for each operation.
    FailFirst(op, 2, FakeResponse::JSONError(500, "InternalServiceError", "try again"), sm_.Handler());
    fake_.ClearRequests();
    if (std::string_view(op) == "CreateSecret") {
      ASSERT_FALSE(client->CreateSecret(ctx_, {"tok", "v1"}));
    } else {
      auto put = client->PutSecretValue(ctx_, {"tok", "v2", {"AWSPENDING"}});
      ASSERT_TRUE(put.ok()) << put.error().Message();
    }
    auto seen = fake_.Requests();
    ASSERT_EQ(seen.size(), 3u) << op;
    std::vector<std::string> tokens;
    // Reads the token from each recorded body, since what counts is what the service received and
    // not what the client meant to send.
    for (const auto& r : seen) tokens.push_back(*StringMember(*lib::json::Parse(r.body), "ClientRequestToken"));
    EXPECT_EQ(tokens[0].size(), 36u);
    EXPECT_EQ(tokens[0], tokens[1]) << op;
    EXPECT_EQ(tokens[0], tokens[2]) << op;
  }
  // The scripted failures are used up by now, so this write goes through at once and adds the
  // third version.
  auto again = client->PutSecretValue(ctx_, {"tok", "v3", {"AWSPENDING"}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(sm_.Stages("tok").size(), 3u);  // v1, v2, v3: each write applied once
}

TEST_F(SecretsManagerClientTest, DebugLinesOfAReadHoldNoSecret) {
  auto client = NewSecretsManagerClient(NewSession());
  // Stored through a client without debug and before the capture starts, so the captured lines
  // come from the read alone.
  ASSERT_FALSE(client->CreateSecret(ctx_, {"db/root", R"({"username":"root","password":"hunter2"})"}));
  // One failure forces a retry, so the log must hold two request lines and both attempts are
  // searched.
  FailFirst("GetSecretValue", 1, FakeResponse::JSONError(503, "ServiceUnavailable", "busy"), sm_.Handler());
  ambry::testing::LogCapture logs;
  SessionOptions o = Options({{"AWS_SESSION_TOKEN", "session-token-value"}});
  o.debug = true;
  auto debug_client = NewSecretsManagerClient(NewSession(o));
  auto got = debug_client->GetSecretValue(logs.context(), {"db/root", std::nullopt});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // This count also guards the loop below, which would pass without checking anything if no lines
  // had been captured.
  EXPECT_EQ(logs.count("cloud request"), 2u);
  for (const auto& e : logs.entries()) {
    // Searching the serialized entry covers all its fields, not just the message. The secret's id
    // must stay out as well as its value, the session token and the parts of the signature.
    const std::string line = lib::json::Serialize(e);
    for (const char* secret : {"hunter2", "session-token-value", "Signature", "Credential=", "S3RVER", "db/root"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
  }
}

}  // namespace
}  // namespace lib::aws
