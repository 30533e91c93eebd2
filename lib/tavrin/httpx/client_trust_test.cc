/*
 * Checks which certificates the client trusts, first by calling TrustedRootsFor directly and then
 * through a real request with the shared client. The first test compares the returned PEM text and
 * the log with the fixed bundle. The second sets the environment variables before the shared
 * client is first built in the process, because they are read only then.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "lib/pellixtls/trusted_roots.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/httpx/verbs.h"
#include "testing/identity_peer.h"
#include "testing/log_capture.h"

namespace lib::tavrin::httpx {
namespace {

using utils::Environment;

TEST(ClientTrustTest, CustomCAIsAddedToTheBundleOnlyOutsideProduction) {
  ambry::testing::IdentityPeer& peer = ambry::testing::SharedIdentityPeer();
  std::ifstream in(peer.ca_file());
  std::string ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string empty_file = ::testing::TempDir() + "/no-certs.pem";
  // The temporary stream closes at the end of this statement, so the text is on disk before a case
  // reads it.
  std::ofstream(empty_file) << "not a certificate\n";
  const std::string& bundle = pellixtls::TrustedRootsPEM();
  struct Case {
    const char* name;
    Environment env;
    std::string path;
    bool added;
    // Null stands for a case that must log nothing, not even the attempt to load.
    const char* log;
  } cases[] = {
      {"production never reads the file", Environment::kProduction, peer.ca_file(), false, nullptr},
      {"staging adds the file", Environment::kStaging, peer.ca_file(), true, "Custom CA successfully appended"},
      {"playground adds the file", Environment::kPlayground, peer.ca_file(), true, "Custom CA successfully appended"},
      {"unreadable file keeps the bundle", Environment::kStaging, "/nonexistent/ca.pem", false,
       "Unable to read custom CA file"},
      {"file without certificates keeps the bundle", Environment::kStaging, empty_file, false,
       "No valid certs found in CA file"},
  };
  for (const Case& c : cases) {
    ambry::testing::LogCapture log;
    std::string roots = TrustedRootsFor(c.env, "x", c.path, log.logger());
    // The bundle must come first and whole in every case; only a longer result shows that
    // something was added.
    EXPECT_TRUE(roots.starts_with(bundle)) << c.name;
    EXPECT_EQ(roots.size() > bundle.size(), c.added) << c.name;
    if (c.log) {
      EXPECT_EQ(log.count(c.log), 1u) << c.name;
      EXPECT_EQ(log.count("Attempting to load custom CA"), 1u) << c.name;
    } else {
      EXPECT_TRUE(log.entries().empty()) << c.name;
    }
  }
}

// The shared client as the service builds it: the environment chooses the
// CA file, and the fixed port 443 is brought to the peer.
TEST(ClientTrustTest, SharedClientTrustsTheCAFileInStaging) {
  ambry::testing::IdentityPeer& peer = ambry::testing::SharedIdentityPeer();
  // The padding and the capital letter are deliberate: were the value taken as production, the
  // peer's CA would not be trusted and the requests would fail.
  setenv(utils::kEnvironmentVariable, " Staging ", 1);
  setenv(kCAPathVariable, peer.ca_file().c_str(), 1);
  Client& shared = SharedClient();
  // Each entry redirects only the connection, from one host and port to the peer's address; the
  // URL keeps its own host name.
  shared.pool().SetConnectTo({"ostreld.localhost:443:127.0.0.1:" + std::to_string(peer.Port()),
                              "trova.localhost:8089:127.0.0.1:" + std::to_string(peer.Port())});
  peer.Script("/shared/a", *lib::json::Parse(R"([{"status":200,"body":{"ok":true}}])"));
  lib::json::Value out;
  ambry::testing::LogCapture log;
  // No client is passed, so the helper uses the shared one.
  Error first = GetJSON(log.context(), "t", "https://ostreld.localhost/shared/a", nullptr, Into(out));
  EXPECT_FALSE(first) << first.Message();
  EXPECT_EQ(out, *lib::json::Parse(R"({"ok":true})"));
  EXPECT_FALSE(GetJSON(log.context(), "t", "https://trova.localhost:8089/shared/a", nullptr, Into(out)));
  // Both host names lead to the same peer, so the two requests are recorded under one path.
  ASSERT_EQ(peer.Requests("/shared/a").size(), 2u);
  EXPECT_EQ(peer.Requests("/shared/a")[1].Find("headers")->Find("host"), nullptr);  // HTTP/2 sends :authority
}

}  // namespace
}  // namespace lib::tavrin::httpx
