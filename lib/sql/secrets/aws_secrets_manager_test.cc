/*
 * Tests the AWS store against an in-memory service that keeps versions and moves stage labels
 * between them. The fake logs each service call and can be told to fail the next one, so tests
 * check both the secrets returned and the exact requests sent. Version ids are handed out in order
 * as v1, v2 and so on, and the expected strings rely on that. Setup calls are logged too, so tests
 * empty the log before the step they measure. The last test covers the process-wide client factory
 * and has to leave it empty.
 */
#include "lib/sql/secrets/aws_secrets_manager.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

namespace lib::sql::secrets {
namespace {

using Clock = std::chrono::system_clock;

// Leaves the metadata empty, like a secret that no store has read or written yet.
Secret makeSecret(std::string user, std::string password) {
  Secret s;
  s.Username = std::move(user);
  s.Password = std::move(password);
  return s;
}

Error serviceError(std::string code) { return Error::Make<ServiceError>(std::move(code), "from the fake"); }

// An in-memory Secrets Manager with its version-stage rules: a stage label is
// on at most one version; a version that loses "AWSCURRENT" gets "AWSPREVIOUS".
class FakeSecretsManager final : public SecretsManagerClient {
 public:
  // The text is optional so that a version without a text value can be set up. The stages are the
  // labels this version carries now.
  struct Version {
    std::string id;
    std::optional<std::string> text;
    Clock::time_point created;
    std::set<std::string> stages;
  };
  // Deletion only sets the flag and keeps the versions, so a restore brings back the same values
  // and labels.
  struct Entry {
    std::vector<Version> versions;
    bool deleted = false;
  };

  Result<GetSecretValueOutput> GetSecretValue(const lib::Context&, const GetSecretValueInput& in) override {
    std::lock_guard lock(mu_);
    // Logged before the planned failure is looked at, so failed calls count in the log as well.
    // The "-" stands for a request without a stage.
    calls_.push_back("GetSecretValue " + in.SecretId + " " + in.VersionStage.value_or("-"));
    if (fail_next_) return take();
    auto it = secrets_.find(in.SecretId);
    if (it == secrets_.end()) return serviceError(std::string(kResourceNotFound));
    // A deleted secret answers with a code other than not found, so the store reports an error
    // instead of an absent secret.
    if (it->second.deleted) return serviceError("InvalidRequestException");
    const std::string stage = in.VersionStage.value_or(std::string(kStageCurrent));
    for (const Version& v : it->second.versions) {
      if (v.stages.count(stage) != 0) return GetSecretValueOutput{v.text, v.id, v.created};
    }
    // A secret that exists but has no version with this label gets the same code as a missing one.
    // That is how a read of the pending stage comes back empty after a rotation.
    return serviceError(std::string(kResourceNotFound));
  }

  Error CreateSecret(const lib::Context&, const CreateSecretInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back("CreateSecret " + in.Name);
    if (fail_next_) return take();
    // A deleted secret still occupies its name, so creating it again fails until the fake is
    // discarded.
    if (secrets_.count(in.Name) != 0) return serviceError("ResourceExistsException");
    secrets_[in.Name].versions.push_back(Version{nextId(), in.SecretString, now_, {std::string(kStageCurrent)}});
    return {};
  }

  Error DeleteSecret(const lib::Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("DeleteSecret " + std::string(id));
    if (fail_next_) return take();
    auto it = secrets_.find(std::string(id));
    if (it == secrets_.end()) return serviceError(std::string(kResourceNotFound));
    it->second.deleted = true;
    return {};
  }

  Error RestoreSecret(const lib::Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("RestoreSecret " + std::string(id));
    if (fail_next_) return take();
    auto it = secrets_.find(std::string(id));
    if (it == secrets_.end()) return serviceError(std::string(kResourceNotFound));
    it->second.deleted = false;
    return {};
  }

  Result<PutSecretValueOutput> PutSecretValue(const lib::Context&, const PutSecretValueInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back("PutSecretValue " + in.SecretId);
    if (fail_next_) return take();
    auto it = secrets_.find(in.SecretId);
    if (it == secrets_.end()) return serviceError(std::string(kResourceNotFound));
    Version v{nextId(), in.SecretString, now_, {}};
    // The version is stored without labels first, because moveStage looks up its target among the
    // entry's versions and needs to find it there.
    it->second.versions.push_back(v);
    for (const std::string& stage : in.VersionStages) moveStage(it->second, stage, v.id);
    return PutSecretValueOutput{v.id};
  }

  Error UpdateSecretVersionStage(const lib::Context&, const UpdateSecretVersionStageInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back("UpdateSecretVersionStage " + in.SecretId + " " + in.VersionStage + " to=" +
                     in.MoveToVersionId.value_or("-") + " from=" + in.RemoveFromVersionId.value_or("-"));
    if (fail_next_) return take();
    auto it = secrets_.find(in.SecretId);
    if (it == secrets_.end()) return serviceError(std::string(kResourceNotFound));
    Entry& e = it->second;
    // Both version ids are checked before a label is touched, so a refused request leaves the
    // entry as it was.
    if (in.RemoveFromVersionId) {
      Version* from = find(e, *in.RemoveFromVersionId);
      if (from == nullptr || from->stages.count(in.VersionStage) == 0) return serviceError("InvalidParameterException");
    }
    if (in.MoveToVersionId) {
      if (find(e, *in.MoveToVersionId) == nullptr) return serviceError("InvalidParameterException");
      // Takes the label from whichever version holds it, which covers the version to remove it
      // from as well.
      moveStage(e, in.VersionStage, *in.MoveToVersionId);
    } else if (in.RemoveFromVersionId) {
      // The lookup cannot give null here, since the check above has already found this version.
      find(e, *in.RemoveFromVersionId)->stages.erase(in.VersionStage);
    }
    return {};
  }

  Result<std::string> GetRandomPassword(const lib::Context&, const GetRandomPasswordInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string("GetRandomPassword exclude-punctuation=") + (in.ExcludePunctuation ? "1" : "0"));
    if (fail_next_) return take();
    return std::string("RandomPassword123");
  }

  // Test controls.
  void FailNext(Error err) {
    std::lock_guard lock(mu_);
    fail_next_ = std::move(err);
  }
  // Adds a version directly, with no log entry and no label rules, for stored text that the store
  // itself would not write.
  void Put(const std::string& id, Version v) {
    std::lock_guard lock(mu_);
    secrets_[id].versions.push_back(std::move(v));
  }
  // Returns the log and empties it, so a test can drop its setup calls and then compare just the
  // calls that follow.
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // A fixed time, so that a creation date can be compared exactly. It is read under the lock but
  // not guarded by it, so set it before other threads use the fake.
  Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1700000000));

 private:
  // Clears the planned failure as it returns it, so one FailNext fails one call. Callers hold mu_.
  Error take() { return std::exchange(fail_next_, Error()); }
  // One counter serves all secrets of a fake. A call that fails as planned returns before it gets
  // here and uses up no number.
  std::string nextId() { return "v" + std::to_string(++ids_); }
  // The pointer goes into the entry's vector and is invalid once a version is added.
  static Version* find(Entry& e, const std::string& id) {
    for (Version& v : e.versions) {
      if (v.id == id) return &v;
    }
    return nullptr;
  }
  // Moves a label to version "to", which must exist. Example: v1 holds AWSCURRENT and v2 holds
  // AWSPENDING, and AWSCURRENT moves to v2. v1 loses it, AWSPREVIOUS is taken off all versions and
  // given to v1, and v2 ends with AWSCURRENT and AWSPENDING. The pending label stays until a
  // request of its own removes it. Moving a label to the version that already has it changes
  // nothing, because the target is skipped before the erase.
  static void moveStage(Entry& e, const std::string& stage, const std::string& to) {
    for (Version& v : e.versions) {
      if (v.id == to || v.stages.erase(stage) == 0) continue;
      if (stage == kStageCurrent) {
        for (Version& w : e.versions) w.stages.erase(std::string(kStagePrevious));
        v.stages.insert(std::string(kStagePrevious));
      }
    }
    find(e, to)->stages.insert(stage);
  }

  std::mutex mu_;
  std::map<std::string, Entry> secrets_;  // guarded by mu_
  std::vector<std::string> calls_;        // guarded by mu_
  Error fail_next_;                       // guarded by mu_
  int ids_ = 0;                           // guarded by mu_
};

class AWSSecretsManagerTest : public ::testing::Test {
 protected:
  // Unwraps a read that is expected to succeed. A failed read is reported and then looks like an
  // absent secret, so tests that dereference the result directly count on the secret being there.
  std::optional<Secret> read(Result<std::optional<Secret>> r) {
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::nullopt;
  }

  lib::Context ctx_;
  // Declared before store_, whose initializer uses it. The test keeps its own reference to plan
  // failures and read the log.
  std::shared_ptr<FakeSecretsManager> fake_ = std::make_shared<FakeSecretsManager>();
  std::shared_ptr<Store> store_ = NewAWSSecretsManagerWithClient(fake_);
};

TEST_F(AWSSecretsManagerTest, MissingSecretsAreNotErrors) {
  EXPECT_FALSE(read(store_->GetSecret(ctx_, "nope")).has_value());
  EXPECT_FALSE(read(store_->GetPendingSecret(ctx_, "nope")).has_value());
  EXPECT_FALSE(read(store_->GetPreviousSecret(ctx_, "nope")).has_value());
  // The reads also show which stage is asked for: none for the current secret, an explicit label
  // for the other two.
  EXPECT_EQ(fake_->TakeCalls(), (std::vector<std::string>{"GetSecretValue nope -", "GetSecretValue nope AWSPENDING",
                                                          "GetSecretValue nope AWSPREVIOUS"}));
  // The fake answers not found here, and the store turns that into success.
  EXPECT_TRUE(store_->DeleteSecret(ctx_, "nope").ok());
}

TEST_F(AWSSecretsManagerTest, ReadsValueVersionAndCreationDate) {
  ASSERT_TRUE(store_->CreateSecret(ctx_, "ambry/okta/client-credentials", makeSecret("client", "s<&>")).ok());
  fake_->TakeCalls();
  std::optional<Secret> s = read(store_->GetSecret(ctx_, "ambry/okta/client-credentials"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Username, "client");
  EXPECT_EQ(s->Password, "s<&>");
  EXPECT_EQ(s->CreationTime, fake_->now_);
  // The id is v1 because this is the first version the fake created.
  EXPECT_EQ(MetadataText(s->metadata), R"(secrets.awsSecretsMetadata{version:"v1"})");
}

TEST_F(AWSSecretsManagerTest, ReadFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"no text value", std::nullopt},
      {"not JSON", "user:password"},
      {"not an object", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a secret of its own, named after the case, so the shared id v9 does not clash.
    fake_->Put(c.name, FakeSecretsManager::Version{"v9", c.text, fake_->now_, {std::string(kStageCurrent)}});
    EXPECT_FALSE(store_->GetSecret(ctx_, c.name).ok());
  }

  // Service failures other than a missing secret come back unchanged.
  const Error denied = serviceError("AccessDeniedException");
  // The secret "k" does not exist, but the planned failure comes before the lookup. Getting it
  // back shows that the store treats only the not-found code as an absent secret.
  fake_->FailNext(denied);
  Result<std::optional<Secret>> r = store_->GetSecret(ctx_, "k");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(denied));
  EXPECT_EQ(r.error().Message(), "AccessDeniedException: from the fake");

  // Planned again because the read above used up the first failure.
  fake_->FailNext(denied);
  EXPECT_TRUE(store_->DeleteSecret(ctx_, "k").Is(denied));
}

TEST_F(AWSSecretsManagerTest, StoredFormIsWritten) {
  ASSERT_TRUE(store_->CreateSecret(ctx_, "k", makeSecret("<u>", "p&")).ok());
  fake_->TakeCalls();
  // The raw text, as another reader of the service sees it.
  Result<GetSecretValueOutput> raw = fake_->GetSecretValue(ctx_, GetSecretValueInput{"k", std::nullopt});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->SecretString, R"({"username":"\u003cu\u003e","password":"p\u0026"})");
}

// Follows one rotation from start to end. The create makes v1 current with s1, and the begin adds
// v2 as pending with s2 while s1 is still served. The finish makes v2 current, which turns v1 into
// the previous version, and then takes the pending label off v2.
TEST_F(AWSSecretsManagerTest, RotationProtocol) {
  ASSERT_TRUE(store_->CreateSecret(ctx_, "k", makeSecret("u", "s1")).ok());
  std::optional<Secret> current = read(store_->GetSecret(ctx_, "k"));
  ASSERT_TRUE(current.has_value());

  Secret pending = makeSecret("u", "s2");
  ASSERT_TRUE(store_->BeginRotation(ctx_, "k", pending).ok());
  EXPECT_EQ(MetadataText(pending.metadata), R"(secrets.awsSecretsMetadata{version:"v2"})");
  EXPECT_EQ(read(store_->GetPendingSecret(ctx_, "k"))->Password, "s2");
  EXPECT_EQ(read(store_->GetSecret(ctx_, "k"))->Password, "s1");
  fake_->TakeCalls();

  ASSERT_TRUE(store_->FinishRotation(ctx_, "k", pending, *current).ok());
  // The order matters: were the pending label removed first and the switch then failed, the new
  // value would carry no label and could not be found by stage.
  EXPECT_EQ(fake_->TakeCalls(), (std::vector<std::string>{
                                    "UpdateSecretVersionStage k AWSCURRENT to=v2 from=v1",
                                    "UpdateSecretVersionStage k AWSPENDING to=- from=v2",
                                }));
  EXPECT_EQ(read(store_->GetSecret(ctx_, "k"))->Password, "s2");
  EXPECT_EQ(read(store_->GetPreviousSecret(ctx_, "k"))->Password, "s1");
  EXPECT_FALSE(read(store_->GetPendingSecret(ctx_, "k")).has_value());
}

TEST_F(AWSSecretsManagerTest, FinishRotationNeedsCloudMetadata) {
  // Stands for the metadata of another store. It has a valid diagnostic text but the wrong type
  // for the cast in FinishRotation.
  struct otherMeta final : SecretMetadata {
    std::string Diagnostic() const override { return "secrets.fileMeta{}"; }
  };
  ASSERT_TRUE(store_->CreateSecret(ctx_, "k", makeSecret("u", "s1")).ok());
  // Carries real version metadata, so it passes its own check and lets each case fail on the other
  // argument.
  Secret cloud = *read(store_->GetSecret(ctx_, "k"));
  Secret plain = makeSecret("u", "s2");
  Secret foreign = makeSecret("u", "s3");
  foreign.metadata = std::make_shared<otherMeta>();
  fake_->TakeCalls();

  struct Case {
    const char* name;
    const Secret& pending;
    const Secret& previous;
    std::string message;
  };
  // The last case has two bad arguments and expects the message about the pending one, which fixes
  // the order of the checks.
  const Case cases[] = {
      {"pending without metadata", plain, cloud, "Unexpected metadata in pending secrets: <nil>"},
      {"pending of another store", foreign, cloud, "Unexpected metadata in pending secrets: secrets.fileMeta{}"},
      {"previous without metadata", cloud, plain, "Unexpected metadata in previous secrets: <nil>"},
      {"both without cloud metadata names pending", plain, foreign, "Unexpected metadata in pending secrets: <nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store_->FinishRotation(ctx_, "k", c.pending, c.previous).Message(), c.message);
  }
  // The refusals came before any service call, so the labels did not move and s1 is still current.
  EXPECT_TRUE(fake_->TakeCalls().empty());
  EXPECT_EQ(read(store_->GetSecret(ctx_, "k"))->Password, "s1");
}

TEST_F(AWSSecretsManagerTest, FailuresDuringRotation) {
  ASSERT_TRUE(store_->CreateSecret(ctx_, "k", makeSecret("u", "s1")).ok());
  Secret current = *read(store_->GetSecret(ctx_, "k"));

  // A failed begin leaves the secret's metadata as it was.
  Secret pending = makeSecret("u", "s2");
  fake_->FailNext(serviceError("LimitExceededException"));
  EXPECT_FALSE(store_->BeginRotation(ctx_, "k", pending).ok());
  EXPECT_EQ(pending.metadata, nullptr);

  // The same secret can be used to begin again after a failure, and this time it gets its version
  // id.
  ASSERT_TRUE(store_->BeginRotation(ctx_, "k", pending).ok());
  fake_->TakeCalls();
  // A failed first stage update stops before the second.
  fake_->FailNext(serviceError("InternalServiceError"));
  EXPECT_EQ(store_->FinishRotation(ctx_, "k", pending, current).Message(), "InternalServiceError: from the fake");
  // The one call logged is the failed switch of the current label. Going on to the second update
  // would have dropped the pending label from a version that never became current.
  EXPECT_EQ(fake_->TakeCalls().size(), 1u);
  EXPECT_EQ(read(store_->GetSecret(ctx_, "k"))->Password, "s1");
}

TEST_F(AWSSecretsManagerTest, DeleteRestoreAndGenerate) {
  ASSERT_TRUE(store_->CreateSecret(ctx_, "k", makeSecret("u", "s1")).ok());
  ASSERT_TRUE(store_->DeleteSecret(ctx_, "k").ok());
  // The store passes the error on instead of reporting an absent secret, so a caller does not take
  // a deleted secret for one it may create.
  EXPECT_FALSE(store_->GetSecret(ctx_, "k").ok());  // scheduled for deletion
  ASSERT_TRUE(store_->RestoreSecret(ctx_, "k").ok());
  EXPECT_EQ(read(store_->GetSecret(ctx_, "k"))->Password, "s1");
  // Unlike a delete, restoring a secret that does not exist is an error.
  EXPECT_FALSE(store_->RestoreSecret(ctx_, "missing").ok());

  fake_->TakeCalls();
  EXPECT_EQ(*store_->GenerateSecret(ctx_, "k"), "RandomPassword123");
  // The generated text is fixed by the fake, so the logged flag is what proves that punctuation
  // was excluded.
  EXPECT_EQ(fake_->TakeCalls(), std::vector<std::string>{"GetRandomPassword exclude-punctuation=1"});
}

TEST(NewAWSSecretsManagerTest, UsesInstalledClientFactory) {
  // The factory is shared by the whole process, so it is cleared first to make the test
  // independent of what ran before.
  SetSecretsManagerClientFactory(nullptr);
  Result<std::shared_ptr<Store>> none = NewAWSSecretsManager("us-west-2");
  ASSERT_FALSE(none.ok());
  // The message names the region, which tells the caller which store could not be made.
  EXPECT_NE(none.error().Message().find("us-west-2"), std::string::npos);

  std::string asked;
  auto fake = std::make_shared<FakeSecretsManager>();
  // Captures locals by reference, so it must be uninstalled before the test returns.
  SetSecretsManagerClientFactory([&](std::string_view region) -> Result<std::shared_ptr<SecretsManagerClient>> {
    asked = std::string(region);
    if (region == "nowhere") return errors::New("no such region");
    return std::shared_ptr<SecretsManagerClient>(fake);
  });
  Result<std::shared_ptr<Store>> store = NewAWSSecretsManager("eu-central-1");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(asked, "eu-central-1");
  ASSERT_TRUE((*store)->CreateSecret(lib::Context(), "k", makeSecret("u", "p")).ok());
  // The create reached this fake, so the new store works through the client that the factory
  // returned.
  EXPECT_EQ(fake->TakeCalls(), std::vector<std::string>{"CreateSecret k"});

  // The factory's own error comes back with nothing added to it.
  EXPECT_EQ(NewAWSSecretsManager("nowhere").error().Message(), "no such region");
  SetSecretsManagerClientFactory(nullptr);
}

}  // namespace
}  // namespace lib::sql::secrets
