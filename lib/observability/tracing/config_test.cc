/*
 * Tests the reading of the environment and the opening and closing of the process-wide tracer.
 * Variables come from a map through envOf, so the real environment plays no part in the
 * configuration. The parsing tests look at the returned Configuration or error text, while the
 * OpenGlobalTracerTest cases judge the outcome by captured log entries and by the global tracer.
 * As that tracer is shared by the process, those cases put a no-op tracer in place before they
 * start and after they end.
 */
#include "lib/observability/tracing/config.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "lib/json/value.h"
#include "lib/observability/logging/context.h"
#include "testing/http_stand_in.h"
#include "testing/log_lines.h"

namespace lib::observability::tracing {
namespace {

// The returned function owns the map, so the pointers it hands out stay valid as long as that
// function object lives. A missing name gives a null pointer, as getenv does, while an empty value
// gives an empty string.
GetenvFn envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// The first case checks the defaults derived from the agent host and that the service name
// argument beats the variable. The second sets a collector endpoint, which leaves the agent
// address empty, and a sampling host that takes the place of the agent's.
TEST(Configuration, FromEnvironment) {
  auto c = newJaegerOptions("ambry", envOf({{"JAEGER_AGENT_HOST", "agent"}, {"JAEGER_SERVICE_NAME", "other"}}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->service_name, "ambry");
  EXPECT_EQ(c->reporter.local_agent_host_port, "agent:6831");
  EXPECT_EQ(c->sampler.sampling_server_url, "http://agent:5778/sampling");

  c = newJaegerOptions("ambry", envOf({{"JAEGER_AGENT_HOST", "agent"},
                                       {"JAEGER_ENDPOINT", "http://collector:14268/api/traces"},
                                       {"JAEGER_SAMPLER_MANAGER_HOST_PORT", "m:1"},
                                       {"JAEGER_TAGS", "a=1, b = two"},
                                       {"JAEGER_SAMPLER_REFRESH_INTERVAL", "1m30s"},
                                       {"JAEGER_TRACEID_128BIT", "true"}}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->reporter.local_agent_host_port, "");
  EXPECT_EQ(c->reporter.collector_endpoint, "http://collector:14268/api/traces");
  EXPECT_EQ(c->sampler.sampling_server_url, "http://m:1/sampling");
  // The second tag is written with spaces around its key and value, so it also checks the
  // trimming.
  ASSERT_EQ(c->tags.size(), 2u);
  EXPECT_EQ(c->tags[1].first, "b");
  EXPECT_EQ(std::get<std::string>(c->tags[1].second), "two");
  EXPECT_EQ(c->sampler.refresh_interval, std::chrono::seconds(90));
  EXPECT_TRUE(c->gen_128bit);
}

// Covers the order of precedence (endpoint, then manager host, then agent host) and when the
// default port is added, including IPv6 literals in brackets.
TEST(Configuration, SamplingServer) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
  } cases[] = {
      {{{"JAEGER_AGENT_HOST", "agent"}}, "http://agent:5778/sampling"},
      {{{"JAEGER_AGENT_HOST", "agent"}, {"JAEGER_SAMPLING_ENDPOINT", "http://s:1/x"},
        {"JAEGER_SAMPLER_MANAGER_HOST_PORT", "m:2"}},
       "http://s:1/x"},
      {{{"JAEGER_AGENT_HOST", "agent"}, {"JAEGER_SAMPLER_MANAGER_HOST_PORT", "m"}}, "http://m:5778/sampling"},
      {{{"JAEGER_SAMPLER_MANAGER_HOST_PORT", "[::1]"}}, "http://[::1]:5778/sampling"},
      {{{"JAEGER_SAMPLER_MANAGER_HOST_PORT", "[::1]:7"}}, "http://[::1]:7/sampling"},
      {{{"JAEGER_SAMPLER_MANAGER_HOST_PORT", "http://m:3/sampling"}}, "http://m:3/sampling"},
  };
  for (const auto& c : cases) {
    auto got = newJaegerOptions("ambry", envOf(c.env));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->sampler.sampling_server_url, c.url);
  }
}

// Each case breaks one rule: text that is not a number, a password without a user, a URI without a
// scheme, a boolean outside the accepted list, a duration without a unit and a fraction where an
// integer is needed.
TEST(Configuration, MalformedValuesFail) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* message;
  } cases[] = {
      {{{"JAEGER_AGENT_HOST", "agent"}, {"JAEGER_AGENT_PORT", "x"}}, "cannot parse env var JAEGER_AGENT_PORT=x"},
      {{{"JAEGER_ENDPOINT", "http://c"}, {"JAEGER_PASSWORD", "p"}},
       "you must set JAEGER_USER and JAEGER_PASSWORD env vars together"},
      {{{"JAEGER_ENDPOINT", "not a url"}}, "cannot parse env var JAEGER_ENDPOINT"},
      {{{"JAEGER_DISABLED", "yes"}}, "cannot parse env var JAEGER_DISABLED=yes"},
      {{{"JAEGER_SAMPLER_PARAM", "half"}}, "cannot parse env var JAEGER_SAMPLER_PARAM=half"},
      {{{"JAEGER_REPORTER_FLUSH_INTERVAL", "10"}}, "cannot parse env var JAEGER_REPORTER_FLUSH_INTERVAL=10"},
      {{{"JAEGER_REPORTER_MAX_QUEUE_SIZE", "1.5"}}, "cannot parse env var JAEGER_REPORTER_MAX_QUEUE_SIZE=1.5"},
  };
  for (const auto& c : cases) {
    auto got = ConfigurationFromEnv(envOf(c.env));
    ASSERT_FALSE(got.ok()) << c.message;
    // Compares just the start of the message, since parse failures add a reason after the value.
    EXPECT_TRUE(got.error().Message().starts_with(c.message)) << got.error().Message();
  }
}

TEST(ParseDuration, GoForms) {
  std::chrono::nanoseconds d;
  ASSERT_TRUE(detail::ParseDuration("300ms", d));
  EXPECT_EQ(d, std::chrono::milliseconds(300));
  ASSERT_TRUE(detail::ParseDuration("1.5h", d));
  EXPECT_EQ(d, std::chrono::minutes(90));
  ASSERT_TRUE(detail::ParseDuration("0", d));
  // In turn: nothing at all, a number without a unit, an unknown unit, a unit without a number,
  // and a point without digits.
  for (const char* bad : {"", "5", "1x", "ms", "."}) EXPECT_FALSE(detail::ParseDuration(bad, d)) << bad;
}

// The entries a logger writes, parsed; each call takes the entries so far.
class CapturedLog {
 public:
  // Span log entries are written at debug level, so the level is lowered to let them through.
  CapturedLog() { logger.SetLevel(logging::DebugLevel); }
  std::vector<lib::json::Value> Entries() {
    std::vector<lib::json::Value> got = out->Entries();
    // Clearing means a test sees just the entries written since its last call, which is why the
    // tests can expect exactly one entry per step.
    out->Clear();
    return got;
  }

 private:
  // Must be declared before logger: members are initialised in order of declaration, and logger is
  // built from this pointer.
  std::shared_ptr<ambry::testing::LogLines> out = std::make_shared<ambry::testing::LogLines>();

 public:
  logging::Logger logger = logging::NewWithOutput("ambry", out);
};

// A missing key or a value that is not a string gives a marker instead of an empty string, so a
// test can tell an absent field from an empty one.
std::string text(const lib::json::Value& entry, std::string_view key) {
  const lib::json::Value* v = entry.Find(key);
  return v && v->is_string() ? v->as_string() : "<absent>";
}

class OpenGlobalTracerTest : public ::testing::Test {
 protected:
  // Runs OpenGlobalTracer with the captured logger in the context. The returned Error converts to
  // true on failure, so EXPECT_FALSE(open(...)) means success.
  Error open(std::map<std::string, std::string> env) {
    OpenOptions options;
    options.getenv = envOf(std::move(env));
    return OpenGlobalTracer(logging::NewContext(lib::Context(), log.logger), "ambry", options);
  }
  CapturedLog log;
};

// One test changes the process-wide tracer, in a fixed order.
TEST_F(OpenGlobalTracerTest, InstallsOnlyWithAgentHost) {
  SetGlobalTracer(std::make_shared<NoopTracer>());
  // An empty host and an unset one must behave the same; the null entry stands for the unset
  // variable.
  for (const char* host : std::initializer_list<const char*>{"", nullptr}) {
    std::map<std::string, std::string> env;
    if (host) env["JAEGER_AGENT_HOST"] = host;
    EXPECT_FALSE(open(env));
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(text(entries[0], "level"), "INFO");
    EXPECT_EQ(text(entries[0], "message"), "No distributed tracer enabled");
    EXPECT_TRUE(GlobalTracer().IsNoop());
  }

  // Fails while the configuration is read, before any tracer is built, so the no-op tracer must
  // still be in place.
  EXPECT_TRUE(open({{"JAEGER_AGENT_HOST", "127.0.0.1"}, {"JAEGER_AGENT_PORT", "x"}}));
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text(entries[0], "level"), "ERROR");
  EXPECT_EQ(text(entries[0], "message"), "Unable to read jaeger configuration");
  EXPECT_NE(text(entries[0], "error").find("JAEGER_AGENT_PORT"), std::string::npos);
  EXPECT_TRUE(GlobalTracer().IsNoop());

  // This configuration reads without error, as the sampler type is not checked there; it fails
  // later, when the sampler is built.
  EXPECT_TRUE(open({{"JAEGER_AGENT_HOST", "127.0.0.1"}, {"JAEGER_SAMPLER_TYPE", "sometimes"}}));
  entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text(entries[0], "message"), "Unable to instantiate jaeger tracer");
  EXPECT_NE(text(entries[0], "error"), "<absent>");

  // A disabled tracer takes the successful path: no error and the usual log entry, but the tracer
  // installed is a no-op one.
  EXPECT_FALSE(open({{"JAEGER_AGENT_HOST", "127.0.0.1"}, {"JAEGER_DISABLED", "true"}}));
  entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text(entries[0], "message"), "Jaeger tracer enabled");
  EXPECT_TRUE(GlobalTracer().IsNoop());

  // The constant sampler with parameter 1 samples every trace, so the span below is certain to be
  // reported. UDP needs no listener on the port for this to work.
  EXPECT_FALSE(open({{"JAEGER_AGENT_HOST", "127.0.0.1"}, {"JAEGER_AGENT_PORT", "9"},
                     {"JAEGER_SAMPLER_TYPE", "const"}, {"JAEGER_SAMPLER_PARAM", "1"}}));
  entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text(entries[0], "message"), "Jaeger tracer enabled");
  EXPECT_EQ(text(entries[0], "jaegerAgent"), "127.0.0.1:9");
  EXPECT_EQ(text(entries[0], "jaegerCollector"), "");
  EXPECT_FALSE(GlobalTracer().IsNoop());
  auto span = GlobalTracer().StartSpan("op");
  span->Finish();
  // Read straight after Finish, so the span log has to be written by the time Finish returns.
  entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text(entries[0], "level"), "DEBUG");
  EXPECT_EQ(text(entries[0], "message"), "Span finished");
  EXPECT_EQ(text(entries[0], "operation"), "op");
  // Close comes before the reset: CloseGlobalTracer does nothing once another tracer has become
  // the global one.
  CloseGlobalTracer();
  SetGlobalTracer(std::make_shared<NoopTracer>());
}

// With no sampler type, new traces follow the sampling server's strategy;
// the parameter (0 here) decides only until it arrives.
TEST_F(OpenGlobalTracerTest, WithoutSamplerTypeFollowsTheSamplingServer) {
  ambry::testing::HttpStandIn server([](const ambry::testing::StandInRequest&) {
    return ambry::testing::StandInResponse{200, R"({"probabilisticSampling":{"samplingRate":1}})", {}};
  });
  SetGlobalTracer(std::make_shared<NoopTracer>());
  EXPECT_FALSE(open({{"JAEGER_AGENT_HOST", "127.0.0.1"}, {"JAEGER_SAMPLING_ENDPOINT", server.URL("/sampling")}}));
  bool sampled = false;
  // The strategy arrives at some later moment, so the test keeps starting spans, 5 milliseconds
  // apart, and gives up after 10 seconds.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !sampled && std::chrono::steady_clock::now() < until;) {
    sampled = GlobalTracer().StartSpan("op")->Context().sampled;
    if (!sampled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(sampled);
  CloseGlobalTracer();
  SetGlobalTracer(std::make_shared<NoopTracer>());
  // Asserted first because the next line reads element 0. The target shows that the service name
  // is sent as a query parameter.
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_EQ(server.Requests()[0].target, "/sampling?service=ambry");
}

}  // namespace
}  // namespace lib::observability::tracing
