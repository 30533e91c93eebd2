/*
 * Exercises the jitter arithmetic, the TCP probe and the retry loop. Probe tests use a real
 * loopback listener, while the loop tests run on a fake clock, so minutes of back-off pass without
 * real waiting. DiscoveryRun wires that clock, a fixed random draw and a scripted lookup into the
 * dependencies, and the tests then compare the recorded sleeps and lookup count with the expected
 * back-off.
 */
#include "lib/wendle/telemetry/discovery.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "lib/errors/error.h"
#include "lib/runtime/fake_clock.h"

namespace lib::wendle::telemetry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A listening socket on 127.0.0.1; its port.
class Listening {
 public:
  Listening() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still zero, so the kernel picks a free one; getsockname reads it
    // back below.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing calls accept: the kernel completes connections into the backlog, which is enough for
    // a probe that only connects and closes.
    EXPECT_EQ(listen(fd_, 4), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listening() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // Resetting the descriptor makes a second Close harmless, as when a test closes early and the
    // destructor runs later.
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(JitteredWait, StaysWithinHalfOfTheBaseEitherWay) {
  struct Case {
    double random;
    nanoseconds want;
  } cases[] = {{0.0, milliseconds(50)}, {0.5, milliseconds(100)}, {0.999999, milliseconds(150)}};
  for (const Case& c : cases) {
    // The tolerance is 1000 ns because a draw of 0.999999 gives 149.9999 ms, 100 ns short of the
    // 150 ms listed.
    EXPECT_NEAR(static_cast<double>(jitteredWait(milliseconds(100), 0.5, c.random).count()),
                static_cast<double>(c.want.count()), 1e3)
        << c.random;
  }
}

TEST(ProbeService, ConnectsOverTcpOnlyToAListener) {
  Listening l;
  const std::string open = "127.0.0.1:" + std::to_string(l.port());
  EXPECT_FALSE(probeService({"tcp", open}));
  // The address does accept connections, so this failure comes from the transport alone.
  EXPECT_TRUE(probeService({"uds", open}));
  EXPECT_TRUE(probeService({"tcp", "127.0.0.1"}));
  l.Close();
  // The same address that connected above must now fail, which shows that the probe really depends
  // on the listener.
  EXPECT_TRUE(probeService({"tcp", open}));
}

struct DiscoveryRun {
  lib::runtime::FakeClock clock;
  std::atomic<int> asked{0};
  DiscoveryDeps deps;
  DiscoveryRun(std::function<lib::Result<DiscoveredService>()> answer, double random) {
    // With auto-advance a sleep moves the fake clock forward instead of blocking the test.
    clock.SetAutoAdvance(true);
    deps.clock = &clock;
    deps.random = [random] { return random; };
    // The lookup captures this and deps.clock points at a member, so a run must stay where it was
    // constructed.
    deps.discover = [this, answer](const lib::Context&, const std::string& sidecar,
                                   const std::string& service) -> lib::Result<DiscoveredService> {
      EXPECT_EQ(sidecar, "quorvel-collector");
      EXPECT_EQ(service, "quorvel_telemetry");
      ++asked;
      return answer();
    };
  }
};

TEST(DiscoverCollector, ReturnsTheLocationOnceTheProbeSucceeds) {
  Listening l;
  const std::string at = "127.0.0.1:" + std::to_string(l.port());
  int calls = 0;
  // Two failed lookups precede the good one, and a draw of 0.5 leaves each wait equal to its base,
  // hence sleeps of exactly 100 and 200 ms.
  DiscoveryRun run(
      [&]() -> lib::Result<DiscoveredService> {
        if (++calls < 3) return lib::errors::New("no such service");
        return DiscoveredService{"tcp", at};
      },
      0.5);
  EXPECT_EQ(discoverCollector(lib::Context::Background(), run.deps), at);
  EXPECT_EQ(run.asked.load(), 3);
  EXPECT_EQ(run.clock.Sleeps(), (std::vector<nanoseconds>{milliseconds(100), milliseconds(200)}));
}

// A broker answer over "uds" fails every probe: the retry doubles its wait
// up to 300 s and gives up before 15 minutes have passed.
TEST(DiscoverCollector, GivesUpWithEmptyTextAfterFifteenMinutes) {
  struct Case {
    double random;
    double factor;  // of the base wait
  } cases[] = {{0.5, 1.0}, {0.0, 0.5}, {0.999999, 1.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.random);
    DiscoveryRun run([] { return DiscoveredService{"uds", "/run/collector.sock"}; }, c.random);
    const auto start = run.clock.Now();
    EXPECT_EQ(discoverCollector(lib::Context::Background(), run.deps), "");
    const std::vector<nanoseconds> sleeps = run.clock.Sleeps();
    // Twelve doublings from 0.1 s up to 204.8 s add up to 409.5 s. At factor 1.5 that is 614.25 s,
    // and another 450 s would pass 900 s, so twelve is the smallest count; factor 1.0 allows 13
    // and factor 0.5 allows 16.
    ASSERT_GE(sleeps.size(), 12u);
    nanoseconds base = milliseconds(100);
    for (nanoseconds s : sleeps) {
      // The 1 ms tolerance covers the draw of 0.999999, which falls 0.3 ms short of 450 s at the
      // largest base.
      EXPECT_NEAR(static_cast<double>(s.count()), c.factor * static_cast<double>(base.count()), 1e6);
      base = std::min<nanoseconds>(base * 2, seconds(300));
    }
    EXPECT_LE(run.clock.Now() - start, std::chrono::minutes(15));
    // The next wait would have passed the limit.
    EXPECT_GT(run.clock.Now() - start + nanoseconds(static_cast<int64_t>(c.factor * base.count())),
              std::chrono::minutes(15));
    // Each sleep follows one lookup, and the last lookup is followed by giving up rather than by a
    // sleep.
    EXPECT_EQ(run.asked.load(), static_cast<int>(sleeps.size()) + 1);
  }
}

TEST(DiscoverCollector, StopsAtOnceWhenTheContextEnds) {
  lib::runtime::FakeClock clock;  // never advanced: the wait would last for ever
  DiscoveryDeps deps;
  deps.clock = &clock;
  deps.discover = [](const lib::Context&, const std::string&, const std::string&) -> lib::Result<DiscoveredService> { return lib::errors::New("down"); };
  auto [ctx, cancel] = lib::WithCancel(lib::Context::Background());
  std::thread canceller([&clock, cancel = cancel] {
    // Waiting for a sleeper ensures that the cancel lands during the back-off wait, not before the
    // loop's first context check.
    clock.WaitForSleepers(1);
    cancel();
  });
  EXPECT_EQ(discoverCollector(ctx, deps), "");
  // The thread uses the local clock, so it must finish before the clock is destroyed.
  canceller.join();
}

}  // namespace
}  // namespace lib::wendle::telemetry
