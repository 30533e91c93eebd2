#include "lib/tavrin/httpx/pooled_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "testing/http_stand_in.h"
#include "testing/identity_peer.h"

namespace lib::tavrin::httpx {
namespace {

struct PooledTransportTest : ::testing::Test {
  ambry::testing::IdentityPeer& peer = ambry::testing::SharedIdentityPeer();

  // Gives the transport the peer's own root, without which its certificate would not verify. A
  // file that cannot be opened leaves ca_pem empty, which selects the default store rather than
  // failing here.
  PoolOptions options() {
    std::ifstream in(peer.ca_file());
    PoolOptions o;
    o.ca_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return o;
  }
  lib::http::ClientRequest get(const std::string& path) {
    lib::http::ClientRequest r;
    r.method = "GET";
    r.url = peer.URL(path);
    return r;
  }
};

TEST_F(PooledTransportTest, ConnectionsAreReusedUntilClosed) {
  peer.Script("/pool/reuse", *lib::json::Parse(R"([{"status":200}])"));
  auto pool = NewPooledTransport(options());
  // The calls run one after another, so the connection is back in the pool before the next call
  // asks for one: three calls, one dial. Closing the idle connection then forces the fourth call
  // to make dial number two.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->RoundTrip(get("/pool/reuse")).ok());
  EXPECT_EQ(pool->Dials(), 1u);
  pool->CloseIdleConnections();
  ASSERT_TRUE(pool->RoundTrip(get("/pool/reuse")).ok());
  EXPECT_EQ(pool->Dials(), 2u);
}

TEST_F(PooledTransportTest, IdleConnectionsExpire) {
  peer.Script("/pool/idle", *lib::json::Parse(R"([{"status":200}])"));
  PoolOptions o = options();
  o.idle_timeout = std::chrono::seconds(1);
  auto pool = NewPooledTransport(o);
  ASSERT_TRUE(pool->RoundTrip(get("/pool/idle")).ok());
  ASSERT_TRUE(pool->RoundTrip(get("/pool/idle")).ok());
  EXPECT_EQ(pool->Dials(), 1u);
  // Sleeping 2.1 s against a limit of 1 s leaves room for an age counted in whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_TRUE(pool->RoundTrip(get("/pool/idle")).ok());
  EXPECT_EQ(pool->Dials(), 2u);
}

TEST_F(PooledTransportTest, IdleConnectionsOfManyHostsStayPooled) {
  // Eight host names of the same peer: eight connections, all kept idle.
  peer.Script("/pool/hosts", *lib::json::Parse(R"([{"status":200}])"));
  auto pool = NewPooledTransport(options());
  // Round one dials h0 to h7; round two has to find all eight still pooled. A count above 8 would
  // mean that an idle connection was dropped although max_idle allows 100.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 8; ++i) {
      lib::http::ClientRequest r;
      r.method = "GET";
      r.url = peer.URL("/pool/hosts", "h" + std::to_string(i) + ".trova.localhost");
      ASSERT_TRUE(pool->RoundTrip(r).ok()) << r.url;
    }
  }
  EXPECT_EQ(pool->Dials(), 8u);
}

TEST_F(PooledTransportTest, PerHostLimitQueuesTransfers) {
  peer.Script("/pool/slow", *lib::json::Parse(R"([{"status":200,"delayMs":400}])"));
  PoolOptions o = options();
  o.per_host = 1;
  auto pool = NewPooledTransport(o);
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&] { EXPECT_TRUE(pool->RoundTrip(get("/pool/slow")).ok()); });
  // EXPECT rather than ASSERT: an early return here would destroy a joinable thread, which ends
  // the whole process.
  EXPECT_TRUE(pool->RoundTrip(get("/pool/slow")).ok());
  other.join();
  // With one transfer at a time the two 400 ms answers add up to 800 ms, while side by side they
  // would take about 400. The bound of 790 allows for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(790));
}

TEST_F(PooledTransportTest, ProxyComesFromTheEnvironment) {
  ambry::testing::HttpStandIn proxy([](const ambry::testing::StandInRequest&) {
    return ambry::testing::StandInResponse{403, "no tunnel", {}};
  });
  // Copies the value, because the pointer from getenv may stop being valid once setenv changes the
  // variable. An unset variable stays distinct from an empty one, so restore can unset it again.
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto https_proxy = saved("https_proxy"), no_proxy = saved("no_proxy"), NO_PROXY = saved("NO_PROXY");
  setenv("https_proxy", proxy.URL("").c_str(), 1);
  // An inherited exclusion list that covers localhost would bypass the proxy, so both spellings
  // are removed.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto pool = NewPooledTransport(options());
  auto r = pool->RoundTrip(get("/pool/proxied"));
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  // The environment is put back before the checks, since a failing ASSERT returns at once and
  // would leave the proxy set for later tests.
  restore("https_proxy", https_proxy);
  restore("no_proxy", no_proxy);
  restore("NO_PROXY", NO_PROXY);
  EXPECT_FALSE(r.ok());
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "localhost:" + std::to_string(peer.Port()));
}

TEST_F(PooledTransportTest, TimingsOfNewAndPooledConnections) {
  peer.Script("/pool/timed", *lib::json::Parse(R"([{"status":200}])"));
  std::vector<TransferTimings> seen;
  std::mutex mu;
  PoolOptions o = options();
  // The lock covers the appends alone; the reads further down rely on the observer having run by
  // the time RoundTrip returns.
  o.observer = [&](const TransferTimings& t) {
    std::lock_guard lock(mu);
    seen.push_back(t);
  };
  auto pool = NewPooledTransport(o);
  ASSERT_TRUE(pool->RoundTrip(get("/pool/timed")).ok());
  ASSERT_TRUE(pool->RoundTrip(get("/pool/timed")).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].reused);
  EXPECT_TRUE(seen[0].looked_up && seen[0].dialed && seen[0].dial_ok && seen[0].handshaked && seen[0].handshake_ok);
  EXPECT_GT(seen[0].get_conn_s, 0);
  EXPECT_TRUE(seen[1].reused);
  EXPECT_FALSE(seen[1].dialed);
}

TEST_F(PooledTransportTest, ManyCallersShareThePool) {
  peer.Script("/pool/many", *lib::json::Parse(R"([{"status":200,"body":"ok"}])"));
  PoolOptions o = options();
  o.per_host = 4;
  auto pool = NewPooledTransport(o);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = pool->RoundTrip(get("/pool/many"));
        if (r.ok() && r->status == 200 && r->body == "ok") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 120);
  // An upper bound, not an exact count: 12 threads compete for 4 transfers, and fewer connections
  // may be enough to serve them.
  EXPECT_LE(pool->Dials(), 4u) << "no more connections than transfers at once";
}

}  // namespace
}  // namespace lib::tavrin::httpx
