/*
 * Tests the expression cache through its counters and through the identity of the shared pointers
 * it returns. Most cases build a small cache of their own, which keeps their counts exact; the
 * syntax, death and exposition tests use the process-wide one. That cache keeps its state between
 * tests, so its exact hit and miss counts are not asserted.
 */
#include "lib/tavrin/utils/regexpx/regexpx.h"

#include <gtest/gtest.h>

#include "lib/observability/metrics/registry.h"
#include "lib/observability/metrics/text_format.h"
#include "testing/promtool.h"

namespace lib::tavrin::utils::regexpx {
namespace {

TEST(RegexpCacheTest, CountsHitsMissesAndEvictions) {
  RegexpCache cache(3);
  auto a = cache.Get("^a$");
  ASSERT_TRUE(a.ok());
  auto again = cache.Get("^a$");
  EXPECT_EQ(*a, *again) << "a hit hands out the cached expression";
  EXPECT_EQ(cache.Misses(), 1);
  EXPECT_EQ(cache.Hits(), 1);
  // Three more misses bring the total to four, and the fourth entry exceeds the capacity of 3, so
  // "^a$" is pushed out.
  for (const char* p : {"^b$", "^c$", "^d$"}) ASSERT_TRUE(cache.Get(p).ok());
  EXPECT_EQ(cache.Evictions(), 1);
  EXPECT_EQ(cache.LiveItems(), 3);
  ASSERT_TRUE(cache.Get("^a$").ok());  // evicted as the least recently used
  EXPECT_EQ(cache.Misses(), 5);
  EXPECT_FALSE(cache.Get("(").ok());
  EXPECT_EQ(cache.Misses(), 5) << "a failed compile is not counted";
}

TEST(RegexpCacheTest, PatternsWithTheSameHashKeepTheirOwnExpressions) {
  // A constant hash forces both patterns into one bucket, so only the comparison of the pattern
  // text can keep them apart.
  RegexpCache cache(10, [](std::string_view) { return uint64_t{7}; });
  auto x = cache.Get("^x$");
  auto y = cache.Get("^y$");
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_NE(*x, *y);
  EXPECT_TRUE(RE2::FullMatch("y", **y));
  EXPECT_FALSE(RE2::FullMatch("y", **x));
  EXPECT_EQ(cache.Misses(), 2);
}

TEST(RegexpCacheTest, SyntaxMeaningOfClassesAndAnchors) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {R"(^\w+$)", "a_Z9", true}, {R"(^\w$)", "é", false},  {R"(^\s$)", "\f", true}, {R"(^\s$)", "\v", false},
      {"^a$", "a\n", false},      {"[^&\\s]", "\n", false},  {"b", "abc", true},
  };
  for (const Case& c : cases) {
    auto m = MatchString(c.pattern, c.text);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " on " << c.text;
  }
}

// The statement runs in a child process, so the abort does not end the test run. The expected
// texts are themselves regular expressions, hence the extra escapes; the second pattern holds a
// backquote and a newline and so takes the double-quoted form.
TEST(RegexpCacheDeathTest, MustCompileStopsOnABadPattern) {
  EXPECT_DEATH(MustCompile("a(b"), "regexpx: MustCompile\\(`a\\(b`\\): error parsing regexp");
  EXPECT_DEATH(MustCompile("`(\n"), "regexpx: MustCompile\\(\"`\\(\\\\n\"\\)");
}

TEST(RegexpCacheTest, NoCacheCompilesEveryTime) {
  RegexpCache cache(0);
  auto a = cache.Get("^a$");
  auto b = cache.Get("^a$");
  EXPECT_NE(*a, *b);
  // With capacity 0, Get returns before it reaches any counter.
  EXPECT_EQ(cache.Misses(), 0);
}

TEST(RegexpCacheTest, ProcessCacheMetricsAreExposed) {
  // Creates the process-wide cache if no earlier test has, which also registers its metrics.
  ASSERT_TRUE(Compile("^metrics$").ok());
  auto text = lib::observability::metrics::GatherText(lib::observability::metrics::DefaultRegistry());
  ASSERT_TRUE(text.ok());
  // Names that end in a space accept any value. Evictions must be 0, since these tests use far
  // fewer than 2500 patterns.
  for (const char* want : {"tavrin_v11_client_cache_miss_total ", "tavrin_v11_client_cache_hit_total ",
                           "tavrin_v11_client_cache_eviction_total 0", "tavrin_v11_client_cache_live_items ",
                           "tavrin_v11_client_cache_default_items 2500",
                           "# HELP tavrin_v11_client_cache_miss_total Tavrin v11 regexpx cache miss total"}) {
    EXPECT_NE(text->find(want), std::string::npos) << want;
  }
  auto report = ambry::testing::PromtoolCheck(*text);
  EXPECT_EQ(report.status, 0) << report.output;
}

}  // namespace
}  // namespace lib::tavrin::utils::regexpx
