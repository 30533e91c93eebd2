/*
 * Checks the signing key source against a RuntimeClient that is not the Trova Client, so lookups
 * by kid take the path that fetches the whole list and selects from it. Minted keys go in through
 * KeyListClient, and the tests look at order, selection and the errors that come out.
 */
#include "lib/tavrin/identity/trova/signing_key_source.h"

#include <gtest/gtest.h>

#include "lib/tavrin/identity/authn/errors.h"
#include "testing/token_minter.h"

namespace lib::tavrin::identity::trova {
namespace {

namespace json = lib::json;

// A runtime client that hands out a fixed key list.
class KeyListClient : public RuntimeClient {
 public:
  explicit KeyListClient(std::vector<json::Value> keys) : keys_(std::move(keys)) {}
  // The source does not clone its client, so a null clone is enough here.
  std::shared_ptr<RuntimeClient> CloneWithTenant(std::string_view) const override { return nullptr; }
  std::shared_ptr<RuntimeClient> CloneWithToken(std::string_view) const override { return nullptr; }
  Result<TrovaPublicKeys> GetTrovaSigningKeys(const Context&) override {
    ++calls;
    // An empty list stands for a failed fetch, which lets a test choose the failure through the
    // constructor alone.
    if (keys_.empty()) return errors::New("keys unavailable");
    return TrovaPublicKeys{keys_};
  }
  Result<std::vector<runtime::PermissionSet>> GetTokenPermissions(const Context&, std::string_view) override {
    return std::vector<runtime::PermissionSet>{};
  }
  Result<PermissionList> ListMemberPermissions(const Context&, std::string_view, std::string_view,
                                               const std::optional<std::vector<httpx::Params>>&) override {
    return PermissionList{};
  }
  Result<runtime::ValidateInfo> ValidateToken(const Context&, std::string_view,
                                              const std::optional<std::vector<std::string>>&) override {
    return runtime::ValidateInfo{};
  }
  int calls = 0;

 private:
  std::vector<json::Value> keys_;
};

TEST(TrovaSigningKeySourceTest, KeysOfAnyRuntimeClient) {
  json::Value minted = ambry::testing::MintTokens(*json::Parse(
      R"({"keys":[{"kid":"a","kind":"P-256","alg":"ES256"},{"kid":"b","kind":"RSA-2048","alg":"RS256"}]})"));
  std::vector<json::Value> keys;
  // Copies only the public key set out of the minted document, in its order, which the index
  // checks below rely on.
  for (const json::Value& k : minted.Find("jwks")->Find("keys")->as_array()) keys.push_back(k);
  auto client = std::make_shared<KeyListClient>(keys);
  auto source = NewSigningKeySource(client);
  auto all = source->GetSigningKeys(Context());
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].kid(), "a");
  EXPECT_EQ((*all)[1].kid(), "b");
  auto b = source->GetSigningKey(Context(), "b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->kty(), jose::KeyType::kRsa);
  EXPECT_FALSE(source->GetSigningKey(Context(), "c").ok());

  // An RSA key without modulus and exponent cannot be converted. It follows two good keys, so the
  // error shows that they do not save the list. The first client has its own copy and is not
  // affected.
  keys.push_back(*json::Parse(R"({"kty":"RSA","kid":"bare"})"));
  auto bad = NewSigningKeySource(std::make_shared<KeyListClient>(keys))->GetSigningKeys(Context());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(authn::ErrJwkFormat()));
  auto failing = NewSigningKeySource(std::make_shared<KeyListClient>(std::vector<json::Value>{}));
  // The fetch error must come through unchanged, not turned into one about an unknown kid.
  EXPECT_EQ(failing->GetSigningKey(Context(), "a").error().Message(), "keys unavailable");
}

}  // namespace
}  // namespace lib::tavrin::identity::trova
