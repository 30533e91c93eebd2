/*
 * Checks path formatting and URL building on plain values, then sends real requests to a local
 * identity peer that plays scripted answers. The peer tests compare three views of one call: the
 * result the caller gets, the request the peer recorded and the lines the log captured.
 */
#include "lib/tavrin/httpx/http_transport.h"

#include <gtest/gtest.h>

#include "lib/observability/contextutils/contextutils.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/httpx/path_format.h"
#include "testing/http_stand_in.h"
#include "testing/identity_peer.h"
#include "testing/log_capture.h"

namespace lib::tavrin::httpx {
namespace {

using namespace std::chrono_literals;

// In the rows, a "/" inside an argument turns into %2F so it cannot split the segment, and the "%"
// of "100%" stays because no "s" follows it. Dot segments, empty arguments and surplus arguments
// are refused.
TEST(PathFormatTest, ArgumentsAreSegments) {
  struct Case {
    const char* path;
    std::vector<std::string> args;
    bool literal;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"/keys/%s", {"a/b"}, true, "/keys/a%2Fb"},
      {"/keys/%s", {}, true, "/keys/%s"},
      {"/keys/%s", {}, false, nullptr},
      {"/100%/%s", {"x y"}, true, "/100%/x%20y"},
      {"/%s", {".."}, true, nullptr},
      {"/%s", {""}, true, nullptr},
      {"/%s", {"a", "b"}, true, nullptr},
  };
  for (const Case& c : cases) {
    auto got = FormatPath(c.path, c.args, c.literal);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.path;
    } else {
      ASSERT_TRUE(got.ok()) << c.path;
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
  // The escape %41 survives while the lone "%" becomes %25. The accented letter is two UTF-8
  // bytes, hence %C3%A9.
  EXPECT_EQ(EscapePath("/a b/%41/100%/?#é"), "/a%20b/%41/100%25/%3F%23%C3%A9");
}

TEST(HTTPTransportTest, BuildURL) {
  EXPECT_EQ(*HTTPTransport("https", "h", "").BuildURL("/keys"), "https://h/keys");
  EXPECT_EQ(*HTTPTransport("https", "h", "8089").BuildURL("/keys/%s", {"k 1"}), "https://h:8089/keys/k%201");
  EXPECT_FALSE(HTTPTransport("https", "h", "1").BuildURL("/keys/%s").ok());
}

// The peer is shared, while the client and log are made anew for each test.
struct HTTPTransportPeerTest : ::testing::Test {
  ambry::testing::IdentityPeer& peer = ambry::testing::SharedIdentityPeer();
  ambry::testing::LogCapture log;
  std::unique_ptr<Client> client;
  void SetUp() override {
    ClientOptions o;
    o.ca_pem = TrustedRootsFor(utils::Environment::kStaging, "staging", peer.ca_file(), log.logger());
    client = std::make_unique<Client>(std::move(o));
  }
  // OneAttempt keeps the client's retries out, so each Get shows as one request at the peer.
  HTTPTransport transport() { return NewHTTPTransport("https", "localhost", std::to_string(peer.Port()), client->OneAttempt()); }
};

TEST_F(HTTPTransportPeerTest, GetSendsOnceWithPlainHeaders) {
  // The 503 comes first: a retrying client would already return "k1" from the first Get.
  peer.Script("/keys", *lib::json::Parse(R"([{"status":503},{"status":200,"body":"k1"}])"));
  HTTPTransport t = transport();
  Context ctx = observability::contextutils::WithRequestID(log.context(), "r-1");
  auto url = t.BuildURL("/keys");
  ASSERT_TRUE(url.ok());
  Params params{{"kid", {"a"}}};
  auto first = t.Get(ctx, *url, &params);
  ASSERT_FALSE(first.ok()) << "no retries";
  ASSERT_NE(AsIdentityError(first.error()), nullptr);
  EXPECT_EQ(AsIdentityError(first.error())->StatusCode, 503);
  auto second = t.Get(ctx, *url, &params);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*second, "k1");
  auto seen = peer.Requests("/keys");
  ASSERT_EQ(seen.size(), 2u);
  // Index 1 is the second request, the one answered with 200.
  const lib::json::Value& h = *seen[1].Find("headers");
  EXPECT_EQ(h.Find("accept")->as_string(), "application/json");
  EXPECT_EQ(h.Find("x-request-id")->as_string(), "r-1");
  EXPECT_EQ(h.Find("authorization"), nullptr);
  EXPECT_EQ(h.Find("user-agent"), nullptr);
  EXPECT_EQ(seen[1].Find("query")->as_string(), "kid=a");
  auto sent = log.withMessage("Sending request");
  ASSERT_EQ(sent.size(), 2u);
  // The logged text equals the URL from before "kid=a" was added.
  EXPECT_EQ(sent[0].Find("url")->as_string(), *url) << "no query in the log";
  auto done = log.withMessage("Request complete");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].Find("status")->as_string(), "503 Service Unavailable");
}

TEST_F(HTTPTransportPeerTest, AuthorizedRequestsAndRefusedDial) {
  peer.Script("/me", *lib::json::Parse(R"([{"status":200,"body":{"sub":"u1"}}])"));
  HTTPTransport t = transport();
  lib::json::Value out;
  // An Error is true when it holds a failure, so ASSERT_FALSE means success. The empty scheme has
  // to arrive as "Bearer".
  ASSERT_FALSE(AuthorizedJSONRequestWithScheme(log.context(), t, "tk", "", "GET", *t.BuildURL("/me"), nullptr, Into(out)));
  EXPECT_EQ(out, *lib::json::Parse(R"({"sub":"u1"})"));
  // An empty decoder is allowed; the call then succeeds on the status alone.
  ASSERT_FALSE(AuthorizedJSONRequestWithScheme(log.context(), t, "tk", "Token", "GET", *t.BuildURL("/me"), nullptr, {}));
  auto seen = peer.Requests("/me");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Find("headers")->Find("authorization")->as_string(), "Bearer tk");
  EXPECT_EQ(seen[1].Find("headers")->Find("authorization")->as_string(), "Token tk");

  // Nothing should listen on this port, so the dial is refused and the conversion gives 503.
  HTTPTransport closed = NewHTTPTransport("https", "127.0.0.1", std::to_string(ambry::testing::UnusedPort()),
                                          client->OneAttempt());
  auto r = closed.Send(*closed.NewRequest(log.context(), "GET", *closed.BuildURL("/x"), std::nullopt, nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsIdentityError(IdentityErrorFrom(r.error()))->StatusCode, 503);
  // Without "://" the request is refused before anything is sent.
  EXPECT_FALSE(t.NewRequest(log.context(), "GET", "not a url", std::nullopt, nullptr).ok());
}

}  // namespace
}  // namespace lib::tavrin::httpx
