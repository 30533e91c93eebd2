/*
 * Drives the client against a scripted HTTPS peer and checks what the caller gets, what the peer
 * received, and what was slept, logged, traced and measured. Each test scripts answers for a path
 * of its own, sends requests through the verb helpers or RetryingClient::Once, then reads the
 * peer's record of that path. Waits run on a fake clock, so the backoff is compared exactly
 * without real delays. The peer and the metrics registry are shared within the process, whereas
 * the client, clock and log capture are made anew for each test.
 */
#include "lib/tavrin/httpx/client.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/metrics/registry.h"
#include "lib/observability/metrics/text_format.h"
#include "lib/observability/tracing/recording_tracer.h"
#include "lib/runtime/fake_clock.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/httpx/verbs.h"
#include "testing/http_stand_in.h"
#include "testing/identity_peer.h"
#include "testing/log_capture.h"
#include "testing/promtool.h"

namespace lib::tavrin::httpx {
namespace {

using namespace std::chrono_literals;
using ambry::testing::IdentityPeer;
using ambry::testing::SharedIdentityPeer;
namespace json = lib::json;
namespace contextutils = lib::observability::contextutils;

// Dereferences the result unchecked, so the text must be valid JSON.
json::Value parse(std::string_view text) { return *json::Parse(text); }

// Builds a peer script: one JSON object for each answer, in order. The last answer repeats when
// the list runs out, which lets a single 503 entry serve all five attempts in RetryTable.
json::Value answers(std::initializer_list<const char*> list) {
  json::Array a;
  for (const char* s : list) a.push_back(parse(s));
  return json::Value(std::move(a));
}

// A client that trusts the shared peer, with waits on a fake clock that
// jumps over every sleep (the sleeps are recorded).
struct ClientTest : ::testing::Test {
  IdentityPeer& peer = SharedIdentityPeer();
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  ambry::testing::LogCapture log;
  std::unique_ptr<Client> client;

  void SetUp() override {
    clock->SetAutoAdvance(true);
    client = std::make_unique<Client>(options(clock));
  }

  // The roots go through TrustedRootsFor as staging, since production would ignore the peer's CA
  // file. The same clock has to reach both the retry settings and the backoff, or the recorded
  // sleeps would not match the waits. The 2s limit applies to each attempt and is what makes the
  // 2500 ms answer in RetryTable come too late.
  ClientOptions options(std::shared_ptr<runtime::FakeClock> c) {
    ClientOptions o;
    o.ca_pem = TrustedRootsFor(utils::Environment::kStaging, "staging", peer.ca_file(), log.logger());
    o.retry.clock = c;
    o.retry.backoff = DefaultBackoff(c);
    o.retry.timeout = 2s;
    return o;
  }

  // A path of this test alone on the peer.
  std::string path(std::string_view suffix = "") const {
    // The peer is shared, so the test's name keeps the scripts and recorded requests of different
    // tests apart: in RetryTable, the suffix "/0" gives "/t/RetryTable/0".
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("/t/") + info->name() + std::string(suffix);
  }
};

// Five attempts leave four waits, doubling from 1s to 8s, with none after the last attempt. A
// Retry-After header replaces the computed wait, and a date in the past means no sleep at all. A
// status that is not retried, such as 404 or 501, comes back as an ordinary response and not as an
// error.
TEST_F(ClientTest, RetryTable) {
  struct Case {
    const char* name;
    json::Value script;
    int want_attempts;
    int want_status;  // 0: no response
    std::string want_error;
    std::vector<std::chrono::nanoseconds> want_sleeps;
  } cases[] = {
      {"503 five times", answers({R"({"status":503})"}), 5, 0,
       "giving up after 5 attempt(s): unexpected HTTP status 503 Service Unavailable", {1s, 2s, 4s, 8s}},
      {"503 then success", answers({R"({"status":503})", R"({"status":503})", R"({"status":200,"body":{}})"}), 3,
       200, "", {1s, 2s}},
      {"429 waits as Retry-After says",
       answers({R"({"status":429,"headers":{"Retry-After":"7"}})", R"({"status":200,"body":{}})"}), 2, 200, "", {7s}},
      {"429 spent has no cause", answers({R"({"status":429})"}), 5, 0, "giving up after 5 attempt(s)",
       {1s, 2s, 4s, 8s}},
      {"503 Retry-After as a past date", answers({R"({"status":503,"headers":{"Retry-After":"Wed, 21 Oct 2015 07:28:00 GMT"}})", R"({"status":204})"}), 2, 204, "", {}},
      {"500 is retried", answers({R"({"status":500})", R"({"status":200})"}), 2, 200, "", {1s}},
      {"501 is not retried", answers({R"({"status":501,"body":"no"})"}), 1, 501, "", {}},
      {"404 is not retried", answers({R"({"status":404})"}), 1, 404, "", {}},
      {"answer past the time-out is retried", answers({R"({"status":200,"delayMs":2500})", R"({"status":200})"}), 2,
       200, "", {1s}},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path for each case keeps the attempt count below free of requests from the cases before
    // it.
    const std::string p = path("/" + std::to_string(n++));
    peer.Script(p, c.script);
    // A new clock and client for each case, so that Sleeps() holds the waits of this case alone.
    auto fresh = std::make_shared<runtime::FakeClock>();
    fresh->SetAutoAdvance(true);
    Client one(options(fresh));
    Response r = Get(log.context(), peer.URL(p), "tok", nullptr, &one);
    EXPECT_EQ(peer.Requests(p).size(), static_cast<size_t>(c.want_attempts));
    if (c.want_status == 0) {
      ASSERT_FALSE(r.ok());
      // The error opens with the method and URL. A spent 503 then names its status as the cause,
      // while a spent 429 ends after the number of attempts.
      EXPECT_EQ(r.error().Message(), "GET " + peer.URL(p) + " " + c.want_error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->status, c.want_status);
    }
    EXPECT_EQ(fresh->Sleeps(), c.want_sleeps);
  }
}

TEST_F(ClientTest, JsonHelpersJudgeTheStatus) {
  const std::string p = path();
  // Scripts the one path anew with a single answer and passes its URL to the call, so each check
  // below stands alone.
  auto run = [&](const char* script, auto call) {
    peer.Script(p, answers({script}));
    return call(peer.URL(p));
  };
  // The marker shows whether a helper wrote to out: it must survive the 204, whose body would not
  // decode.
  json::Value out = json::Value("untouched");
  auto ctx = log.context();
  // 204 is accepted by default and never decoded.
  EXPECT_FALSE(run(R"({"status":204,"body":"not json"})",
                   [&](const std::string& u) { return PutJSON(ctx, "t", u, json::Value(1), Into(out), {}, client.get()); }));
  EXPECT_EQ(out, json::Value("untouched"));
  EXPECT_FALSE(run(R"({"status":200,"body":{"a":1}})",
                   [&](const std::string& u) { return PutJSON(ctx, "t", u, json::Value(1), Into(out), {}, client.get()); }));
  EXPECT_EQ(out, parse(R"({"a":1})"));
  // 2xx by default; 300 refused.
  EXPECT_FALSE(run(R"({"status":299})", [&](const std::string& u) { return PatchJSON(ctx, "t", u, {}, {}, client.get()); }));
  Error e = run(R"({"status":300})", [&](const std::string& u) { return DeleteExpect(ctx, "t", u, {}, client.get()); });
  ASSERT_NE(AsIdentityError(e), nullptr);
  EXPECT_EQ(AsIdentityError(e)->StatusCode, 300);
  // An empty 200 body fails to decode.
  e = run(R"({"status":200})", [&](const std::string& u) { return GetJSON(ctx, "t", u, nullptr, Into(out), client.get()); });
  EXPECT_NE(e.Message().find("empty input"), std::string::npos) << e.Message();
  // PostJSON takes exactly its code.
  e = run(R"({"status":200,"body":{}})",
          [&](const std::string& u) { return PostJSON(ctx, "t", u, {}, Into(out), nullptr, 201, client.get()); });
  // A 200 is a success for the default check, but this call asked for 201, so it fails and the
  // error carries the code received.
  EXPECT_EQ(AsIdentityError(e)->StatusCode, 200);
  // 501 comes back as an identity error of its own code.
  e = run(R"({"status":501,"body":"not here"})",
          [&](const std::string& u) { return GetJSON(ctx, "t", u, nullptr, Into(out), client.get()); });
  ASSERT_NE(AsIdentityError(e), nullptr);
  EXPECT_EQ(AsIdentityError(e)->StatusCode, 501);
  // The peer's plain-text body becomes the message of the error.
  EXPECT_EQ(AsIdentityError(e)->Message_, "not here");
  // FormPostJSON sends a sorted form.
  Params form{{"b", {"x y"}}, {"a", {"1", "&"}}};
  EXPECT_FALSE(run(R"({"status":200,"body":{}})", [&](const std::string& u) {
    return FormPostJSON(ctx, "", u, form, Into(out), 200, client.get());
  }));
  // Only the form post is listed although earlier checks used the same path, because scripting a
  // path again also restarts its record.
  auto seen = peer.Requests(p);
  ASSERT_EQ(seen.size(), 1u);
  // The keys are sorted although b was given first, while the two values of a keep their order;
  // "&" is escaped as %26 and the space becomes "+".
  EXPECT_EQ(seen[0].Find("body")->as_string(), "a=1&a=%26&b=x+y");
  EXPECT_EQ(seen[0].Find("headers")->Find("content-type")->as_string(), "application/x-www-form-urlencoded");
  // An empty token sends no Authorization header at all, rather than a bare "Bearer".
  EXPECT_EQ(seen[0].Find("headers")->Find("authorization"), nullptr);
}

// Sends two GETs and a POST through one traced client, then follows them in the peer's record, the
// log and the spans. The indexes 0, 1 and 2 below refer to that order throughout.
TEST_F(ClientTest, HeadersQueryAndLogsOfARequest) {
  const std::string p = path();
  peer.Script(p, answers({R"({"status":200,"headers":{"X-Request-Id":"resp-1"},"body":{}})"}));
  auto reporter = std::make_shared<lib::observability::tracing::InMemoryReporter>();
  lib::observability::tracing::RecordingTracerOptions topts;
  topts.reporter = reporter;
  // Every span has to be sampled, or the count of nine below would not hold.
  topts.sampler = lib::observability::tracing::NewConstSampler(true);
  ClientOptions o = options(clock);
  o.tracer = lib::observability::tracing::RecordingTracer::New(topts);
  Client traced(o);
  // Values placed in the context surface in different spots: the request ID as a header sent to
  // the peer, the operation ID as the name of the call's span and as a log field. Starting from
  // log.context() brings the entries to this capture.
  Context ctx = contextutils::WithRequestID(log.context(), "req-42");
  ctx = contextutils::WithClientOperationID(contextutils::WithComponent(ctx, "identity/trova"), "validateToken");

  Params params{{"page_size", {"10"}}};
  // A GET takes its query from params alone, so the one in the URL is replaced by page_size=10
  // here and removed in the next call, where params is null. The POST keeps the query of its URL.
  ASSERT_TRUE(Get(ctx, peer.URL(p) + "?dropped=1", "tok", &params, &traced).ok());
  ASSERT_TRUE(Get(ctx, peer.URL(p) + "?dropped=1", "tok", nullptr, &traced).ok());
  ASSERT_TRUE(Post(ctx, peer.URL(p) + "?kept=1", "", parse(R"({"accessToken":"s3"})"), nullptr, &traced).ok());
  auto seen = peer.Requests(p);
  ASSERT_EQ(seen.size(), 3u);
  const json::Value& h = *seen[0].Find("headers");
  EXPECT_EQ(h.Find("user-agent")->as_string(), defaultUserAgent());
  EXPECT_EQ(defaultUserAgent(), "trova/client-0.1.0");
  EXPECT_EQ(h.Find("x-request-id")->as_string(), "req-42");
  EXPECT_EQ(h.Find("authorization")->as_string(), "Bearer tok");
  EXPECT_EQ(h.Find("accept")->as_string(), "application/json");
  EXPECT_NE(h.Find("uber-trace-id"), nullptr);
  EXPECT_EQ(seen[0].Find("httpVersion")->as_string(), "2.0");
  EXPECT_EQ(seen[0].Find("query")->as_string(), "page_size=10");
  EXPECT_EQ(seen[1].Find("query")->as_string(), "");
  EXPECT_EQ(seen[2].Find("query")->as_string(), "kept=1");
  EXPECT_EQ(seen[2].Find("body")->as_string(), R"({"accessToken":"s3"})");
  EXPECT_EQ(seen[2].Find("headers")->Find("authorization"), nullptr);
  EXPECT_EQ(traced.pool().Dials(), 1u) << "the connection is reused";

  auto requests = log.withMessage("Request");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(*requests[0].Find("params"), parse(R"({"page_size":["10"]})"));
  // The log must not show the access token, so the body is replaced there, although the peer
  // received it unchanged.
  EXPECT_EQ(*requests[2].Find("body"), json::Value("sanitized"));
  auto done = log.withMessage("Tavrin request completed");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].Find("clientOperation")->as_string(), "validateToken");
  EXPECT_EQ(done[0].Find("statusCode")->AsInt64(), 200);
  EXPECT_EQ(done[0].Find("responseRequestID")->as_string(), "resp-1");
  EXPECT_EQ(done[0].Find("authHost")->as_string(), "localhost:" + std::to_string(peer.Port()));
  // Each call: its own span, and beneath it the attempt's span and the request's.
  auto spans = reporter->Spans();
  // Three calls with three spans each make nine.
  ASSERT_EQ(spans.size(), 9u);
  // The map points into spans, which therefore must stay unchanged while the map is in use.
  std::map<uint64_t, const lib::observability::tracing::FinishedSpan*> by_id;
  for (const auto& s : spans) by_id[s.context.span_id] = &s;
  int calls = 0;
  for (const auto& s : spans) {
    // A parent of 0 marks a root span, and there must be one for each call.
    if (s.context.parent_id != 0) continue;
    ++calls;
    EXPECT_EQ(s.operation, "validateToken");
  }
  EXPECT_EQ(calls, 3);
  for (const auto& s : spans) {
    if (s.operation != "HTTP GET" && s.operation != "HTTP POST") continue;
    // Climbs from the request's span to the attempt's and on to the call's, which must be a root;
    // at() throws if a parent was never reported.
    const auto* attempt = by_id.at(s.context.parent_id);
    ASSERT_NE(attempt->context.parent_id, 0u);
    EXPECT_EQ(by_id.at(attempt->context.parent_id)->context.parent_id, 0u);
  }
}

// Separates two kinds of failure: a certificate that does not verify is final after one attempt,
// while a refused dial is retried until the attempts run out.
TEST_F(ClientTest, TransportFailures) {
  IdentityPeer stranger;  // its CA is not trusted
  const std::string p = path();
  stranger.Script(p, answers({R"({"status":200})"}));
  Response r = Get(log.context(), stranger.URL(p), "", nullptr, client.get());
  ASSERT_FALSE(r.ok());
  // The handshake fails before any request is sent, so the peer has nothing on record.
  EXPECT_TRUE(stranger.Requests(p).empty());
  EXPECT_NE(r.error().Message().find("giving up after 1 attempt(s)"), std::string::npos) << r.error().Message();
  // Checked before the next call, whose retries will add sleeps to this same clock.
  EXPECT_TRUE(clock->Sleeps().empty());

  // A refused dial: retried, then given up; one attempt alone is a 503.
  const std::string closed = "https://127.0.0.1:" + std::to_string(ambry::testing::UnusedPort()) + "/x";
  r = Get(log.context(), closed, "", nullptr, client.get());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("giving up after 5 attempt(s)"), std::string::npos);
  // The same refused dial converts differently by route: 500 once the retries have given up, 503
  // when Once returns the bare failure.
  EXPECT_EQ(AsIdentityError(IdentityErrorFrom(r.error()))->StatusCode, 500);
  lib::http::ClientRequest once;
  once.method = "GET";
  once.url = closed;
  auto single = client->retrying().Once(once);
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(AsIdentityError(IdentityErrorFrom(single.error()))->StatusCode, 503);
  // No response is logged as status 0 with the failure.
  auto done = log.withMessage("Tavrin request completed");
  ASSERT_FALSE(done.empty());
  // The last entry is that of the Get with five attempts, since the single attempt through Once
  // adds none to this log.
  EXPECT_EQ(done.back().Find("statusCode")->AsInt64(), 0);
  EXPECT_NE(done.back().Find("error")->as_string().find("giving up"), std::string::npos);
}

// The client follows redirects itself. It drops the token when the host changes, and it refuses to
// leave https or to follow without end.
TEST_F(ClientTest, RedirectsStayOnHttpsAndKeepTheTokenHome) {
  const std::string p = path();
  // This is the same peer and port, but named by address instead of localhost, so the client sees
  // another host.
  const std::string other_host = peer.URL(p + "/landing", "127.0.0.1");
  // The pointer from c_str() is good until the end of the full expression, and answers has parsed
  // the text by then.
  peer.Script(p, answers({(R"({"status":302,"headers":{"Location":")" + other_host + R"("}})").c_str()}));
  peer.Script(p + "/landing", answers({R"({"status":200,"body":{}})"}));
  Response r = Get(log.context(), peer.URL(p), "tok", nullptr, client.get());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto landed = peer.Requests(p + "/landing");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].Find("headers")->Find("authorization"), nullptr);
  EXPECT_EQ(peer.Requests(p)[0].Find("headers")->Find("authorization")->as_string(), "Bearer tok");

  struct Case {
    const char* name;
    std::string location;
  } stops[] = {
      {"redirect to plain http", "http://localhost:" + std::to_string(peer.Port()) + p + "/landing"},
      {"redirect loop", peer.URL(p + "/loop")},
  };
  // The path redirects to itself, so only the client's own limit can end the chain.
  peer.Script(p + "/loop", answers({(R"({"status":302,"headers":{"Location":")" + peer.URL(p + "/loop") + R"("}})").c_str()}));
  for (const Case& c : stops) {
    peer.Script(p, answers({(R"({"status":302,"headers":{"Location":")" + c.location + R"("}})").c_str()}));
    r = Get(log.context(), peer.URL(p), "", nullptr, client.get());
    ASSERT_FALSE(r.ok()) << c.name;
    // A refused redirect is final: sending the request again would lead to the same place, and one
    // attempt is all that is made.
    EXPECT_NE(r.error().Message().find("giving up after 1 attempt(s)"), std::string::npos)
        << c.name << ": " << r.error().Message();
  }
  // The first redirect leads from p to the loop and nine more stay inside it, which makes ten
  // requests there; the redirect in the tenth answer is not followed.
  EXPECT_EQ(peer.Requests(p + "/loop").size(), 10u);
}

// A call that is waiting between attempts must notice the cancellation, send nothing more and
// report it as the cause.
TEST_F(ClientTest, CancelDuringAWaitEndsTheCallAtOnce) {
  const std::string p = path();
  peer.Script(p, answers({R"({"status":503})"}));
  auto still = std::make_shared<runtime::FakeClock>();  // sleeps block until cancelled
  Client slow(options(still));
  auto [ctx, cancel] = WithCancel(log.context());
  std::optional<Response> result;
  // The call runs on a thread of its own because its sleep blocks; the lambda takes its own copy
  // of ctx, while cancel stays with the test.
  std::thread call([&, ctx = ctx] { result = Get(ctx, peer.URL(p), "", nullptr, &slow); });
  // Once a sleeper is present, the 503 has arrived and the call is in its first wait. Cancelling
  // sooner could strike the request itself and upset the count of one below.
  ASSERT_TRUE(still->WaitForSleepers(1));
  cancel();
  // The join must come before result is read, since the other thread writes it.
  call.join();
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().Is(Canceled()));
  EXPECT_EQ(peer.Requests(p).size(), 1u);
  Error converted = IdentityErrorFrom(result->error());
  const IdentityError* ie = AsIdentityError(converted);
  // A cancelled call converts to 400, apart from the 500 and 503 of transport failures.
  EXPECT_EQ(ie->StatusCode, 400);
  EXPECT_EQ(ie->Message_, "context canceled");
}

TEST_F(ClientTest, SettingsAreFixedByTheFirstRequest) {
  // Configure returns an error, so false means that the change was accepted.
  EXPECT_FALSE(client->retrying().Configure([](RetrySettings& s) { s.wait_min = 1ms; }));
  EXPECT_EQ(client->retrying().settings().wait_min, 1ms);
  const std::string p = path();
  peer.Script(p, answers({R"({"status":200})"}));
  ASSERT_TRUE(Get(log.context(), peer.URL(p), "", nullptr, client.get()).ok());
  // After a request has been sent, the change is refused and the value set earlier stays.
  EXPECT_TRUE(client->retrying().Configure([](RetrySettings& s) { s.wait_min = 2ms; }));
  EXPECT_EQ(client->retrying().settings().wait_min, 1ms);
}

// The client already exists when the new process logger is installed, so its retry entries arrive
// there only if the logger is looked up when an entry is written.
TEST_F(ClientTest, RetryEntriesReachTheProcessLoggerInstalledLater) {
  ambry::testing::LogCapture process;
  auto before = lib::observability::logging::globalLogger();
  lib::observability::logging::SetGlobalLogger(process.logger());
  const std::string p = path();
  peer.Script(p, answers({R"({"status":503})", R"({"status":200})"}));
  Response r = Get(log.context(), peer.URL(p), "", nullptr, client.get());
  // Restored before the first assertion that can leave the test, as process is a local object and
  // later tests must not log to it.
  lib::observability::logging::SetGlobalLogger(before);
  ASSERT_TRUE(r.ok());
  // One entry for each send: the 503 and the 200 that follows the only wait.
  EXPECT_EQ(process.count("performing request"), 2u);
  auto retrying = process.withMessage("retrying request");
  ASSERT_EQ(retrying.size(), 1u);
  EXPECT_EQ(retrying[0].Find("component")->as_string(), kRetryLogComponent);
  EXPECT_EQ(retrying[0].Find("timeout")->as_string(), "1s");
  // One of the five attempts is used up at this point, which leaves four.
  EXPECT_EQ(retrying[0].Find("remaining")->AsInt64(), 4);
}

// One good transfer and one refused dial fill both values of the "success" label for dialing, so
// that each series appears in the output.
TEST_F(ClientTest, PhaseMetricsAreExposedAndValid) {
  const std::string p = path();
  peer.Script(p, answers({R"({"status":200})"}));
  ASSERT_TRUE(Get(log.context(), peer.URL(p), "", nullptr, client.get()).ok());
  lib::http::ClientRequest refused;
  refused.method = "GET";
  refused.url = "https://127.0.0.1:" + std::to_string(ambry::testing::UnusedPort()) + "/x";
  ASSERT_FALSE(client->retrying().Once(refused).ok());
  // The registry is shared by the whole process and other tests may have added to it, so the
  // checks look for the series and not for exact counts.
  auto text = lib::observability::metrics::GatherText(lib::observability::metrics::DefaultRegistry());
  ASSERT_TRUE(text.ok());
  for (const char* want : {
           R"(tavrin_v11_new_connection_dial_duration_seconds_count{success="true"})",
           R"(tavrin_v11_new_connection_dial_duration_seconds_count{success="false"})",
           R"(tavrin_v11_tls_handshake_duration_seconds_count{success="true"})",
           "tavrin_v11_dns_lookup_duration_seconds_count ",
           R"(tavrin_v11_connection_duration_seconds_count{reused="false",wasIdle="false"})",
           "# HELP tavrin_v11_client_request_duration_seconds Tavrin v11 roundtrip latency distributions",
       }) {
    EXPECT_NE(text->find(want), std::string::npos) << want;
  }
  // The only remark allowed is the style note on "wasIdle", a fixed label name.
  ambry::testing::PromtoolReport report = ambry::testing::PromtoolCheck(*text);
  // Other non-zero statuses are let through here, because the remarks themselves are judged line
  // by line below.
  EXPECT_NE(report.status, 1) << report.output;
  std::string rest;
  for (size_t at = 0; at < report.output.size();) {
    // For a last line without a newline, end is npos: substr then takes the rest, and at moves to
    // the size, which ends the loop.
    size_t end = report.output.find('\n', at);
    std::string line = report.output.substr(at, end - at);
    if (line != "tavrin_v11_connection_duration_seconds label names should be written in 'snake_case' not 'camelCase'") {
      rest += line + "\n";
    }
    at = end == std::string::npos ? report.output.size() : end + 1;
  }
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace lib::tavrin::httpx
