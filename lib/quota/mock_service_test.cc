/*
 * Exercises the mock service, its lease time text and the QuotaMap behind it, with no network and
 * no real waiting. The lease test runs on a FakeClock pinned to 2024-01-02 03:04:05, so ids and
 * expiry texts can be compared as whole strings. The quota tests write through the service or
 * straight into the map and read back, with the threshold as the mark that tells one quota from
 * another.
 */
#include "lib/quota/mock_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/runtime/fake_clock.h"

namespace lib::quota {
namespace {

using namespace std::chrono_literals;

// Steady time starts at 100h, unrelated to the wall time, so the m=+0.000000000 expected below
// shows that the offset does not count from the steady clock's own zero.
std::shared_ptr<runtime::FakeClock> ClockAt2024() {
  return std::make_shared<runtime::FakeClock>(
      runtime::SteadyTime(100h),
      runtime::WallTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 2).time_since_epoch() + 3h + 4min + 5s));
}

TEST(LeaseTimeTextTest, Forms) {
  const Time t = Time(std::chrono::sys_days(std::chrono::year(2024) / 1 / 2).time_since_epoch()) + 3h + 4min + 5s;
  struct Case {
    Time t;
    std::optional<std::chrono::nanoseconds> mono;
    const char* text;
  };
  // The wall fraction drops trailing zeros (250ms prints .25), while the m= part keeps nine
  // decimals (1500ms prints 1.500000000).
  for (const Case& c : {Case{t, std::nullopt, "2024-01-02 03:04:05 +0000 UTC"},
                        Case{t + 250ms, std::nullopt, "2024-01-02 03:04:05.25 +0000 UTC"},
                        Case{t + 1ns, 1500ms, "2024-01-02 03:04:05.000000001 +0000 UTC m=+1.500000000"}}) {
    EXPECT_EQ(LeaseTimeText(c.t, c.mono), c.text);
  }
}

TEST(MockServiceTest, Leases) {
  auto clock = ClockAt2024();
  auto s = NewMockService(std::make_shared<QuotaMap>(), clock);
  auto first = s->AcquireLease("q", {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Id, "q.2024-01-02 03:04:05 +0000 UTC m=+0.000000000");
  // With no expiry in the body the lease ends one second after the clock's current time.
  EXPECT_EQ(first->ExpiresAt, "2024-01-02 03:04:06 +0000 UTC m=+1.000000000");
  clock->Advance(1500ms);
  auto second = s->AcquireLease("q", AcquireLeaseBody{std::nullopt, "2024-01-02T04:00:00.5Z"});
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->Id, first->Id);
  EXPECT_EQ(second->Id.rfind("q.", 0), 0u);
  // An expiry given as text is reprinted without the m= part, since it does not come from a clock
  // reading.
  EXPECT_EQ(second->ExpiresAt, "2024-01-02 04:00:00.5 +0000 UTC");

  auto extended = s->ExtendLease("q", first->Id, {});
  ASSERT_TRUE(extended.ok());
  EXPECT_EQ(extended->Id, first->Id);
  // The extension counts from the clock, not from the old expiry: 03:04:05 plus the 1.5s advance
  // plus one second gives 03:04:07.5.
  EXPECT_EQ(extended->ExpiresAt, "2024-01-02 03:04:07.5 +0000 UTC m=+2.500000000");
  EXPECT_FALSE(s->ReleaseLease("q", first->Id));
  EXPECT_FALSE(s->AllowRate("q", {}));
}

Quota Q(std::string name, QuotaDimensions d, int32_t threshold) { return Quota{std::move(d), std::move(name), threshold, {}}; }

TEST(QuotaMapTest, Lookups) {
  QuotaMap m;
  m.Add("q", Q("q", {{"tenant", "acme"}}, 1));
  m.Add("q", Q("q", {{"tenant", "other"}, {"region", "eu"}}, 2));
  m.Add("q", Q("q", {{"tenant", "*"}}, 9));
  struct Case {
    const char* name;
    std::string quota;
    DimensionFilter filter;
    std::vector<int32_t> thresholds;
  };
  // Thresholds 1 and 9 have no region, so accepting the empty value picks both. An empty list of
  // accepted values matches nothing, so the lookup falls back to the "*" quota, 9.
  const Case cases[] = {
      {"unknown name", "nope", {}, {}},
      {"empty filter", "q", {}, {1, 2, 9}},
      {"one match", "q", {{"tenant", {"acme"}}}, {1}},
      {"any of the values", "q", {{"tenant", {"acme", "other"}}}, {1, 2}},
      {"missing dimension is empty", "q", {{"region", {""}}}, {1, 9}},
      {"no match gives the default", "q", {{"tenant", {"zzz"}}}, {9}},
      {"no accepted values", "q", {{"tenant", {}}}, {9}},
  };
  for (const Case& c : cases) {
    auto got = m.Get(c.quota, c.filter);
    ASSERT_TRUE(got.ok());
    std::vector<int32_t> th;
    for (const Quota& q : *got) th.push_back(q.Threshold);
    EXPECT_EQ(th, c.thresholds) << c.name;
    // The read lock is free again.
    std::thread([&] { m.Add("other", Q("other", {}, 0)); }).join();
  }

  QuotaMap nodefault;
  nodefault.Add("q", Q("q", {{"tenant", "acme"}}, 1));
  // Without a default quota the fallback yields an empty list, not an error.
  EXPECT_TRUE(nodefault.Get("q", {{"tenant", {"x"}}})->empty());

  m.DeleteMatches("q", {{"tenant", {"acme"}}});
  EXPECT_EQ(m.Get("q", {})->size(), 2u);
  // An empty filter matches all quotas of the name.
  m.DeleteMatches("q", {});
  EXPECT_TRUE(m.Get("q", {})->empty());
  m.DeleteMatches("absent", {});
  m.Set("s", {Q("s", {}, 3)});
  EXPECT_EQ(m.Get("s", {{"tenant", {"a"}}})->at(0).Threshold, 3);  // no dimensions: a default
  m.Delete("s");
  EXPECT_TRUE(m.Get("s", {})->empty());
}

TEST(MockServiceTest, Quotas) {
  auto qm = std::make_shared<QuotaMap>();
  auto s = NewMockService(qm);
  EXPECT_EQ(s->UpsertQuota("q", {}).Message(), "Threshold is a required field");
  // The refused upsert must leave the map untouched.
  EXPECT_TRUE(qm->Get("q", {})->empty());
  ASSERT_FALSE(s->UpsertQuota("q", UpsertQuotaBody{QuotaDimensions{{"tenant", "a"}}, 4}));
  // Same dimensions again: the mock keeps both entries, so thresholds 4 and 5 are listed in that
  // order.
  ASSERT_FALSE(s->UpsertQuota("q", UpsertQuotaBody{QuotaDimensions{{"tenant", "a"}}, 5}));
  auto all = s->GetQuotas("q", nullptr);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Threshold, 4);
  EXPECT_EQ((*all)[1].Name, "q");
  GetQuotasQueryParams p{{{"tenant", {"a"}}}};
  EXPECT_EQ(s->GetQuotas("q", &p)->size(), 2u);
  EXPECT_FALSE(s->DeleteQuota("q", nullptr));
  EXPECT_TRUE(s->GetQuotas("q", nullptr)->empty());
}

}  // namespace
}  // namespace lib::quota
