/*
 * Compares rendered text byte for byte and has the external promtool command confirm the format.
 * Number formatting is tested alone through a table; the other tests fill collectors, gather them
 * through a registry and look at the resulting string. A fixture supplies one registered counter,
 * gauge and histogram vector, still without series, so each test decides which series exist.
 */
#include "lib/observability/metrics/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "lib/observability/metrics/registry.h"
#include "lib/observability/metrics/vec.h"

namespace lib::observability::metrics {
namespace {

// The table covers both sides of each switch between forms: 0.0001 stays fixed and 0.00001 becomes
// "1e-05", while 123456 stays fixed and 1e6 becomes "1e+06". One third shows that as many digits
// are written as are needed to read the same double back.
TEST(AppendFloat, MatchesShortestGStyle) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.005, "0.005"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {100000, "100000"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {-3.25, "-3.25"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.v);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// Runs `promtool check metrics` over text; its exit status.
int promtoolCheck(const std::string& text) {
  auto path = std::filesystem::temp_directory_path() /
              ("metrics_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()) + ".prom");
  {
    // The stream is closed at the end of this scope, so the file is complete before the command
    // reads it.
    std::ofstream f(path);
    f << text;
  }
  // Standard error is merged into the output, because popen captures only standard output.
  std::string cmd = "promtool check metrics < " + path.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  std::string output;
  while (std::fgets(buf, sizeof buf, p)) output += buf;
  int status = ::pclose(p);
  std::filesystem::remove(path);
  // Anything promtool prints fails the test here, whatever its exit status, and puts the message
  // in the test log.
  if (!output.empty()) ADD_FAILURE() << "promtool: " << output;
  // A command that was ended by a signal has no exit status and gives -1, as does a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SmallRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The help text holds a newline and a backslash, both of which must be escaped to keep the
    // header on one line.
    requests = std::make_shared<CounterVec>(Opts{.ns = "app", .name = "requests_total", .help = "Requests.\nBy code \\ path"},
                                            std::vector<std::string>{"path", "code"});
    active = std::make_shared<GaugeVec>(Opts{.ns = "app", .name = "active_requests", .help = "Active requests."},
                                        std::vector<std::string>{});
    // The bounds include 1e6, so an exponent form appears in an "le" label as well.
    latency = std::make_shared<HistogramVec>(
        HistogramOpts{{.ns = "app", .name = "latency_seconds", .help = "Latency."}, {0.005, 0.5, 1e6}},
        std::vector<std::string>{"op"});
    // The registry shares ownership with the fixture, so tests can go on updating the vectors
    // after registration.
    registry.MustRegister(requests);
    registry.MustRegister(active);
    registry.MustRegister(latency);
  }

  Registry registry;
  std::shared_ptr<CounterVec> requests;
  std::shared_ptr<GaugeVec> active;
  std::shared_ptr<HistogramVec> latency;
};

TEST_F(SmallRegistry, ExactText) {
  requests->WithLabelValues({"/b", "200"}).Add(3);
  requests->WithLabelValues({"/a", "500"}).Inc();
  // This path has a quote, a newline and a backslash, the three characters that are escaped in a
  // label value.
  requests->WithLabelValues({"/a\"q\"\n\\", "200"}).Inc();
  active->WithLabelValues({}).Set(-2.5);
  auto& h = latency->WithLabelValues({"get"});
  h.Observe(0.005);  // a value on a bound falls into that bucket
  h.Observe(0.3);
  h.Observe(2e6);
  // NaN is counted but falls into no finite bucket, and it turns the sum into NaN. For "get" the
  // cumulative buckets are 1 (0.005), 2 (0.3 added) and 2, while +Inf and the count are 4 with 2e6
  // and NaN.
  h.Observe(std::nan(""));
  // Created after "get" but expected before it, since series are sorted by label value and not by
  // creation. The value 1 lies above 0.5, so only the 1e+06 bucket and +Inf hold it.
  latency->WithLabelValues({"del"}).Observe(1);

  auto text = GatherText(registry);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // Families are in name order, not registration order. Labels are sorted by name too, so code
  // comes before path although the vector declares them the other way round.
  EXPECT_EQ(*text,
            "# HELP app_active_requests Active requests.\n"
            "# TYPE app_active_requests gauge\n"
            "app_active_requests -2.5\n"
            "# HELP app_latency_seconds Latency.\n"
            "# TYPE app_latency_seconds histogram\n"
            "app_latency_seconds_bucket{op=\"del\",le=\"0.005\"} 0\n"
            "app_latency_seconds_bucket{op=\"del\",le=\"0.5\"} 0\n"
            "app_latency_seconds_bucket{op=\"del\",le=\"1e+06\"} 1\n"
            "app_latency_seconds_bucket{op=\"del\",le=\"+Inf\"} 1\n"
            "app_latency_seconds_sum{op=\"del\"} 1\n"
            "app_latency_seconds_count{op=\"del\"} 1\n"
            "app_latency_seconds_bucket{op=\"get\",le=\"0.005\"} 1\n"
            "app_latency_seconds_bucket{op=\"get\",le=\"0.5\"} 2\n"
            "app_latency_seconds_bucket{op=\"get\",le=\"1e+06\"} 2\n"
            "app_latency_seconds_bucket{op=\"get\",le=\"+Inf\"} 4\n"
            "app_latency_seconds_sum{op=\"get\"} NaN\n"
            "app_latency_seconds_count{op=\"get\"} 4\n"
            "# HELP app_requests_total Requests.\\nBy code \\\\ path\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{code=\"200\",path=\"/a\\\"q\\\"\\n\\\\\"} 1\n"
            "app_requests_total{code=\"200\",path=\"/b\"} 3\n"
            "app_requests_total{code=\"500\",path=\"/a\"} 1\n");
  EXPECT_EQ(promtoolCheck(*text), 0);
}

TEST_F(SmallRegistry, UnusedFamiliesAreLeftOut) {
  auto text = GatherText(registry);
  ASSERT_TRUE(text.ok());
  // Registering creates no series; even the gauge without labels has none until
  // WithLabelValues({}) is called. A family without samples gets no header either.
  EXPECT_EQ(*text, "");
}

TEST(TextFormat, PromtoolAcceptsCollectorsAndDefaultBuckets) {
  Registry registry;
  auto durations = std::make_shared<HistogramVec>(
      HistogramOpts{{.ns = "ambry", .name = "db_duration_seconds", .help = "Database latency distributions"}, {}},
      std::vector<std::string>{"operation", "status"});
  registry.MustRegister(durations);
  // i % 3 is 0 for 0, 3, ... 48, which makes 17 failures. The largest observation is 0.49, so all
  // 17 lie in the bucket with bound 10.
  for (int i = 0; i < 50; ++i) durations->WithLabelValues({"select", i % 3 ? "success" : "failure"}).Observe(i * 0.01);

  // A computed metric with a constant label, gathered next to the vector to check that both kinds
  // render into one valid text.
  struct Pool : Collector {
    DescPtr open = std::make_shared<const Desc>("ambry_connections_open", "Open connections.",
                                                MetricType::kGauge, std::vector<std::string>{},
                                                Labels{{"db_name", "svc"}});
    void Describe(std::vector<DescPtr>& out) const override { out.push_back(open); }
    void Collect(std::vector<Metric>& out) const override { out.push_back(ConstMetric(open, 7)); }
  };
  registry.MustRegister(std::make_shared<Pool>());

  auto text = GatherText(registry);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("ambry_connections_open{db_name=\"svc\"} 7\n"), std::string::npos);
  EXPECT_NE(text->find("ambry_db_duration_seconds_bucket{operation=\"select\",status=\"failure\",le=\"10\"} 17\n"),
            std::string::npos);
  EXPECT_EQ(promtoolCheck(*text), 0);
}

}  // namespace
}  // namespace lib::observability::metrics
