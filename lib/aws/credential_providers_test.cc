/*
 * Tests the credential cache, the credentials file parser, the session-made providers and the
 * default chain. The cache tests use hand-written fetches that count their calls; the provider
 * tests send real requests to a CloudFake, whose handler passes them to a fake STS or a fake
 * metadata service. Time is mostly a fake clock that tests advance past the refresh window, so
 * expiries of hours take no real time. Environment variables come from maps, so the variables of
 * the test process do not affect the lookups.
 */
#include "lib/aws/credential_providers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/aws/cloud_support_test.h"
#include "lib/aws/protocols.h"
#include "lib/aws/secrets_manager_client.h"
#include "lib/aws/service_error.h"
#include "testing/fake_metadata.h"
#include "testing/fake_sts.h"

namespace lib::aws {
namespace {

namespace secrets = lib::sql::secrets;
using ambry::testing::CloudFake;
using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testsupport::EnvOf;

// A directory of its own for each instance, removed with its content at the end of the scope, so
// tests running at once do not share files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ambry-creds.XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer,
    // and tmpl holds the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Replaces a file of the same name, which is how a test rotates a token. Folders in name must
  // exist already, since the stream does not create them.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The key names carry the fetch count, so "AK2" shows that the second fetch answered. expires and
// fail are captured by reference: changing them between calls sets what the next fetch will
// return.
TEST(CachingProvider, KeepsUntilShortlyBeforeExpiry) {
  auto clock = std::make_shared<runtime::FakeClock>();
  runtime::Runtime rt(clock);
  int fetches = 0;
  std::optional<runtime::WallTime> expires = clock->WallNow() + hours(1);
  bool fail = false;
  auto p = NewCachingProvider(
      [&](const Context&) -> Result<ExpiringCredentials> {
        ++fetches;
        if (fail) return errors::New("fetch failed");
        return ExpiringCredentials{{"AK" + std::to_string(fetches), "s", ""}, expires};
      },
      rt);
  Context ctx;
  EXPECT_EQ(p->Retrieve(ctx)->AccessKeyID, "AK1");
  // At 54 minutes the window ends at 59, before the expiry at 60, so the cached keys serve. At
  // 55:01 it would end at 60:01, which forces a fetch.
  clock->Advance(minutes(54));
  EXPECT_EQ(p->Retrieve(ctx)->AccessKeyID, "AK1");
  clock->Advance(minutes(1) + seconds(1));  // inside the refresh window
  expires = clock->WallNow() + hours(1);
  EXPECT_EQ(p->Retrieve(ctx)->AccessKeyID, "AK2");
  EXPECT_EQ(fetches, 2);

  // A failed refresh is reported and not kept: the next call tries again.
  clock->Advance(hours(1));
  fail = true;
  EXPECT_FALSE(p->Retrieve(ctx).ok());
  fail = false;
  expires.reset();  // long-term keys: kept for good
  // AK4 and not AK3, because the failed fetch counted as the third.
  EXPECT_EQ(p->Retrieve(ctx)->AccessKeyID, "AK4");
  clock->Advance(hours(1000));
  EXPECT_EQ(p->Retrieve(ctx)->AccessKeyID, "AK4");
  EXPECT_EQ(fetches, 4);
}

// Eight threads ask while the one fetch is held back on cv; they must share its result, once for
// keys and once for an error.
TEST(CachingProvider, ConcurrentCallersShareOneRefresh) {
  runtime::Runtime rt(std::make_shared<runtime::FakeClock>());
  for (bool fails : {false, true}) {
    std::atomic<int> fetches{0};
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    auto p = NewCachingProvider(
        [&](const Context&) -> Result<ExpiringCredentials> {
          ++fetches;
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
          if (fails) return errors::New("denied");
          return ExpiringCredentials{{"AK", "s", ""}, std::nullopt};
        },
        rt);
    std::vector<std::thread> callers;
    std::atomic<int> ok{0}, failed{0};
    for (int i = 0; i < 8; ++i) {
      // The conditional picks one of the two counters, and the increment applies to that one.
      callers.emplace_back([&] { (p->Retrieve(Context()).ok() ? ok : failed)++; });
    }
    while (fetches == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the others queue up
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    for (auto& t : callers) t.join();
    // This rests on the pause above when the fetch fails: a caller arriving after the failure
    // would find nothing cached and fetch a second time. After a success a late caller is served
    // from the cache.
    EXPECT_EQ(fetches, 1) << fails;
    EXPECT_EQ(fails ? failed.load() : ok.load(), 8) << fails;
  }
}

// The text mixes forms the parser must accept: both comment signs, spaces around '=', a space and
// carriage return after a value, and a header with the "profile " prefix, which is asked for as
// plain "dev". The "half" profile exists but lacks a secret, so its error differs from that of an
// unknown profile.
TEST(SharedCredentials, Profiles) {
  const std::string file =
      "# keys\n"
      "[default]\n"
      "aws_access_key_id = AKDEFAULT\n"
      "aws_secret_access_key=sdefault \r\n"
      "\n"
      "[profile dev]\n"
      "; old-style token name\n"
      "aws_access_key_id=AKDEV\n"
      "aws_secret_access_key=sdev\n"
      "aws_security_token=tdev\n"
      "[half]\n"
      "aws_access_key_id=AKHALF\n";
  struct Case {
    const char* profile;
    secrets::Credentials want;
    const char* error;
  };
  const Case cases[] = {
      {"default", {"AKDEFAULT", "sdefault", ""}, nullptr},
      {"dev", {"AKDEV", "sdev", "tdev"}, nullptr},
      {"half", {}, "has no aws_access_key_id or aws_secret_access_key"},
      {"nope", {}, "profile \"nope\" not found"},
  };
  for (const Case& c : cases) {
    auto got = ParseSharedCredentials(file, c.profile);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.profile;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.profile << ": " << got.error().Message();
    EXPECT_EQ(got->AccessKeyID, c.want.AccessKeyID);
    EXPECT_EQ(got->SecretAccessKey, c.want.SecretAccessKey);
    EXPECT_EQ(got->SessionToken, c.want.SessionToken);
  }
}

// The default file holds two profiles, so the key that comes back tells which file and which
// profile were read. The named file must win although HOME also leads to a valid one.
TEST(SharedCredentials, WhereTheFileIs) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/home/.aws");
  dir.Write("home/.aws/credentials", "[default]\naws_access_key_id=AKHOME\naws_secret_access_key=s\n"
                                     "[ci]\naws_access_key_id=AKHOMECI\naws_secret_access_key=s\n");
  const std::string named = dir.Write("named", "[default]\naws_access_key_id=AKNAMED\naws_secret_access_key=s\n");
  runtime::Runtime rt(std::make_shared<runtime::FakeClock>());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* key;  // null: a failure
  };
  const Case cases[] = {
      {"home", {{"HOME", dir.path() + "/home"}}, "AKHOME"},
      {"profile", {{"HOME", dir.path() + "/home"}, {"AWS_PROFILE", "ci"}}, "AKHOMECI"},
      {"named file first", {{"HOME", dir.path() + "/home"}, {"AWS_SHARED_CREDENTIALS_FILE", named}}, "AKNAMED"},
      {"missing file", {{"AWS_SHARED_CREDENTIALS_FILE", dir.path() + "/none"}}, nullptr},
      {"nothing set", {}, nullptr},
  };
  for (const Case& c : cases) {
    // Each case gets a new provider, as a cached success would otherwise answer the later cases.
    auto got = NewSharedFileProvider(EnvOf(c.env), rt)->Retrieve(Context());
    if (!c.key) {
      EXPECT_FALSE(got.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->AccessKeyID, c.key) << c.name;
  }
}

// The session-made providers and the default chain, on the fake's security
// token and metadata services.
class SessionProvidersTest : public ::testing::Test {
 protected:
  // The expiries are fixed wall times, so whether keys are stale depends on how far a test has
  // moved the fake clock.
  SessionProvidersTest() {
    clock_->SetAutoAdvance(true);
    sts_.SetCredentials({"ASIAWEB", "web-secret", "web-token", "2024-01-01T01:00:00Z"});
    metadata_.SetRole("app-role", {"ASIAIMDS", "imds-secret", "imds-token", "2024-01-01T06:00:00Z"});
  }

  // emplace leaves an existing entry alone, so a test can pass its own AWS_ENDPOINT_URL. The
  // session gets a plain pointer to rt_ and must not be used after the fixture is gone.
  SessionOptions options(std::map<std::string, std::string> env) {
    env.emplace("AWS_ENDPOINT_URL", fake_.URL());
    SessionOptions o;
    o.region = "us-west-2";
    o.getenv = EnvOf(std::move(env));
    o.curl_options.ca_file = fake_.CA().ca_file();
    o.runtime = &rt_;
    o.random = [] { return 0.0; };
    return o;
  }
  std::shared_ptr<Session> session(std::map<std::string, std::string> env) {
    auto s = Session::New(options(std::move(env)));
    EXPECT_TRUE(s.ok());
    return *s;
  }

  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Runtime rt_{clock_};
  ambry::testing::FakeSts sts_;
  ambry::testing::FakeMetadata metadata_;
  // Declared after sts_ and metadata_, so it is destroyed before them; its handler uses both.
  // Metadata and STS requests are passed on before the signature check because they arrive
  // unsigned. The key list holds the secret for each source, so the fake can verify whichever one
  // signed.
  CloudFake fake_{[this](const FakeRequest& r) {
                    if (r.target.starts_with("/latest/")) return metadata_.Handle(r);
                    if (r.Param("Action") == "AssumeRoleWithWebIdentity") return sts_.Handle(r);
                    if (r.signature != ambry::testing::Signature::kValid) {
                      return FakeResponse::JSONError(400, "MissingAuthenticationTokenException", "unsigned");
                    }
                    return FakeResponse::JSON("{\"RandomPassword\":\"pw\"}");
                  },
                  {.keys = {{"AKIAFILE", "file-secret"}, {"AKIAENV", "env-secret"}, {"ASIAWEB", "web-secret"},
                            {"ASIAIMDS", "imds-secret"}}}};
  TempDir dir_;
};

// Follows one provider through a first exchange, a cached answer, a refresh with a new token and a
// refused token.
TEST_F(SessionProvidersTest, WebIdentityRereadsTheTokenFile) {
  const std::string file = dir_.Write("token", "token-one\n");
  // The session is a temporary that is gone after this statement; the provider goes on working
  // because its fetch holds the core.
  auto p = session({})->WebIdentityRoleProvider("arn:aws:iam::1:role/r", "sess", file);
  auto got = p->Retrieve(Context());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->AccessKeyID, "ASIAWEB");
  EXPECT_EQ(got->SessionToken, "web-token");
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  EXPECT_EQ(seen[0].Param("RoleArn"), "arn:aws:iam::1:role/r");
  EXPECT_EQ(seen[0].Param("RoleSessionName"), "sess");

  dir_.Write("token", "token-two");
  ASSERT_TRUE(p->Retrieve(Context()).ok());  // cached: expires at 01:00
  // Moves the clock into the last five minutes before 01:00, so the next call must exchange again.
  clock_->Advance(minutes(56));
  sts_.SetCredentials({"ASIAWEB", "web-secret", "web-token-2", "2024-01-01T02:00:00Z"});
  got = p->Retrieve(Context());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->SessionToken, "web-token-2");
  // Three successful calls made two exchanges, and the second one sent the rewritten file's
  // content.
  EXPECT_EQ(sts_.Tokens(), (std::vector<std::string>{"token-one", "token-two"}));

  dir_.Write("token", "expired");
  clock_->Advance(hours(2));
  got = p->Retrieve(Context());
  ASSERT_FALSE(got.ok());
  // The code must still be found after the provider has wrapped the error with its own prefix.
  EXPECT_EQ(ErrorCode(got.error()), "InvalidIdentityToken");

  // An empty role or file name must fail before anything is sent, which the empty request list
  // confirms.
  fake_.ClearRequests();
  EXPECT_FALSE(session({})->WebIdentityRoleProvider("", "s", file)->Retrieve(Context()).ok());
  EXPECT_FALSE(session({})->WebIdentityRoleProvider("arn", "s", "")->Retrieve(Context()).ok());
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(SessionProvidersTest, InstanceRoleOnTheFakeOnly) {
  // The endpoint still points at the fake, so a request sent despite the switch would be recorded.
  // The capitals check that case is ignored.
  auto disabled = session({{"AWS_EC2_METADATA_DISABLED", "TRUE"},
                           {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake_.URL()}})->InstanceRoleProvider();
  auto got = disabled->Retrieve(Context());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
  EXPECT_TRUE(fake_.Requests().empty());

  // The trailing slash must be dropped, or the paths would start with "//latest/" and miss the
  // handler's prefix test.
  auto p = session({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake_.URL() + "/"}})->InstanceRoleProvider();
  got = p->Retrieve(Context());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->AccessKeyID, "ASIAIMDS");
  EXPECT_EQ(got->SessionToken, "imds-token");
  ASSERT_TRUE(p->Retrieve(Context()).ok());
  EXPECT_EQ(metadata_.CredentialReads(), 1);
  auto seen = fake_.Requests();
  // The three are the token, the role name and the keys; the second Retrieve added none.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[2].target, "/latest/meta-data/iam/security-credentials/app-role");

  // A service that does not answer within a second is given up.
  metadata_.SetStall(seconds(5));
  auto slow = session({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake_.URL()}})->InstanceRoleProvider();
  // Measured on the real clock, since the fake one says nothing about waiting. The service stalls
  // for 5 seconds, so ending in under 3 shows that the call's own limit stopped it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow->Retrieve(Context()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
}

// The default chain, in order: environment, shared file, web identity,
// instance role; requests are signed with what the first source yields.
TEST_F(SessionProvidersTest, DefaultChain) {
  const std::string creds = dir_.Write("credentials", "[default]\naws_access_key_id=AKIAFILE\n"
                                                      "aws_secret_access_key=file-secret\n");
  const std::string token = dir_.Write("token", "web-token-file");
  const std::map<std::string, std::string> file{{"AWS_SHARED_CREDENTIALS_FILE", creds}};
  // HOME names a folder that does not exist, so the shared file source fails and the chain moves
  // on.
  const std::map<std::string, std::string> web{{"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                                               {"AWS_WEB_IDENTITY_TOKEN_FILE", token},
                                               {"HOME", dir_.path() + "/none"}};
  const std::map<std::string, std::string> imds{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake_.URL()},
                                                {"HOME", dir_.path() + "/none"}};
  // insert keeps a's value when both maps have the same name.
  auto merged = [](std::map<std::string, std::string> a, const std::map<std::string, std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* key;  // null: no source
  };
  // The first three cases also set up at least one later source, so a wrong order would show
  // another key.
  const Case cases[] = {
      {"environment first",
       merged(merged(file, web), {{"AWS_ACCESS_KEY_ID", "AKIAENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}}),
       "AKIAENV"},
      {"then the shared file", merged(file, web), "AKIAFILE"},
      {"then web identity", merged(web, imds), "ASIAWEB"},
      {"then the instance role", imds, "ASIAIMDS"},
      {"none", {{"AWS_EC2_METADATA_DISABLED", "true"}, {"HOME", dir_.path() + "/none"}}, nullptr},
  };
  for (const Case& c : cases) {
    fake_.ClearRequests();
    auto client = NewSecretsManagerClient(session(c.env));
    // Any signed operation would do here; the password itself is not looked at.
    auto got = client->GetRandomPassword(Context(), {});
    if (!c.key) {
      ASSERT_FALSE(got.ok()) << c.name;
      const std::string m = got.error().Message();
      // The error must name all four sources, so that a user can see why each one gave nothing.
      for (const char* part : {"AWS_ACCESS_KEY_ID", "shared credentials file", "web identity", "instance metadata"}) {
        EXPECT_NE(m.find(part), std::string::npos) << part << " in " << m;
      }
      EXPECT_TRUE(fake_.Requests().empty());
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    auto seen = fake_.Requests();
    ASSERT_FALSE(seen.empty());
    // Looks at the last request, because web identity and the instance role first send their own
    // unsigned ones.
    EXPECT_EQ(seen.back().signature, ambry::testing::Signature::kValid) << c.name;
    EXPECT_NE(seen.back().Header("Authorization").find(std::string("Credential=") + c.key + "/"), std::string::npos)
        << c.name;
  }
}

}  // namespace
}  // namespace lib::aws
