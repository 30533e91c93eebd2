/*
 * Runs real sessions against an HTTPS fake that checks signatures and records requests, while a
 * fake clock supplies signing times and back-off sleeps. SessionTest wires the two together; a
 * test scripts the fake's answers, sends a request and then compares the recorded requests, sleeps
 * or log lines. Jitter is fixed, so expected pauses are exact. BackoffDelay and the check for a
 * missing region are tested without the fixture.
 */
#include "lib/aws/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "lib/aws/service_error.h"
#include "lib/runtime/fake_clock.h"
#include "testing/cloud_fake.h"
#include "testing/log_capture.h"

namespace lib::aws {
namespace {

using ambry::testing::CloudFake;
using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;
using ambry::testing::Signature;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace secrets = lib::sql::secrets;

// The map moves into the closure, so the lookup outlives the call. A name not in the map reads as
// unset, and the process environment is not consulted.
secrets::Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Counts Retrieve calls: every attempt is signed anew.
class CountingProvider : public secrets::CredentialsProvider {
 public:
  explicit CountingProvider(secrets::Credentials c) : creds_(std::move(c)) {}
  Result<secrets::Credentials> Retrieve(const Context&) override {
    ++calls;
    return creds_;
  }
  std::atomic<int> calls{0};

 private:
  secrets::Credentials creds_;
};

// Members are built in order of declaration: rt_ takes clock_, so clock_ must come first. Sessions
// keep a plain pointer to rt_ and must not outlive the fixture.
class SessionTest : public ::testing::Test {
 protected:
  // Fills in what tests share. Region, environment, clock, jitter and base delays overwrite the
  // caller's values; credentials given by the caller are kept, and max_retries and debug pass
  // through.
  std::shared_ptr<Session> session(SessionOptions o = {}) {
    o.region = "us-west-2";
    if (!o.credentials) o.credentials = creds_;
    o.getenv = envOf({{"AWS_ENDPOINT_URL", fake_.URL()}});
    o.curl_options.ca_file = fake_.CA().ca_file();
    // Measured in real time by the transport, not on the fake clock: a stalled answer is given up
    // after 300 ms although the fake would hold it for 30 s.
    o.curl_options.stall_timeout = milliseconds(300);
    o.runtime = &rt_;
    // A draw of 1 makes each pause equal its ceiling. The bases of 1 s and 5 s then show in the
    // recorded sleeps which kind of back-off was chosen.
    o.random = [] { return 1.0; };
    o.base_delay = seconds(1);
    o.throttle_base_delay = seconds(5);
    auto s = Session::New(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return *s;
  }

  lib::http::ClientRequest post(const Context& ctx = Context()) {
    lib::http::ClientRequest r;
    r.method = "POST";
    r.url = fake_.URL("/");
    r.body = "{\"SecretId\":\"s\"}";
    r.headers.Set("Content-Type", "application/x-amz-json-1.1");
    r.headers.Set("X-Amz-Target", "secretsmanager.GetSecretValue");
    r.context = ctx;
    return r;
  }

  // Answers in turn; the last one from then on.
  void script(std::vector<FakeResponse> answers) {
    // The counter sits behind a shared_ptr because an atomic cannot be copied, and holding it
    // directly would make the closure uncopyable.
    auto next = std::make_shared<std::atomic<size_t>>(0);
    fake_.SetHandler([answers = std::move(answers), next](const FakeRequest&) {
      size_t i = (*next)++;
      // With two answers, requests 0, 1 and 2 get answers 0, 1 and 1. The list must not be empty,
      // or size() - 1 would wrap around.
      return answers[std::min(i, answers.size() - 1)];
    });
  }

  std::shared_ptr<runtime::FakeClock> clock_ = [] {
    auto c = std::make_shared<runtime::FakeClock>();
    // A sleep then moves the clock forward by itself instead of waiting for the test to do so.
    c->SetAutoAdvance(true);
    return c;
  }();
  runtime::Runtime rt_{clock_};
  CloudFake fake_{[](const FakeRequest&) { return FakeResponse::JSON("{}"); }};
  std::shared_ptr<CountingProvider> creds_ =
      std::make_shared<CountingProvider>(secrets::Credentials{"S3RVER", "S3RVER", ""});
  const Operation op_{&kSecretsManager, "GetSecretValue"};
};

TEST_F(SessionTest, SignsWhatItSends) {
  auto temporary = std::make_shared<CountingProvider>(secrets::Credentials{"S3RVER", "S3RVER", "the-token"});
  auto got = session({.credentials = temporary})->Send(op_, post());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].signature, Signature::kValid);
  EXPECT_EQ(seen[0].signing_service, "secretsmanager");
  EXPECT_EQ(seen[0].Header("X-Amz-Security-Token"), "the-token");
  // Authorization lists the names of the signed headers, so finding the token and target there
  // shows that both are covered by the signature.
  EXPECT_NE(seen[0].Header("Authorization").find("x-amz-security-token"), std::string::npos);
  EXPECT_NE(seen[0].Header("Authorization").find("x-amz-target"), std::string::npos);
  // This is the fake clock's starting time, so the stamp comes from the session's runtime and not
  // from the system clock.
  EXPECT_EQ(seen[0].Header("X-Amz-Date"), "20240101T000000Z");
  // Only the object store gets the payload hash header.
  EXPECT_FALSE(seen[0].HasHeader("x-amz-content-sha256"));

  lib::http::ClientRequest get;
  get.method = "GET";
  // The dot segments must reach the server untouched and be signed as written: object keys may
  // contain them, and a path shortened on either side would break the signature or name another
  // object.
  get.url = fake_.URL("/bucket/a/../b?list-type=2");
  ASSERT_TRUE(session()->Send({&kS3, "GetObject"}, get).ok());
  seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].signature, Signature::kValid);
  EXPECT_EQ(seen[1].target, "/bucket/a/../b?list-type=2");
  EXPECT_EQ(seen[1].Header("x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(SessionTest, WrongKeyIsTheServicesAnswer) {
  // The key id is the one the fake accepts and only the secret differs, so the failure lies in the
  // signature and not in an unknown key.
  auto wrong = std::make_shared<CountingProvider>(secrets::Credentials{"S3RVER", "not-the-secret", ""});
  auto got = session({.credentials = wrong})->Send(op_, post());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ErrorCode(got.error()), "SignatureDoesNotMatch");
  EXPECT_EQ(fake_.Requests().size(), 1u);  // 403 is not retried
}

TEST_F(SessionTest, Retries) {
  // Status 400 alone is not retried, so the rows using this answer prove that the code decides.
  auto throttling = FakeResponse::JSONError(400, "ThrottlingException", "Rate exceeded");
  auto busy = FakeResponse::JSONError(503, "ServiceUnavailable", "busy");
  FakeResponse stalled;
  stalled.stall = seconds(30);
  struct Case {
    const char* name;
    std::vector<FakeResponse> answers;
    size_t attempts;
    std::string code;  // empty: success
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  // Plain failures pause 1, 2 and 4 s, throttled ones 5 and 10 s, each doubling with the attempt
  // and below the default cap of 20 s. In the row that fails every time, the default of 3 retries
  // gives 4 requests but 3 sleeps, as none follows the last failure.
  const Case cases[] = {
      {"5xx twice", {busy, busy, FakeResponse::JSON("{}")}, 3, "", {seconds(1), seconds(2)}},
      {"5xx every time", {busy}, 4, "ServiceUnavailable", {seconds(1), seconds(2), seconds(4)}},
      {"429", {FakeResponse::JSONError(429, "TooManyRequestsException", "slow"), FakeResponse::JSON("{}")}, 2, "",
       {seconds(5)}},
      {"throttling code", {throttling, throttling, FakeResponse::JSON("{}")}, 3, "", {seconds(5), seconds(10)}},
      {"client error", {FakeResponse::JSONError(400, "ValidationException", "bad")}, 1, "ValidationException", {}},
      {"not found", {FakeResponse::JSONError(400, "ResourceNotFoundException", "no")}, 1,
       "ResourceNotFoundException", {}},
      {"stalled answer", {stalled, FakeResponse::JSON("{}")}, 2, "", {seconds(1)}},
  };
  for (const Case& c : cases) {
    fake_.ClearRequests();
    script(c.answers);
    // Provider and clock live through all rows and keep adding up, so each row compares only what
    // was added since this point.
    const int before_calls = creds_->calls;
    const size_t before_sleeps = clock_->Sleeps().size();
    auto got = session()->Send(op_, post());
    EXPECT_EQ(got.ok(), c.code.empty()) << c.name << ": " << (got.ok() ? "" : got.error().Message());
    if (!got.ok()) {
      EXPECT_EQ(ErrorCode(got.error()), c.code) << c.name;
    }
    auto seen = fake_.Requests();
    EXPECT_EQ(seen.size(), c.attempts) << c.name;
    // One Retrieve per request shows that no attempt reuses an earlier signature.
    EXPECT_EQ(creds_->calls - before_calls, static_cast<int>(c.attempts)) << c.name;
    for (const auto& r : seen) EXPECT_EQ(r.signature, Signature::kValid) << c.name;
    auto sleeps = clock_->Sleeps();
    EXPECT_EQ(std::vector(sleeps.begin() + static_cast<long>(before_sleeps), sleeps.end()), c.sleeps) << c.name;
  }
}

// The first pause is 1 s and moves the fake clock, so the second request is stamped one second
// later and its signature differs.
TEST_F(SessionTest, EachAttemptCarriesItsOwnDate) {
  script({FakeResponse::JSONError(500, "InternalFailure", "x"), FakeResponse::JSON("{}")});
  ASSERT_TRUE(session()->Send(op_, post()).ok());
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("X-Amz-Date"), "20240101T000000Z");
  EXPECT_EQ(seen[1].Header("X-Amz-Date"), "20240101T000001Z");
  EXPECT_NE(seen[0].Header("Authorization"), seen[1].Header("Authorization"));
}

// Attempt 0 already meets the limit, so the 500 is returned after one request and without a sleep.
TEST_F(SessionTest, ZeroRetries) {
  script({FakeResponse::JSONError(500, "InternalFailure", "x")});
  EXPECT_FALSE(session({.max_retries = 0})->Send(op_, post()).ok());
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST(BackoffDelay, JitterWithinTheCappedCeiling) {
  struct Case {
    int attempt;
    double draw;
    std::chrono::nanoseconds want;
  };
  // At attempt 2 the doubled base of 400 ms is capped at 250 ms, and half of that is 125 ms.
  // Attempt 40 tests the guard on the shift, and the draw of 7.0 is clamped to 1.
  const Case cases[] = {
      {0, 0.5, milliseconds(50)},  {1, 0.5, milliseconds(100)}, {2, 0.5, milliseconds(125)},
      {40, 1.0, milliseconds(250)}, {0, 0.0, milliseconds(0)},   {3, 7.0, milliseconds(250)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackoffDelay(c.attempt, milliseconds(100), milliseconds(250), c.draw), c.want)
        << c.attempt << " " << c.draw;
  }
}

TEST_F(SessionTest, ContextEndsTheBackoff) {
  script({FakeResponse::JSONError(503, "ServiceUnavailable", "busy")});
  // The sleep must block here, or the retries would run through before the cancel.
  clock_->SetAutoAdvance(false);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    // Waits until the session is inside its back-off, so the cancel strikes the pause and not the
    // request.
    clock_->WaitForSleepers(1);
    cancel();
  });
  auto got = session()->Send(op_, post(ctx));
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a joinable
  // thread ends the process.
  canceller.join();
  ASSERT_FALSE(got.ok());
  // The caller sees the cancellation and not the 503 that caused the pause.
  EXPECT_TRUE(got.error().Is(Canceled())) << got.error().Message();
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(SessionTest, DebugLinesNameEachAttemptAndNoSecret) {
  ambry::testing::LogCapture logs;
  script({FakeResponse::JSONError(500, "InternalFailure", "x"), FakeResponse::JSON("{\"SecretString\":\"hunter2\"}")});
  auto temporary = std::make_shared<CountingProvider>(secrets::Credentials{"S3RVER", "S3RVER", "the-token"});
  ASSERT_TRUE(session({.credentials = temporary, .debug = true})->Send(op_, post(logs.context())).ok());
  auto lines = logs.withMessage("cloud request");
  ASSERT_EQ(lines.size(), 2u);
  struct Want {
    int attempt, status;
    const char* code;
  };
  // The logged attempt counts from 1, unlike the loop counter in send.
  const Want want[] = {{1, 500, "InternalFailure"}, {2, 200, ""}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& e = lines[i];
    EXPECT_EQ(e.Find("operation")->as_string(), "GetSecretValue");
    EXPECT_EQ(e.Find("host")->as_string(), "127.0.0.1:" + std::to_string(fake_.Port()));
    EXPECT_EQ(e.Find("attempt")->AsInt64(), want[i].attempt);
    EXPECT_EQ(e.Find("status")->AsInt64(), want[i].status);
    EXPECT_EQ(e.Find("code")->as_string(), want[i].code);
  }
  // Searches each captured entry, not only the request lines. The strings come from the signature
  // header, the session token, both bodies and the credentials.
  for (const auto& e : logs.entries()) {
    const std::string text = lib::json::Serialize(e);
    for (const char* secret : {"Signature=", "the-token", "hunter2", "SecretId", "Authorization", "S3RVER"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  // Off by default.
  ambry::testing::LogCapture quiet;
  ASSERT_TRUE(session()->Send(op_, post(quiet.context())).ok());
  EXPECT_EQ(quiet.count("cloud request"), 0u);
}

// The region is checked before the core is made, so default options suffice and no transport is
// created.
TEST(SessionNew, NeedsARegion) {
  auto s = Session::New({});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "cloud session: no region");
}

}  // namespace
}  // namespace lib::aws
