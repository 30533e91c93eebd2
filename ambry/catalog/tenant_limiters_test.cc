// The limiters of the multi-tenant strategy on the fake clock: rate limits,
// quotas on cached sizes, the registries and the choice of strategy.
#include "ambry/catalog/tenant_limiters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ambry/catalog/limiter.h"
#include "ambry/catalog/multi_tenant_limiter.h"
#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "lib/runtime/fake_clock.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

using namespace std::chrono_literals;
using lib::runtime::FakeClock;

// Sizes here count in powers of two: storage limits are given in MiB, while the read and write
// settings count in units of 1000 bytes.
constexpr int64_t kMiB = int64_t{1} << 20;

// The limiters take their settings from the global cfg::Db, so each test works on it directly.
// Saving a copy before the test and putting it back afterwards keeps one test's limits from
// reaching the next.
class LimitersTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = cfg::Db; }
  void TearDown() override { cfg::Db = saved_; }

  // Shared, because every limiter made from it keeps its own reference and reads the time through
  // it while the test moves it. GoogleTest builds a new fixture for each test, so no test inherits
  // another's time.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();

 private:
  cfg::DbConfig saved_;
};

// The OrWait kinds wait for one token where the plain kinds refuse; kStorage looks at a cached
// size and not at a rate.
enum class Op { kRead, kReadOrWait, kWrite, kWriteOrWait, kStorage };

// One call to the strategy and its expected outcome. Steps of a case share limiters and clock, so
// each depends on the tokens and the penalty time left by those before it.
struct Step {
  Op op;
  int64_t size;  // bytes; for kStorage the cached database size
  // A default-made Error stands for success.
  lib::Error want;
  // Applied before the step's own time measurement starts, so it never counts as waiting.
  std::chrono::nanoseconds advanceBefore = 0s;
  // Time the step itself spent waiting.
  std::chrono::nanoseconds waited = 0s;
};

// Values as they go into cfg::Db: rates and buckets in units of 1000 bytes, limitTimeout in
// seconds, storageLimit in MiB. A field left out is 0, which gives a bucket of size 0 or a quota
// of 0, not an unlimited one.
struct Settings {
  int64_t readLimit = 0, readBucket = 0, limitTimeout = 0;
  int64_t writeLimit = 0, writeBucket = 0;
  int64_t storageLimit = 0;
};

// At 1000 bytes per second one token takes 1ms, which is where the 1ms waits come from. In the
// throttle case the refused read of 10001 sets the penalty time to 5s: at 4999ms a read of 1 byte
// still fails, and at 5000ms the full 10000 pass.
TEST_F(LimitersTest, EdgeCases) {
  const lib::Error ok;
  const lib::Error& read = errors::ErrExceededReadIOLimit;
  const lib::Error& write = errors::ErrExceededWriteIOLimit;
  const lib::Error& storage = errors::ErrExceededStorageQuota;
  // Reads: 1000 bytes per second, a bucket of 10000 bytes.
  const Settings reads{.readLimit = 1, .readBucket = 10, .limitTimeout = 5};
  struct Case {
    const char* name;
    Settings settings;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a read of exactly the bucket passes", reads, {{Op::kRead, 10000, ok}, {Op::kRead, 1, read}}},
      {"one byte more is refused and blocks every read for the throttle time",
       reads,
       {{Op::kRead, 10001, read},
        {Op::kRead, 1, read},
        {Op::kRead, 1, read, 4999ms},
        {Op::kRead, 10000, ok, 1ms}}},
      {"a read that would wait gives its tokens back",
       reads,
       {{Op::kRead, 10000, ok},
        {Op::kRead, 5000, read},
        {Op::kRead, 1, read, 4999ms},
        // 5000 bytes refilled since the bucket emptied, none still owed.
        {Op::kRead, 5000, ok, 1ms}}},
      {"with no throttle time a read larger than the bucket is refused and blocks nothing",
       {.readLimit = 1, .readBucket = 10},
       {{Op::kRead, 10001, read}, {Op::kRead, 10000, ok}}},
      {"an or-wait read waits for one token and passes whole",
       reads,
       {{Op::kRead, 10000, ok}, {Op::kReadOrWait, 8000, ok, 0s, 1ms}}},
      {"a write larger than the bucket is refused and takes nothing",
       {.writeLimit = 1, .writeBucket = 10},
       {{Op::kWrite, 10001, write}, {Op::kWrite, 10000, ok}, {Op::kWrite, 1, write}, {Op::kWrite, 1, ok, 1ms}}},
      {"an or-wait write waits for one token",
       {.writeLimit = 1, .writeBucket = 10},
       {{Op::kWrite, 10000, ok}, {Op::kWriteOrWait, 6000, ok, 0s, 1ms}}},
      {"an or-wait write on a bucket of size 0 fails with the bucket's failure",
       {},
       {{Op::kWriteOrWait, 1, lib::errors::New("token bucket: wait for 1 token exceeds the bucket size 0")}}},
      {"a storage quota of 0 refuses every check", {}, {{Op::kStorage, 0, storage}}},
      {"a tenant exactly at its quota is refused",
       {.storageLimit = 1},
       {{Op::kStorage, kMiB - 1, ok}, {Op::kStorage, kMiB, storage}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::Db.ReadLimit = c.settings.readLimit;
    cfg::Db.ReadBucket = c.settings.readBucket;
    cfg::Db.LimitTimeout = c.settings.limitTimeout;
    cfg::Db.WriteLimit = c.settings.writeLimit;
    cfg::Db.WriteBucket = c.settings.writeBucket;
    cfg::Db.StorageLimit = c.settings.storageLimit;
    // A wait moves the fake clock to its end at once.
    clock_->SetAutoAdvance(true);
    // New registries for every case. A limiter keeps the settings of its first use, so a shared
    // registry would give tenant "t" the limits and the spent tokens of an earlier case.
    TenantLimiters limiters(clock_);
    mTenantLimiter strategy("MultiTenantLimiter", limiters);
    const lib::Context ctx;
    int i = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      clock_->Advance(s.advanceBefore);
      // Taken after advanceBefore, so the difference checked at the end is only the time spent
      // inside the call.
      const auto before = clock_->Now();
      lib::Error got;
      switch (s.op) {
        case Op::kRead: got = strategy.CheckIfReadLimiterAllows("t", ctx, s.size); break;
        case Op::kReadOrWait: got = strategy.CheckIfReadLimiterAllowsOrWait("t", ctx, s.size); break;
        case Op::kWrite: got = strategy.CheckIfWriteLimiterAllows("t", ctx, s.size); break;
        case Op::kWriteOrWait: got = strategy.CheckIfWriteLimiterAllowsOrWait("t", ctx, s.size); break;
        case Op::kStorage:
          // With a size cached the limiter has no reason to ask a database, which this test does
          // not have. The store also makes the limiter on its first use.
          limiters.getStorageLimiter("t").dbSize.store(s.size);
          got = strategy.CheckIfStorageLimiterAllows("t", ctx);
          break;
      }
      EXPECT_EQ(got.Message(), s.want.Message());
      // Refusals are the shared service errors, not look-alikes.
      for (const lib::Error* sentinel : {&read, &write, &storage}) {
        // Equal messages alone would also accept a separate error with the same text. A step that
        // expects success or the bucket's own failure matches none of the three and is compared by
        // message only.
        if (s.want.failure() == sentinel->failure()) {
          EXPECT_TRUE(got.Is(*sentinel));
        }
      }
      EXPECT_EQ(clock_->Now() - before, s.waited);
    }
  }
}

TEST_F(LimitersTest, QuotaLogsTruncatedGiB) {
  // A quota of 1.9 GiB and a size of 1.95 GiB both print as 1.
  cfg::Db.StorageLimit = 1946;
  TenantLimiters limiters(clock_);
  StorageLimiter& limiter = limiters.getStorageLimiter("t");
  limiter.dbSize.store(1997 * kMiB);
  testing::LogCapture log;
  EXPECT_TRUE(limiter.Allow(log.context()).Is(errors::ErrExceededStorageQuota));
  EXPECT_EQ(log.count("storage limit exceeded for tenant : limit=1GiB, currentSize=1GiB"), 1u);
}

TEST_F(LimitersTest, RegistriesKeepOneLimiterPerKey) {
  cfg::Db.ReadBucket = 1;
  TenantLimiters limiters(clock_);
  constexpr int kThreads = 16;
  // Sized before the threads start, so each writes an element of its own and needs no lock. The
  // joins make the writes visible to the checks.
  std::vector<ReadLimiter*> seen(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until all are started, so that their first lookups of "racer" fall
      // together.
      while (!go.load()) {
      }
      seen[i] = &limiters.getReadLimiter("racer");
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  // Equal pointers collapse in the set, so a size of 1 means every thread got the same limiter.
  EXPECT_EQ(std::set<ReadLimiter*>(seen.begin(), seen.end()).size(), 1u);

  // Later settings do not reach an existing limiter.
  cfg::Db.ReadBucket = 2;
  EXPECT_EQ(&limiters.getReadLimiter("racer"), seen[0]);
  EXPECT_EQ(limiters.getReadLimiter("racer").limiter.Burst(), 1000);
  EXPECT_EQ(limiters.getReadLimiter("other").limiter.Burst(), 2000);

  // Collections are keyed by tenant "." collection.
  CollectionLimiter& c = limiters.getCollectionLimiter("t", "a.b");
  EXPECT_EQ(limiters.collectionLimiters.Find("t.a.b"), &c);
  EXPECT_EQ(c.tenant, "t");
  EXPECT_EQ(c.collection, "a.b");
  // Find does not create: making a collection limiter for "t" left the storage registry without an
  // entry.
  EXPECT_EQ(limiters.storageLimiters.Find("t"), nullptr);
}

TEST_F(LimitersTest, ContendedReadsTakeOnlyTheTokensOfReadsThatPassed) {
  // The bucket never refills, so every token taken is accounted for.
  cfg::Db.ReadLimit = 0;
  cfg::Db.ReadBucket = 100;
  cfg::Db.LimitTimeout = 0;
  TenantLimiters limiters(clock_);
  ReadLimiter& limiter = limiters.getReadLimiter("t");
  constexpr int kThreads = 16;
  constexpr int64_t kRead = 7;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> passed{0};
  // Moving time makes each read set a new penalty time, so the
  // compare-and-set of concurrent reads misses.
  std::thread ticker([&] {
    while (!stop.load()) clock_->Advance(1ns);
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < kThreads; ++i) {
    readers.emplace_back([&] {
      // 16 threads with 2000 reads of 7 bytes ask for 224000 bytes, more than twice the 100000 in
      // the bucket. At most 14285 reads can pass, which leaves 5 bytes.
      for (int n = 0; n < 2000; ++n) {
        if (limiter.TryAllow(lib::Context(), kRead).ok()) passed.fetch_add(1);
      }
    });
  }
  for (std::thread& t : readers) t.join();
  // The clock is stopped only after the last read, so time moves during all of them and stands
  // still when the bucket is measured.
  stop = true;
  ticker.join();
  const double left = limiter.limiter.TokensAt(clock_->Now());
  EXPECT_DOUBLE_EQ(100'000 - left, static_cast<double>(passed.load() * kRead));
  EXPECT_LT(left, kRead);  // the bucket was used up
}

// The choice belongs to the process, so this test has to make the first call of SetLimiterStrategy
// in it.
TEST_F(LimitersTest, StrategyDefaultsToMultiTenantAndIsChosenOnce) {
  const std::shared_ptr<limiterStrategy> initial = tenantLimiterStrategy();
  auto* multi = dynamic_cast<mTenantLimiter*>(initial.get());
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->name(), "MultiTenantLimiter");

  testing::LogCapture log;
  // SetLimiterStrategy takes no context, so its lines can be captured only through the global
  // logger.
  const lib::observability::logging::Logger saved = lib::observability::logging::globalLogger();
  lib::observability::logging::SetGlobalLogger(log.logger());
  SetLimiterStrategy("NoSuchLimiter");
  EXPECT_EQ(tenantLimiterStrategy(), initial);
  // ASSERT ends the test here when the line is absent, before the element access below.
  ASSERT_EQ(log.count("Unknown config option"), 1u);
  EXPECT_EQ(testing::LogCapture::text(log.withMessage("Unknown config option")[0], "Type"), "NoSuchLimiter");
  EXPECT_EQ(testing::LogCapture::text(log.withMessage("Unknown config option")[0], "error"), "Invalid Option");
  // The once is used up: a valid name no longer chooses.
  SetLimiterStrategy("SingleTenantLimiter");
  EXPECT_EQ(tenantLimiterStrategy(), initial);
  EXPECT_EQ(log.count("Setting tenant limiter strategy"), 2u);
  EXPECT_EQ(testing::LogCapture::text(log.withMessage("Setting tenant limiter strategy")[1], "type"),
            "SingleTenantLimiter");
  lib::observability::logging::SetGlobalLogger(saved);
}

}  // namespace
}  // namespace ambry
