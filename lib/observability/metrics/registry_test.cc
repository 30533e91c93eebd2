/*
 * Checks the registry's admission rules and the labelled metric vectors that feed it. The registry
 * tests register collectors with equal, conflicting or separate descriptors, then look at the kind
 * of refusal or at the gathered text. The vector tests update children looked up by label values,
 * some from several threads at once, and compare the totals exactly.
 */
#include "lib/observability/metrics/registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "lib/observability/metrics/text_format.h"
#include "lib/observability/metrics/vec.h"

namespace lib::observability::metrics {
namespace {

// Each call makes a new collector object, so two calls with equal arguments differ in identity but
// have equal descriptors. The default label lets most callers leave the shape out.
std::shared_ptr<CounterVec> counter(const std::string& name, const std::string& help,
                                    std::vector<std::string> labels = {"format"}) {
  return std::make_shared<CounterVec>(Opts{.name = name, .help = help}, std::move(labels));
}

TEST(Registry, RefusesDuplicateRegistration) {
  Registry registry;
  auto first = counter("trace_injection_total", "How many.");
  ASSERT_FALSE(registry.Register(first));

  // The same collector again, and a new family of the same name and shape.
  for (const auto& again : {first, counter("trace_injection_total", "How many.")}) {
    // Both rounds must fail alike: the registry compares descriptors and not pointers, so a second
    // object of the same shape is as much a duplicate as the first one itself.
    Error err = registry.Register(again);
    ASSERT_TRUE(err);
    const auto* dup = err.As<AlreadyRegisteredFailure>();
    ASSERT_NE(dup, nullptr) << err.Message();
    // The failure hands back the collector that was registered first, which lets a caller go on
    // using it.
    EXPECT_EQ(dup->existing, first);
    EXPECT_EQ(err.Message(), "duplicate metrics collector registration attempted");
  }

  // Same name with another help text or other labels: refused, not a duplicate.
  for (const auto& other : {counter("trace_injection_total", "Other help."),
                            counter("trace_injection_total", "How many.", {"kind"})}) {
    Error err = registry.Register(other);
    ASSERT_TRUE(err);
    // The id is the same here, but help or label names differ. That mismatch is reported before
    // the duplicate lookup, so the error has another type.
    EXPECT_EQ(err.As<AlreadyRegisteredFailure>(), nullptr);
    EXPECT_NE(err.Message().find("different label names or a different help string"), std::string::npos);
  }

  // The same refusal as above, turned into an exception by MustRegister.
  EXPECT_THROW(registry.MustRegister(counter("trace_injection_total", "How many.")), std::logic_error);
  EXPECT_NO_THROW(registry.MustRegister(counter("other_total", "Other.")));
}

TEST(Registry, ConstLabelsSeparateDescriptors) {
  // Two pool collectors of one name differ by their constant label.
  struct Pool : Collector {
    explicit Pool(std::string db)
        : desc(std::make_shared<const Desc>("connections_open", "Open.", MetricType::kGauge,
                                            std::vector<std::string>{}, Labels{{"db_name", std::move(db)}})) {}
    // Describe and Collect share one descriptor, so the collected series has the identity that was
    // registered.
    void Describe(std::vector<DescPtr>& out) const override { out.push_back(desc); }
    void Collect(std::vector<Metric>& out) const override { out.push_back(ConstMetric(desc, 1)); }
    DescPtr desc;
  };
  Registry registry;
  EXPECT_FALSE(registry.Register(std::make_shared<Pool>("a")));
  EXPECT_FALSE(registry.Register(std::make_shared<Pool>("b")));
  // The constant label value is part of the id: "a" and "b" can coexist under one name, while a
  // second "a" repeats a registered id.
  EXPECT_TRUE(registry.Register(std::make_shared<Pool>("a")));
  auto text = GatherText(registry);
  ASSERT_TRUE(text.ok());
  // One HELP and TYPE header covers both collectors, since samples are grouped by name and then
  // sorted by label value.
  EXPECT_EQ(*text,
            "# HELP connections_open Open.\n# TYPE connections_open gauge\n"
            "connections_open{db_name=\"a\"} 1\nconnections_open{db_name=\"b\"} 1\n");
}

TEST(Registry, GatherRefusesDuplicateSeriesOfUncheckedCollector) {
  struct Twice : Collector {
    DescPtr desc = std::make_shared<const Desc>("x", "X.", MetricType::kGauge, std::vector<std::string>{});
    // Without descriptors registration has nothing to refuse, which leaves the repeated series to
    // be caught by Gather.
    void Describe(std::vector<DescPtr>&) const override {}
    void Collect(std::vector<Metric>& out) const override {
      out.push_back(ConstMetric(desc, 1));
      out.push_back(ConstMetric(desc, 2));
    }
  };
  Registry registry;
  ASSERT_FALSE(registry.Register(std::make_shared<Twice>()));
  EXPECT_FALSE(registry.Gather().ok());
}

TEST(Vec, ConcurrentUpdatesSumExactly) {
  auto requests = counter("requests_total", "Requests.", {"method"});
  auto active = std::make_shared<GaugeVec>(Opts{.name = "active", .help = "Active."}, std::vector<std::string>{"m"});
  auto latency = std::make_shared<HistogramVec>(HistogramOpts{{.name = "lat", .help = "L."}, {1, 2}},
                                                std::vector<std::string>{"m"});
  // The counts are fixed so that the expected totals can be worked out exactly: 8 threads with
  // 20000 rounds each give 160000 updates.
  constexpr int kThreads = 8, kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Half the updates look the child up each time, half reuse it.
        requests->WithLabelValues({i % 2 ? "GET" : "PUT"}).Inc();
        // The reference is used for three updates in a row while other threads look up and update
        // the same child.
        auto& g = active->WithLabelValues({"x"});
        g.Inc();
        g.Add(0.5);
        // Each round adds 1 and 0.5 and takes away 1.5, so the net change is 0. All the steps are
        // multiples of 0.5, which a double holds exactly, so no rounding error can build up in any
        // interleaving.
        g.Sub(1.5);
        // Even thread numbers observe under "0" and odd ones under "1", so each child is shared by
        // four threads.
        latency->WithLabelValues({std::to_string(t % 2)}).Observe(i % 3);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Odd rounds count as GET and even ones as PUT, 80000 each. A lost update would make a total
  // smaller.
  EXPECT_EQ(requests->WithLabelValues({"GET"}).Value(), kThreads * kPerThread / 2);
  EXPECT_EQ(requests->WithLabelValues({"PUT"}).Value(), kThreads * kPerThread / 2);
  EXPECT_EQ(active->WithLabelValues({"x"}).Value(), 0);
  std::vector<Bucket> buckets;
  double sum = 0;
  uint64_t count = 0;
  latency->WithLabelValues({"0"}).Snapshot(buckets, sum, count);
  // Four of the eight threads use label "0", so the count is 4 * 20000 = 80000.
  EXPECT_EQ(count, uint64_t{kThreads / 2 * kPerThread});
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[1].cumulative_count, count);  // values 0, 1, 2 are all <= 2
}

TEST(Vec, ProgrammingErrorsThrow) {
  auto c = counter("c_total", "C.", {"a", "b"});
  EXPECT_THROW(c->WithLabelValues({"only one"}), std::invalid_argument);
  EXPECT_THROW(c->WithLabelValues({"1"}).Add(-1), std::invalid_argument);
  // The constructor itself checks names, so these throw before any registry is involved.
  EXPECT_THROW(counter("bad-name", "B."), std::invalid_argument);
  EXPECT_THROW(counter("ok", "B.", {"__reserved"}), std::invalid_argument);
  EXPECT_THROW(counter("ok", "B.", {"a", "a"}), std::invalid_argument);
  // The label "le" is taken by the histogram's own bucket label.
  EXPECT_THROW(HistogramVec(HistogramOpts{{.name = "h"}, {}}, {"le"}), std::invalid_argument);
  // Bucket bounds must increase strictly, so a repeated bound is refused.
  EXPECT_THROW(HistogramVec(HistogramOpts{{.name = "h"}, {1, 1}}, {}), std::invalid_argument);
}

TEST(Vec, InvalidUtf8LabelValueIsReplaced) {
  Registry registry;
  auto c = counter("c_total", "C.", {"method"});
  registry.MustRegister(c);
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is spelled out
  // in the next call, so both calls reach one child and the series counts 2.
  c->WithLabelValues({"G\xffT"}).Inc();
  c->WithLabelValues({"G\xEF\xBF\xBDT"}).Inc();  // the same series
  auto text = GatherText(registry);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("c_total{method=\"G\xEF\xBF\xBDT\"} 2\n"), std::string::npos) << *text;
}

TEST(Vec, LongLabelValuesKeepDistinctChildren) {
  auto c = counter("c_total", "C.", {"a", "b"});
  std::string long_value(300, 'x');
  c->WithLabelValues({long_value, "1"}).Inc();
  // Joined without a boundary, both pairs of values give the same text. The value 1 below shows
  // that the two calls still reached different children.
  c->WithLabelValues({long_value + "1", ""}).Inc();
  EXPECT_EQ(c->WithLabelValues({long_value, "1"}).Value(), 1);
}

}  // namespace
}  // namespace lib::observability::metrics
