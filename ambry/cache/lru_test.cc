/*
 * Exercises the LRU's byte accounting, duplicate handling, eviction order and metrics, then the
 * null cache and metric registration. Blob plays a cached record of chosen size and identity, and
 * key fills only the tenant and row text. The LRUTest fixture registers new collectors before each
 * test, so counts start from zero; this has to precede the making of the LRU, which copies the
 * collector pointers on construction.
 */
#include "ambry/cache/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ambry/cache/cache_metrics.h"

namespace ambry::cache {
namespace {

namespace json = lib::json;

// Reports a size without holding that many bytes, so large values cost nothing here. Identity
// returns a view into id_, valid while the blob lives.
class Blob final : public Value {
 public:
  Blob(size_t size, std::string id = "") : size_(size), id_(std::move(id)) {}
  size_t Size() const override { return size_; }
  std::string_view Identity() const override { return id_; }

 private:
  size_t size_;
  std::string id_;
};

ValuePtr blob(size_t size, std::string id = "") { return std::make_shared<Blob>(size, std::move(id)); }

Key key(std::string tenant, std::string row) {
  Key k;
  k.Tenant = std::move(tenant);
  k.LookupKeys = std::move(row);
  return k;
}

class LRUTest : public ::testing::Test {
 protected:
  void SetUp() override { Register("test", registry_); }

  static double gauge(const std::shared_ptr<obs::GaugeVec>& v, std::string_view tenant) {
    return v->WithLabelValues({tenant}).Value();
  }
  static double counter(const std::shared_ptr<obs::CounterVec>& v, std::string_view tenant) {
    return v->WithLabelValues({tenant}).Value();
  }

  obs::Registry registry_;
};

TEST_F(LRUTest, ValuesUnderOneKeyCountTheKeyOnce) {
  LRU lru(1000);
  EXPECT_EQ(CacheMaxSize->WithLabelValues({}).Value(), 1000);
  const Key k = key("t", "row");  // 4 + ... bytes
  // The first Add is charged 4 + 10 bytes, the second only 20, giving 34 in all.
  lru.Add(k, blob(10, "a"));
  lru.Add(k, blob(20, "b"));
  EXPECT_EQ(lru.SizeBytes(), static_cast<int64_t>(k.Size() + 30));
  EXPECT_EQ(gauge(CacheSize, "t"), static_cast<double>(k.Size() + 30));
  EXPECT_EQ(gauge(CacheCount, "t"), 2);
  auto [values, found] = lru.Get(k);
  ASSERT_TRUE(found);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]->Size(), 10u);
  EXPECT_EQ(values[1]->Size(), 20u);
  EXPECT_EQ(counter(CacheHits, "t"), 1);

  lru.Delete(k);
  EXPECT_EQ(lru.SizeBytes(), 0);
  EXPECT_EQ(gauge(CacheSize, "t"), 0);
  EXPECT_EQ(gauge(CacheCount, "t"), 0) << "the count follows the values";
  EXPECT_EQ(counter(CacheEvictions, "t"), 0) << "a deletion is no eviction";
  EXPECT_FALSE(lru.Get(k).second);
  EXPECT_EQ(counter(CacheMisses, "t"), 1);
}

TEST_F(LRUTest, SameIdentityUnderOneKeyIsAddedOnce) {
  LRU lru(1000);
  const Key k = key("t", "row");
  lru.Add(k, blob(10, "u1/k1"));
  lru.Add(k, blob(10, "u1/k1"));
  lru.Add(k, blob(10, "u1/k2"));
  lru.Add(k, blob(5));  // no identity: always added
  lru.Add(k, blob(5));
  // The second u1/k1 is dropped; u1/k1, u1/k2 and the two blobs without identity remain, 10 + 10 +
  // 5 + 5 bytes.
  EXPECT_EQ(lru.Get(k).first.size(), 4u);
  EXPECT_EQ(lru.SizeBytes(), static_cast<int64_t>(k.Size() + 30));
  EXPECT_EQ(gauge(CacheCount, "t"), 4);
}

// Eight threads add the same 100 identities, 800 calls in all. The identity check and the
// insertion happen under one lock, so 100 values of 1 byte remain.
TEST_F(LRUTest, ConcurrentAddsOfOneRecordKeepOne) {
  LRU lru(1 << 20);
  const Key k = key("t", "row");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) lru.Add(k, blob(1, "u/" + std::to_string(j)));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lru.Get(k).first.size(), 100u);
  EXPECT_EQ(lru.SizeBytes(), static_cast<int64_t>(k.Size() + 100));
}

TEST_F(LRUTest, EvictsLeastRecentlyUsedFirst) {
  const Key a = key("t", "a"), b = key("t", "b"), c = key("u", "c");
  // Keys are 2 bytes, so an entry takes 12 and the cache, at 36, holds exactly three.
  const int64_t each = static_cast<int64_t>(a.Size()) + 10;
  LRU lru(3 * each);
  lru.Add(a, blob(10));
  lru.Add(b, blob(10));
  lru.Add(c, blob(10));
  EXPECT_EQ(lru.Len(), 3u);
  EXPECT_TRUE(lru.Get(a).second);  // a is now the most recent
  // From most to least recent the order is now a, c, b, so the 12 bytes of d push out b.
  lru.Add(key("u", "d"), blob(10));
  EXPECT_FALSE(lru.Get(b).second) << "the second oldest goes after a hit on the oldest";
  // These two hits also reorder the list to c, a, d, which sets up the eviction below.
  EXPECT_TRUE(lru.Get(a).second);
  EXPECT_TRUE(lru.Get(c).second);
  EXPECT_EQ(lru.SizeBytes(), 3 * each);
  EXPECT_EQ(counter(CacheEvictions, "t"), 1);
  EXPECT_EQ(counter(CacheEvictions, "u"), 0);
  EXPECT_EQ(gauge(CacheSize, "t"), static_cast<double>(each));
  EXPECT_EQ(gauge(CacheSize, "u"), static_cast<double>(2 * each));

  // One eviction call removes as many entries as it takes.
  lru.Add(key("v", "big"), blob(static_cast<size_t>(2 * each)));
  // The new entry's 4 + 24 bytes lifted the total from 36 to 64; d, a and c went in turn (52, 40,
  // 28) before it fitted. Two of them belong to u.
  EXPECT_EQ(lru.Len(), 1u);
  EXPECT_EQ(counter(CacheEvictions, "u"), 2);
}

// The entry of 1004 bytes is added first and then evicted as the last in the list, so it counts as
// one eviction and the gauge returns to 0.
TEST_F(LRUTest, ValueLargerThanCapacityIsEvictedAtOnce) {
  LRU lru(100);
  const Key k = key("t", "row");
  lru.Add(k, blob(1000));
  EXPECT_FALSE(lru.Get(k).second);
  EXPECT_EQ(lru.SizeBytes(), 0);
  EXPECT_EQ(lru.Len(), 0u);
  EXPECT_EQ(counter(CacheEvictions, "t"), 1);
  EXPECT_EQ(gauge(CacheSize, "t"), 0);
}

// The 4-byte entry is evicted, then the loop must stop at the empty list although 0 is still above
// -1.
TEST_F(LRUTest, NegativeCapacityKeepsNothing) {
  LRU lru(-1);
  lru.Add(key("t", "row"), blob(0));
  EXPECT_EQ(lru.Len(), 0u);
  EXPECT_EQ(lru.SizeBytes(), 0);
}

TEST_F(LRUTest, DeleteOfAbsentKeyChangesNothing) {
  LRU lru(100);
  lru.Add(key("t", "a"), blob(1));
  const int64_t before = lru.SizeBytes();
  lru.Delete(key("t", "b"));
  EXPECT_EQ(lru.SizeBytes(), before);
  EXPECT_EQ(counter(CacheMisses, "t"), 0);
  EXPECT_EQ(counter(CacheEvictions, "t"), 0);
}

TEST(LRUWithoutMetrics, WorksBeforeRegister) {
  // A cache made while the collectors are absent updates none.
  auto saved = std::tuple(CacheMaxSize, CacheSize, CacheCount, CacheHits, CacheMisses, CacheEvictions);
  CacheMaxSize = nullptr, CacheSize = nullptr, CacheCount = nullptr;
  CacheHits = nullptr, CacheMisses = nullptr, CacheEvictions = nullptr;
  LRU lru(10);
  lru.Add(key("t", "a"), blob(1));
  EXPECT_TRUE(lru.Get(key("t", "a")).second);
  EXPECT_FALSE(lru.Get(key("t", "b")).second);
  // At 102 bytes against a capacity of 10, this runs the eviction path with null collectors.
  lru.Add(key("t", "c"), blob(100));
  // Puts back the process-wide variables; EXPECT does not return early, so this line is reached
  // even after a failed check.
  std::tie(CacheMaxSize, CacheSize, CacheCount, CacheHits, CacheMisses, CacheEvictions) = saved;
}

TEST(NullCache, StoresNothingAndMovesNoMetric) {
  obs::Registry registry;
  Register("nulltest", registry);
  NullCache c;
  c.Add(key("t", "a"), blob(1));
  EXPECT_FALSE(c.Get(key("t", "a")).second);
  c.Delete(key("t", "a"));
  // Collectors without a series give no family, so an empty result shows that the null cache
  // touched none.
  auto families = registry.Gather();
  ASSERT_TRUE(families.ok());
  EXPECT_TRUE(families->empty()) << "no series was made";
}

TEST(Register, NamesHelpAndLabels) {
  obs::Registry registry;
  Register("ambry", registry);
  // Making the cache sets the maximum size, and the calls after it bring a hit, a miss and
  // evictions, so all six families have a series to show.
  LRU lru(64);
  lru.Add(key("t", "a"), blob(1));
  (void)lru.Get(key("t", "a"));
  (void)lru.Get(key("t", "b"));
  lru.Add(key("t", "big"), blob(100));
  auto families = registry.Gather();
  ASSERT_TRUE(families.ok());
  std::vector<std::string> got;
  for (const auto& f : *families) got.push_back(f.name + " | " + f.help);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ambry_lookups_cache_entries | Total number of cached values, partitioned by tenant",
                     "ambry_lookups_cache_evictions_total | Count of cache evictions, partitioned by tenant",
                     "ambry_lookups_cache_hits_total | Count of cache hits, partitioned by tenant",
                     "ambry_lookups_cache_max_size_bytes | Total configured size in bytes of lookup cache",
                     "ambry_lookups_cache_misses_total | Count of cache misses, partitioned by tenant",
                     "ambry_lookups_cache_size_bytes | Total size in bytes of cached values, partitioned by tenant"}));
  // The names are already taken on this registry, so new collectors under them are refused.
  EXPECT_THROW(Register("ambry", registry), std::logic_error);
}

}  // namespace
}  // namespace ambry::cache
