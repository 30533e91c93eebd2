#include "lib/sql/secrets/fetcher.h"

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "lib/format/format.h"
#include "lib/sql/secrets/iam_token.h"

namespace lib::sql::secrets {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Yields fixed credentials or a fixed failure, counting the calls.
class FakeProvider final : public CredentialsProvider {
 public:
  explicit FakeProvider(Credentials creds) : creds_(std::move(creds)) {}
  explicit FakeProvider(std::string failure) : failure_(std::move(failure)) {}
  Result<Credentials> Retrieve(const lib::Context&) override {
    ++calls;
    if (!failure_.empty()) return errors::New(failure_);
    return creds_;
  }
  std::atomic<int> calls{0};

 private:
  Credentials creds_;
  std::string failure_;
};

class FakeSession final : public CloudSession {
 public:
  std::shared_ptr<CredentialsProvider> SharedCredentialsProvider() override {
    return std::make_shared<FakeProvider>(std::string("shared file: no profile"));
  }
  std::shared_ptr<CredentialsProvider> WebIdentityRoleProvider(std::string_view role, std::string_view session,
                                                               std::string_view token_file) override {
    web_identity = std::string(role) + "|" + std::string(session) + "|" + std::string(token_file);
    return std::make_shared<FakeProvider>(Credentials{"ROLEKEY", "role-secret", "role-token"});
  }
  std::shared_ptr<CredentialsProvider> InstanceRoleProvider() override {
    return std::make_shared<FakeProvider>(std::string("instance role: unreachable"));
  }
  std::string web_identity;
};

Getenv fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AWSFetcherTest, FetchGivesUserAndFreshToken) {
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  auto provider = std::make_shared<FakeProvider>(creds);
  system_clock::time_point now(seconds(1440938160));
  std::shared_ptr<Fetcher> fetcher = NewAWSFetcher(provider, "db.cluster-abc.us-west-2.rds.amazonaws.com", 5432,
                                                   "us-west-2", "iam_user", [&now] { return now; });

  Result<Secret> first = fetcher->Fetch(lib::Context());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Username, "iam_user");
  Result<std::string> expected =
      BuildAuthToken("db.cluster-abc.us-west-2.rds.amazonaws.com:5432", "us-west-2", "iam_user", creds, now);
  EXPECT_EQ(first->Password, *expected);
  EXPECT_EQ(first->Password.rfind("db.cluster-abc.us-west-2.rds.amazonaws.com:5432/?Action=connect&DBUser=iam_user&", 0),
            0u);

  now += seconds(1);
  Result<Secret> second = fetcher->Fetch(lib::Context());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Username, "iam_user");
  EXPECT_NE(second->Password, first->Password);
  EXPECT_EQ(provider->calls, 2);  // credentials are asked for on every fetch

  // The token is a password: it never shows in formatted text.
  EXPECT_EQ(lib::format::Sprintf("%v", *second), "{Username:iam_user Password:<redacted>}");
}

TEST(AWSFetcherTest, CredentialFailuresAreReturned) {
  std::shared_ptr<Fetcher> fetcher =
      NewAWSFetcherWithCustomCredProviders(nullptr, "db", 5432, "us-west-2", "u", {});
  Result<Secret> s = fetcher->Fetch(lib::Context());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "no credential providers in chain");
}

TEST(CredentialsTest, ChainUsesFirstProviderThatYields) {
  auto failing = std::make_shared<FakeProvider>(std::string("first: nothing"));
  auto good = std::make_shared<FakeProvider>(Credentials{"KEY2", "s2", ""});
  auto later = std::make_shared<FakeProvider>(Credentials{"KEY3", "s3", ""});
  auto chain = NewChainProvider({failing, good, later});
  Result<Credentials> c = chain->Retrieve(lib::Context());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->AccessKeyID, "KEY2");
  EXPECT_EQ(later->calls, 0);

  auto none = NewChainProvider({failing, std::make_shared<FakeProvider>(std::string("second: nothing"))});
  Result<Credentials> err = none->Retrieve(lib::Context());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "no valid credential providers in chain: first: nothing; second: nothing");
}

TEST(CredentialsTest, EnvironmentProvider) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<Credentials> want;
  };
  const Case cases[] = {
      {"standard names",
       {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_SESSION_TOKEN", "T"}},
       Credentials{"K", "S", "T"}},
      {"alternative names", {{"AWS_ACCESS_KEY", "K"}, {"AWS_SECRET_KEY", "S"}}, Credentials{"K", "S", ""}},
      {"empty standard name falls back", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_ACCESS_KEY", "K"}, {"AWS_SECRET_KEY", "S"}},
       Credentials{"K", "S", ""}},
      {"no key id", {{"AWS_SECRET_ACCESS_KEY", "S"}}, std::nullopt},
      {"no secret", {{"AWS_ACCESS_KEY_ID", "K"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Credentials> got = NewEnvProvider(fakeEnv(c.env))->Retrieve(lib::Context());
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(got->AccessKeyID, c.want->AccessKeyID);
    EXPECT_EQ(got->SecretAccessKey, c.want->SecretAccessKey);
    EXPECT_EQ(got->SessionToken, c.want->SessionToken);
  }
}

TEST(CredentialsTest, DefaultChainOrder) {
  auto session = std::make_shared<FakeSession>();
  const Getenv env = fakeEnv({{"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/db"},
                              {"AWS_WEB_IDENTITY_TOKEN_FILE", "/var/run/token"}});
  std::vector<std::shared_ptr<CredentialsProvider>> chain = DefaultCredProviders(session, "ambry-session", env);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(session->web_identity, "arn:aws:iam::123456789012:role/db|ambry-session|/var/run/token");

  // Without environment keys and a shared file, the web-identity role answers.
  Result<Credentials> c = NewChainProvider(chain)->Retrieve(lib::Context());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->AccessKeyID, "ROLEKEY");

  // Environment keys come first.
  chain = DefaultCredProviders(session, "", fakeEnv({{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}}));
  EXPECT_EQ(NewChainProvider(chain)->Retrieve(lib::Context())->AccessKeyID, "ENVKEY");

  EXPECT_EQ(DefaultCredProviders(nullptr, "", env).size(), 1u);
}

}  // namespace
}  // namespace lib::sql::secrets
