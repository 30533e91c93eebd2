/*
 * Drives the handlers without a network: a request is built, the handler writes into a
 * ResponseRecorder, and status and body tell who answered. A marker handler takes the place of the
 * rest of the service. The last test first sends requests through the access middleware, then
 * reads the process-wide registry through the exposition handler and has the external promtool
 * command judge the text, so that command must be on the PATH.
 */
#include "lib/observability/metrics/prometheus_handler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "lib/http/request.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/metrics/http_metrics.h"
#include "lib/observability/metrics/text_format.h"

namespace lib::observability::metrics {
namespace {

// `promtool check metrics` over text: its exit status (0 clean, 1 format
// errors, 3 lint findings) and its output.
struct Promtool {
  // Stays -1 when the command could not be started or did not exit normally, so it cannot be
  // mistaken for a clean result.
  int status;
  std::string output;
};
Promtool promtoolCheck(const std::string& text) {
  static int seq = 0;
  // The process id separates test processes running at the same time, and the counter separates
  // calls within one process.
  auto path = std::filesystem::temp_directory_path() /
              ("exposition_" + std::to_string(::getpid()) + "_" + std::to_string(++seq) + ".prom");
  {
    // The inner scope closes the stream, which flushes the text to disk before promtool reads the
    // file.
    std::ofstream f(path);
    f << text;
  }
  // popen reads only standard output, so standard error is redirected into it to get the findings
  // into the failure message.
  const std::string cmd = "promtool check metrics < " + path.string() + " 2>&1";
  Promtool got{-1, ""};
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) got.output += buf;
    const int status = ::pclose(p);
    got.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::filesystem::remove(path);
  return got;
}

lib::http::HandlerFunc nextMarker() {
  return [](lib::http::ResponseWriter& w, lib::http::Request&) {
    // A status the exposition handler does not use, so a response from next cannot be confused
    // with a metrics answer or a gather failure.
    w.WriteHeader(418);
    (void)w.Write("next");
  };
}

TEST(PrometheusHandler, AnswersOnlyTheExactPath) {
  Registry registry;
  auto g = std::make_shared<GaugeVec>(Opts{.ns = "ambry", .name = "things", .help = "Things."},
                                      std::vector<std::string>{});
  registry.MustRegister(g);
  g->WithLabelValues({}).Set(3);
  auto handler = NewPrometheusHandler(nextMarker(), registry);

  // The exposition flag says which handler must answer. The cases vary method, query, trailing
  // slash, dot segments, letter case and an escaped slash, since the match is made on what Path()
  // returns and not on the raw target.
  struct Case {
    const char* method;
    const char* target;
    bool exposition;
  } cases[] = {
      {"GET", "/service/metrics", true},
      {"GET", "/service/metrics?x=1", true},
      {"POST", "/service/metrics", true},
      {"HEAD", "/service/metrics?", true},
      {"GET", "/service/metrics/", true},  // the same canonical path
      {"GET", "/service/x/../metrics", true},
      {"GET", "/service/metrics2", false},
      {"GET", "/service", false},
      {"GET", "/t1/service/metrics", false},
      {"GET", "/service/Metrics", false},
      {"GET", "/service/metrics%2F", false},
      {"GET", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto req = lib::http::MakeRequest(c.method, c.target);
    lib::http::ResponseRecorder rec;
    handler(rec, req);
    if (c.exposition) {
      EXPECT_EQ(rec.status(), 200);
      EXPECT_EQ(rec.headers().Get("Content-Type"), kTextContentType);
      // The full body is compared for every method, HEAD included, because the handler itself does
      // not look at the method.
      EXPECT_EQ(rec.body(), "# HELP ambry_things Things.\n# TYPE ambry_things gauge\nambry_things 3\n");
    } else {
      EXPECT_EQ(rec.status(), 418);
      EXPECT_EQ(rec.body(), "next");
    }
  }
}

// Reports the same series twice, which the registry refuses to gather.
class DuplicateSeries : public Collector {
 public:
  // Describing nothing makes this an unchecked collector: registration succeeds, and the repeated
  // series is found only when the registry gathers.
  void Describe(std::vector<DescPtr>&) const override {}
  void Collect(std::vector<Metric>& out) const override {
    auto desc = std::make_shared<Desc>("dup", "Duplicated.", MetricType::kGauge, std::vector<std::string>{});
    out.push_back(ConstMetric(desc, 1));
    out.push_back(ConstMetric(desc, 2));
  }
};

TEST(PrometheusHandler, GatherFailureIsServerError) {
  Registry registry;
  registry.MustRegister(std::make_shared<DuplicateSeries>());
  auto handler = NewPrometheusHandler(nextMarker(), registry);
  auto req = lib::http::MakeRequest("GET", "/service/metrics");
  lib::http::ResponseRecorder rec;
  handler(rec, req);
  EXPECT_EQ(rec.status(), 500);
  // rfind with start position 0 can match only at the beginning, so this checks the prefix and
  // leaves the wording of the cause open.
  EXPECT_EQ(rec.body().rfind("An error has occurred while serving metrics:\n\n", 0), 0u) << rec.body();
}

// The service's own set-up: the HTTP metrics on the process-wide registry,
// kept by the access middleware and served by the exposition middleware.
TEST(PrometheusHandler, ServedRequestMetricsPassPromtool) {
  // Registered once per process; other tests may have replaced the slots since.
  static const auto slots = [] {
    RegisterHTTPMetrics("ambry");
    return std::pair(httpRequestsActive, httpRequestsDuration);
  }();
  // The access middleware's metrics are reached through these globals, so they must point at the
  // registered collectors before requests are served; otherwise the updates would not show up in
  // DefaultRegistry().
  httpRequestsActive = slots.first;
  httpRequestsDuration = slots.second;
  auto served = NewHTTPAccessHandler([](lib::http::ResponseWriter& w, lib::http::Request& r) {
    // DELETE ends with code 500, while GET sets no status itself; this gives the duration
    // histogram a series with a known code label.
    if (r.method == "DELETE") w.WriteHeader(500);
  });
  for (const char* method : {"GET", "DELETE"}) {
    auto req = lib::http::MakeRequest(method, "/t1/ambry/v1beta1/collections/c1");
    // The operation label checked below comes from this context value.
    req.context = contextutils::WithOperationID(req.context, "DeleteCollection");
    lib::http::ResponseRecorder rec;
    served(rec, req);
  }

  auto chain = NewPrometheusHandler(nextMarker());
  auto req = lib::http::MakeRequest("GET", "/service/metrics");
  lib::http::ResponseRecorder rec;
  chain(rec, req);
  ASSERT_EQ(rec.status(), 200);
  const std::string& text = rec.body();
  EXPECT_NE(text.find("# TYPE ambry_http_requests_active gauge\n"), std::string::npos) << text;
  // The gauge is back at 0 because the GET has finished by the time the metrics are read, yet its
  // series remains.
  EXPECT_NE(text.find("ambry_http_requests_active{method=\"GET\",operation=\"DeleteCollection\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE ambry_http_request_duration_seconds histogram\n"), std::string::npos) << text;
  // The text stops before the number, so the check asks only that the series exists, whatever its
  // count.
  EXPECT_NE(text.find("ambry_http_request_duration_seconds_count{code=\"500\",method=\"DELETE\","
                      "operation=\"DeleteCollection\"} "),
            std::string::npos)
      << text;
  const Promtool check = promtoolCheck(text);
  EXPECT_EQ(check.status, 0) << check.output;
}

}  // namespace
}  // namespace lib::observability::metrics
