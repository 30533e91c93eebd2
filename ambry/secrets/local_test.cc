/*
 * Checks the local credentials against process-wide state: the installed refresher, the cfg
 * globals and the HOME directory. The fixture saves the configuration before each test and puts it
 * back afterwards, so tests may change it freely. The start-up load is tested with a plaintext
 * store in a temporary home, which the test fills through its own store object before Initialize
 * reads it.
 */
#include "ambry/secrets/local.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ambry/cfg/config.h"
#include "lib/sql/secrets/plaintext_store.h"

namespace ambry::secrets {
namespace {

class LocalSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_db_ = cfg::Db;
    saved_st_ = cfg::SingleTenantConf;
    saved_sa_ = cfg::ServiceAccount;
    saved_local_ = cfg::LocalSecrets;
    // A known value, different from the one the test refresher returns, shows which source a
    // password came from.
    cfg::Db.RootPassword = "configured";
  }
  void TearDown() override {
    // Brings back the default refresher; otherwise a lambda installed by one test would answer
    // Refresh in the next.
    SetLocalPasswordRefresher(nullptr);
    cfg::Db = saved_db_;
    cfg::SingleTenantConf = saved_st_;
    cfg::ServiceAccount = saved_sa_;
    cfg::LocalSecrets = saved_local_;
  }
  cfg::DbConfig saved_db_;
  cfg::SingleTenantServiceConfigType saved_st_;
  cfg::ServiceAccountConfig saved_sa_;
  bool saved_local_ = false;
};

TEST_F(LocalSecretsTest, FetchAndRefresh) {
  auto f = NewLocalFetcher("t.vyx");
  auto s = f->Fetch(lib::Context());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Username, "t.vyx");
  EXPECT_EQ(s->Password, "configured");

  // Without a refresher the configured password comes back.
  auto r = f->Refresh(lib::Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Password, "configured");

  SetLocalPasswordRefresher([](const lib::Context&) -> lib::Result<std::string> { return std::string("rotated"); });
  // The fetcher was made before this refresher was installed and still uses it, since Refresh
  // looks the function up on each call.
  r = f->Refresh(lib::Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Username, "t.vyx");
  EXPECT_EQ(r->Password, "rotated");
  EXPECT_EQ(cfg::Db.RootPassword, "configured");  // not written back
  EXPECT_EQ(f->Fetch(lib::Context())->Password, "configured");

  SetLocalPasswordRefresher(
      [](const lib::Context&) -> lib::Result<std::string> { return lib::errors::New("store unavailable"); });
  r = f->Refresh(lib::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refresh local database password: store unavailable");

  SetLocalPasswordRefresher(nullptr);
  EXPECT_EQ(f->Refresh(lib::Context())->Password, "configured");
}

TEST_F(LocalSecretsTest, TenantDBOwner) {
  cfg::SingleTenantConf.ZurnK = false;
  EXPECT_EQ(GetTenantDBOwner("t", true), "t.vyx");
  EXPECT_EQ(GetTenantDBOwner("t", false), "ambry_tenant_t");
  cfg::SingleTenantConf.ZurnK = true;
  EXPECT_EQ(GetTenantDBOwner("t", true), "t.zurnk");
  EXPECT_EQ(GetTenantDBOwner("t", false), "ambry_tenant_t");
}

TEST_F(LocalSecretsTest, InitializeLoadsClientCredentials) {
  // The process id keeps test processes running side by side out of each other's directory.
  const std::string home = ::testing::TempDir() + "/ambry-secrets-home-" + std::to_string(::getpid());
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  const char* old_home = ::getenv("HOME");
  // The text is copied because setenv may invalidate the pointer from getenv. Later old_home is
  // only compared with null, to tell a HOME to restore from one that was not set.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);

  cfg::LocalSecrets = true;
  cfg::ServiceAccount = {};
  // Service account off: no store is read.
  ASSERT_FALSE(Initialize(lib::Context()));
  EXPECT_FALSE(std::filesystem::exists(home + "/.ambry"));

  cfg::ServiceAccount.Enabled = true;
  auto store = lib::sql::secrets::NewPlaintextSecretStoreInHome(home, "ambry", "");
  // An empty secret leaves the credentials alone.
  ASSERT_FALSE(store->CreateSecret(lib::Context(), "ambry/okta/client-credentials", {}));
  // An error converts to true, so ASSERT_FALSE here means that Initialize succeeded.
  ASSERT_FALSE(Initialize(lib::Context()));
  EXPECT_EQ(cfg::ServiceAccount.ClientID, "");

  Secret client;
  client.Username = "client";
  client.Password = "s3cret";
  // The name still holds the empty secret from above, so that one is removed before the filled one
  // is created.
  ASSERT_FALSE(store->DeleteSecret(lib::Context(), "ambry/okta/client-credentials"));
  ASSERT_FALSE(store->CreateSecret(lib::Context(), "ambry/okta/client-credentials", client));
  ASSERT_FALSE(Initialize(lib::Context()));
  EXPECT_EQ(cfg::ServiceAccount.ClientID, "client");
  EXPECT_EQ(cfg::ServiceAccount.ClientSecret, "s3cret");

  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace ambry::secrets
