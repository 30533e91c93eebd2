// Shared set-up of the Trova client tests: an identity client that trusts
// the shared peer and reaches its service host names by loopback, and a
// GET cache of the test's own on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/runtime/fake_clock.h"
#include "lib/runtime/runtime.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/identity/trova/api_client.h"
#include "lib/tavrin/identity/trova/request_cache.h"
#include "testing/identity_peer.h"
#include "testing/log_capture.h"

namespace lib::tavrin::identity::trova {

struct TrovaPeerTest : ::testing::Test {
  ambry::testing::IdentityPeer& peer = ambry::testing::SharedIdentityPeer();
  ambry::testing::LogCapture log;
  std::shared_ptr<lib::runtime::FakeClock> clock = std::make_shared<lib::runtime::FakeClock>();
  std::unique_ptr<lib::runtime::Runtime> rt = std::make_unique<lib::runtime::Runtime>(clock);
  std::unique_ptr<RequestCache> requests = std::make_unique<RequestCache>(*rt);
  std::unique_ptr<httpx::Client> http;

  std::string port() const { return std::to_string(peer.Port()); }

  void SetUp() override {
    httpx::ClientOptions o;
    o.ca_pem = httpx::TrustedRootsFor(utils::Environment::kStaging, "staging", peer.ca_file(), log.logger());
    for (const char* host : {"trova.localhost", "acme.trova.localhost", "region-r.trova.localhost",
                             "auth.localhost", "acme.auth.localhost", "region-r.auth.localhost"}) {
      o.connect_to.push_back(std::string(host) + ":" + port() + ":127.0.0.1:" + port());
    }
    http = std::make_unique<httpx::Client>(std::move(o));
  }
  void TearDown() override { rt->Stop(); }

  clientConfig config(std::string token = "tok", std::string tenant = "acme") {
    clientConfig c;
    c.Scheme = "https";
    c.Host = "trova.localhost";
    c.Port = port();
    c.AuthHost = "auth.localhost";
    c.Token = std::move(token);
    c.Tenant = std::move(tenant);
    c.Via = http.get();
    c.Requests = requests.get();
    return c;
  }
};

}  // namespace lib::tavrin::identity::trova
