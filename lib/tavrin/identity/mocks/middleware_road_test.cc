// The whole identity road in development mode: the identity layer's token
// middleware with the in-memory service as its runtime client, behind a
// loopback HTTPS server, called through libcurl.
#include <gtest/gtest.h>

#include "lib/http/server/server.h"
#include "lib/tavrin/identity/auth_middleware.h"
#include "lib/tavrin/identity/mocks/service_fixture_test.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "testing/https_client.h"
#include "testing/tls_certs.h"

namespace lib::tavrin::identity::mocks {
namespace {

// Every token the service knows is a "JWT"; any other is refused.
class mockTokenTypes : public tokens::TokenTypeResolver {
 public:
  // The resolver shares ownership of the very service that the middleware gets as its client, so a
  // token accepted here is one the client can look up too.
  explicit mockTokenTypes(std::shared_ptr<mockAPIClient> service) : service_(std::move(service)) {}
  // The answer rests on a lookup alone and the text is not parsed: "opaque-token" counts as a
  // "JWT" because carol holds it, while mallory's well-formed token is refused because no
  // principal does.
  Result<runtime::TokenType> TokenTypeFrom(std::string_view token) override {
    if (service_->IsMockToken(token)) return runtime::TokenType{"JWT"};
    return runtime::ErrUnauthorized();
  }

 private:
  std::shared_ptr<mockAPIClient> service_;
};

// Declaration order matters here: the token strings come before service_ because its initializer
// copies them into the principals, and server_ comes last so that it is destroyed before the
// certificates and the service.
class MockRoadTest : public ::testing::Test {
 protected:
  // Alice's permission reaches her through a chain: she is in the group readers, readers has the
  // role reader, and reader carries the permission. Bob is left out of acme, and beta exists
  // without members, so a refusal there is not due to an unknown tenant.
  void SetUp() override {
    ASSERT_TRUE(service_->CreateTenant(Context(), "acme").ok());
    ASSERT_TRUE(service_->CreateTenant(Context(), "beta").ok());
    ASSERT_TRUE(service_->AddMember(Context(), "acme", "alice").ok());
    ASSERT_TRUE(service_->CreateRoleWithPermissions(Context(), "acme", "reader", {"acme:ambry.*:ambry.records.read"})
                    .ok());
    ASSERT_TRUE(service_->CreateGroup(Context(), "acme", "readers").ok());
    ASSERT_TRUE(service_->AddGroupMember(Context(), "acme", "readers", "alice").ok());
    ASSERT_TRUE(service_->AddGroupRole(Context(), "acme", "readers", "reader").ok());

    TrovaRuntimeConfig config;
    config.Client = service_;
    MiddlewareOptions options;
    options.TokenResolver = std::make_shared<mockTokenTypes>(service_);
    // Runs behind the middleware and relies on it having put the name and the permissions into the
    // context. One permission gives "alice acme:ambry.*:ambry.records.read"; none would give the
    // bare name.
    lib::http::HandlerFunc next = [](lib::http::ResponseWriter& w, lib::http::Request& r) {
      // The identity the middleware put into the context: "name permission...".
      std::string body = *PrincipalNameFrom(r.context);
      const Result<std::vector<std::string>> permissions = PrincipalPermissionsFrom(r.context);
      for (const std::string& p : *permissions) body += " " + p;
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      (void)w.Write(body);
    };
    lib::http::server::Settings s;
    s.certificate_file = certs_.server_cert();
    s.key_file = certs_.server_key();
    s.io_threads = 1;
    s.workers = 4;
    server_ = std::make_unique<lib::http::server::Server>(
        s, NewAuthMiddlewareHandlerWithOptions(config, std::move(options))(std::move(next)));
    // A false Error means success. No port is set above, so get() asks the running server for it.
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when server_ may still be null.
    if (server_) (void)server_->Shutdown();
  }

  // An empty token sends no Authorization header at all, rather than a "Bearer " with nothing
  // after it.
  ambry::testing::CurlResponse get(const std::string& path, const std::string& token) {
    ambry::testing::Curl curl(certs_, server_->Port(), false);
    ambry::testing::CurlRequest req;
    req.path = path;
    if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
    return curl.Do(req);
  }

  const std::string alice_ = unsignedToken(R"({"sub":"alice","tenant":"acme"})");
  // The same principal under another tenant claim; service_ therefore lists alice twice, once for
  // each token.
  const std::string aliceInBeta_ = unsignedToken(R"({"sub":"alice","tenant":"beta"})");
  const std::string bob_ = unsignedToken(R"({"sub":"bob","tenant":"acme"})");
  std::shared_ptr<mockAPIClient> service_ = NewMockClientWithPrincipal(
      std::nullopt, {},
      {MockPrincipal{"alice", alice_, "", "user"}, MockPrincipal{"alice", aliceInBeta_, "", "user"},
       MockPrincipal{"bob", bob_, "", "user"}, MockPrincipal{"carol", "opaque-token", "", "user"}});
  ambry::testing::TlsCerts certs_;
  std::unique_ptr<lib::http::server::Server> server_;
};

TEST_F(MockRoadTest, AMembersTokenPassesWithItsPermissions) {
  ambry::testing::CurlResponse r = get("/acme/ambry/v1beta1/collections", alice_);
  ASSERT_EQ(r.code, 0) << r.error;
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "alice acme:ambry.*:ambry.records.read");
}

// The expected status shows which check fails. alice_ claims acme but asks for /beta, so the
// tenants disagree: 422. aliceInBeta_ agrees with its path, but beta has no such member: 401.
TEST_F(MockRoadTest, OtherTokensAreRefused) {
  const struct {
    const char* name;
    std::string path;
    std::string token;
    long status;
  } cases[] = {
      {"a principal that is no member of the tenant", "/acme/ambry/v1beta1/collections", bob_, 401},
      {"a member's token for a tenant it is not a member of", "/beta/ambry/v1beta1/collections", aliceInBeta_, 401},
      {"a token the service does not know", "/acme/ambry/v1beta1/collections",
       unsignedToken(R"({"sub":"mallory","tenant":"acme"})"), 401},
      {"a known token naming another tenant", "/beta/ambry/v1beta1/collections", alice_, 422},
      {"an opaque token names no tenant", "/acme/ambry/v1beta1/collections", "opaque-token", 422},
      {"no token", "/acme/ambry/v1beta1/collections", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ambry::testing::CurlResponse r = get(c.path, c.token);
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.status, c.status) << r.body;
    // Searching for an empty string would succeed at position 0 and fail the check, so the case
    // without a token looks for a control byte instead.
    EXPECT_EQ(r.body.find(c.token.empty() ? "\x01" : c.token), std::string::npos) << "the token is echoed";
  }
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
