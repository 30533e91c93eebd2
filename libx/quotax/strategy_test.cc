/*
 * Exercises the strategies from the choice at start to the release of a lease, mostly against a
 * real HTTPS fake that serves as quota service and identity provider together. LeaseTest builds
 * the fake and a QuotaState pointed at it; a test then calls Init, leases around a small work
 * function, and compares the operations the fake received with what was logged. Times are real,
 * scaled down to a 600 ms expiration, except in the test that drives a fake clock. The identity
 * provider's address and the development mode are process-wide variables, so tests that change
 * them put the old values back.
 */
#include "libx/quotax/strategy.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "ambry/cfg/config.h"
#include "ambry/cfg/strategy.h"
#include "ambry/errors/ambry_error.h"
#include "lib/cloudsdk/http_error.h"
#include "lib/http/curl_round_tripper.h"
#include "lib/http/errors.h"
#include "lib/observability/tracing/recording_tracer.h"
#include "lib/quota/time_text.h"
#include "lib/runtime/fake_clock.h"
#include "libx/quotax/detail/log_timeout_or_error.h"
#include "testing/cloud_fake.h"
#include "testing/fake_identity_provider.h"
#include "testing/fake_quota_service.h"
#include "testing/log_capture.h"

namespace libx::quotax {
namespace {

using ambry::testing::CloudFake;
using ambry::testing::FakeIdentityProvider;
using ambry::testing::FakeQuotaService;
using ambry::testing::FakeRequest;
using ambry::testing::LogCapture;
using Op = FakeQuotaService::Op;
using namespace std::chrono_literals;
namespace tracing = lib::observability::tracing;

constexpr const char* kQuota = "ambry.concurrent-queries";
// Extensions are due at 540 ms and 1080 ms.
constexpr auto kExpiration = 600ms;

// Everything is captured by copy, but ran is a pointer and must outlive the work. It is set before
// the sleep, so it tells that the work was started, not that it finished.
Work Sleeping(std::chrono::milliseconds d, lib::Error result = {}, bool* ran = nullptr) {
  return [=] {
    if (ran != nullptr) *ran = true;
    std::this_thread::sleep_for(d);
    return result;
  };
}

std::string Level(const lib::json::Value& entry) { return LogCapture::text(entry, "level"); }

TEST(QuotaStrategy, FirstChoiceHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> choices;
    bool quota_in_force;  // the lease path of the multi-tenant strategy runs
    size_t unknown_logged;
  };
  // In the second row "Bogus" spends the only choice, so the valid name after it is logged but has
  // no effect.
  const Case cases[] = {
      {"multi-tenant before any choice", {}, true, 0},
      {"unknown name keeps it", {"Bogus", "SingleTenantQuota"}, true, 1},
      {"single tenant", {"SingleTenantQuota", "MultiTenantQuota"}, false, 0},
      {"multi-tenant chosen", {"MultiTenantQuota", "SingleTenantQuota"}, true, 0},
  };
  const std::string saved_idp = ambry::cfg::IDPHost;
  // With no host the multi-tenant initialisation fails before any network use, and its error
  // reveals which strategy is in force.
  ambry::cfg::IDPHost = "";
  for (const Case& c : cases) {
    LogCapture logs;
    QuotaState state({.service = {}, .runtime = nullptr, .logger = logs.logger()});
    for (const std::string& name : c.choices) state.SetQuotaStrategy(name);
    // Later calls choose nothing, yet each is logged.
    EXPECT_EQ(logs.count("Setting tenant quota strategy"), c.choices.size()) << c.name;
    auto unknown = logs.withMessage("Unknown config option");
    ASSERT_EQ(unknown.size(), c.unknown_logged) << c.name;
    if (!unknown.empty()) {
      EXPECT_EQ(LogCapture::text(unknown[0], "Type"), "Bogus");
      EXPECT_EQ(LogCapture::text(unknown[0], "error"), "Invalid Option");
    }

    // Without an identity provider the multi-tenant strategy installs nothing.
    EXPECT_EQ(state.InitializeQuotaService(logs.context(), "id", "secret").Message(),
              c.quota_in_force ? "Idp host not found" : "")
        << c.name;
    EXPECT_EQ(logs.count("Quota Service is not in use for Vyx"), c.quota_in_force ? 0u : 1u) << c.name;
    // Both strategies must hand back the work's own error, also though failing open was asked for.
    const lib::Error failed = lib::errors::New("store failed");
    bool ran = false;
    EXPECT_TRUE(state.Lease(logs.context(), Sleeping(0ms, failed, &ran), {{"tenant", "acme"}}, kQuota, kExpiration,
                            true)
                    .Is(failed))
        << c.name;
    EXPECT_TRUE(ran) << c.name;
    // No quota service is installed: the multi-tenant strategy says so.
    EXPECT_EQ(logs.count("Quota check disabled"), c.quota_in_force ? 1u : 0u) << c.name;
  }
  ambry::cfg::IDPHost = saved_idp;
}

TEST(QuotaStrategy, TimeoutsAreToldByTheFailuresKind) {
  struct Case {
    const char* name;
    lib::Error err;
    bool timeout;
  };
  // The pairs separate kind from wording: a wrapped time-out still counts, while a plain error
  // whose text speaks of a time-out does not. Cancellation is no time-out either.
  const Case cases[] = {
      {"transport time-out", lib::Error::Make<lib::http::URLError>("POST \"https://q/leases\": timed out", true), true},
      {"wrapped transport time-out",
       lib::errors::Wrap(lib::Error::Make<lib::http::URLError>("PATCH \"https://q\": no progress", true), "extend"),
       true},
      {"the call's deadline", lib::DeadlineExceeded(), true},
      {"refused connection", lib::Error::Make<lib::http::URLError>("POST \"https://q\": refused", false), false},
      {"time-out only in the text", lib::errors::New("Operation timed out: token fetch timeout"), false},
      {"cancelled", lib::Canceled(), false},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    detail::logTimeoutOrError(logs.logger(), c.err, "slow", "failed");
    auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    // Both texts are passed in each case; the kind alone picks between them.
    EXPECT_EQ(LogCapture::text(entries[0], "message"), c.timeout ? "slow" : "failed") << c.name;
    EXPECT_EQ(Level(entries[0]), c.timeout ? "WARN" : "ERROR") << c.name;
    EXPECT_EQ(LogCapture::text(entries[0], "error"), c.err.Message()) << c.name;
  }
}

// The identity provider and the quota service behind one HTTPS fake; the
// strategy reaches them with the default scheme and only the address, the
// CA file and the token transport replaced.
class LeaseTest : public ::testing::Test {
 protected:
  LeaseTest()
      : fake_([this](const FakeRequest& r) {
          // Paths under /system/quota/ go to the quota fake, everything else to the identity
          // provider.
          return r.Path().starts_with("/system/quota/") ? quota_.Handle(r) : idp_.Handle(r);
        }),
        saved_idp_(ambry::cfg::IDPHost),
        saved_dev_(ambry::cfg::DevMode) {
    ambry::cfg::IDPHost = fake_.URL("/");
    // Development mode would install the in-memory double, and no call would reach the fake.
    ambry::cfg::DevMode = false;
    ServiceSettings s;
    s.address = "127.0.0.1:" + std::to_string(fake_.Port());
    s.ca_file = fake_.CA().ca_file();
    // The token client would otherwise trust the system's pool, which does not hold the fake's CA.
    s.token_transport = lib::http::NewCurlRoundTripper({.ca_file = fake_.CA().ca_file()});
    state_ = std::make_unique<QuotaState>(QuotaState::Options{.service = s, .runtime = &rt_, .logger = logs_.logger()});
  }
  ~LeaseTest() override {
    ambry::cfg::IDPHost = saved_idp_;
    ambry::cfg::DevMode = saved_dev_;
  }

  void Init() {
    lib::Error err = state_->InitializeQuotaService(logs_.context(), "svc", "pw");
    ASSERT_FALSE(err) << err.Message();
  }
  lib::Error Lease(const Work& work, bool failOpen = true, const std::string& tenant = "acme") {
    return state_->Lease(logs_.context(), work, {{"tenant", tenant}}, kQuota, kExpiration, failOpen);
  }
  std::vector<Op> Ops() const {
    std::vector<Op> out;
    for (const auto& c : quota_.Calls()) out.push_back(c.op);
    return out;
  }

  // The lease is granted only to this token, so a granted one shows that the token fetched at
  // initialisation travels with the calls.
  FakeQuotaService quota_{"token-1"};
  FakeIdentityProvider idp_{"svc", "pw"};
  // Declared after the two services its handler uses, so it is constructed after them and
  // destroyed before them.
  CloudFake fake_;
  LogCapture logs_;
  // Declared before state_, which keeps a pointer to it.
  lib::runtime::Runtime rt_;
  std::unique_ptr<QuotaState> state_;
  std::string saved_idp_;
  bool saved_dev_;
};

// The settings come from the configuration loader: behind a private CA the
// quota service grants a lease only when the CA setting names that CA;
// otherwise the lease fails (open) and the work runs without one.
TEST(QuotaServiceSettings, FromTheConfigurationVerifiedAgainstTheGivenCA) {
  FakeQuotaService quota{"token-1"};
  FakeIdentityProvider idp{"svc", "pw"};
  CloudFake fake([&](const FakeRequest& r) {
    return r.Path().starts_with("/system/quota/") ? quota.Handle(r) : idp.Handle(r);
  });
  // Every start fetches a token of its own.
  for (int n = 2; n <= 4; ++n) quota.AcceptToken("token-" + std::to_string(n));
  const std::string saved_idp = ambry::cfg::IDPHost;
  const bool saved_dev = ambry::cfg::DevMode;
  struct Case {
    const char* name;
    const char* scheme;  // AMBRYSERVICE_QUOTA_SERVICE_SCHEME; null: unset
    bool give_ca;
    bool leased;
  } cases[] = {
      {"CA setting given", nullptr, true, true},
      {"no CA setting: the system's roots", nullptr, false, false},
      {"https named", "https", true, true},
      {"http named: the TLS-only service refuses", "http", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ambry::cfg::EnvVars vars = {{"AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS", "20"},
                                {"AMBRYSERVICE_QUOTA_SERVICE_ADDRESS", "127.0.0.1:" + std::to_string(fake.Port())}};
    if (c.give_ca) vars["AMBRYSERVICE_QUOTA_SERVICE_CA_FILE"] = fake.CA().ca_file();
    if (c.scheme != nullptr) vars["AMBRYSERVICE_QUOTA_SERVICE_SCHEME"] = c.scheme;
    // The loader fills the global QuotaService configuration that the next step reads.
    ASSERT_FALSE(ambry::cfg::LoadCoreConfig(ambry::cfg::MapEnv(vars), "ambry",
                                            ambry::cfg::sTenantConf("SingleTenantConf")));
    ServiceSettings s = ServiceSettingsFrom(ambry::cfg::QuotaService);
    EXPECT_EQ(s.scheme, c.scheme != nullptr ? c.scheme : "https");
    // The identity provider stand-in shares the fake's CA.
    s.token_transport = lib::http::NewCurlRoundTripper({.ca_file = fake.CA().ca_file()});
    ambry::cfg::IDPHost = fake.URL("/");
    ambry::cfg::DevMode = false;
    LogCapture logs;
    QuotaState state({.service = s, .runtime = nullptr, .logger = logs.logger()});
    lib::Error err = state.InitializeQuotaService(logs.context(), "svc", "pw");
    // Initialisation succeeds in the refused cases too, because the token exchange has its own
    // transport with the right CA. Only the lease call meets the quota settings.
    ASSERT_FALSE(err) << err.Message();
    // The fake serves all cases, so each counts from where the previous one stopped.
    const size_t before = quota.Calls(Op::kAcquire).size();
    bool ran = false;
    // No error in any row: a refused connection fails open and the work itself succeeds.
    EXPECT_FALSE(state.Lease(logs.context(), Sleeping(0ms, {}, &ran), {{"tenant", "acme"}}, kQuota, kExpiration, true));
    EXPECT_TRUE(ran);
    // A connection that fails at TLS, or speaks plain http to the TLS port, does not reach the
    // handler and is not counted.
    EXPECT_EQ(quota.Calls(Op::kAcquire).size() - before, c.leased ? 1u : 0u);
    EXPECT_EQ(logs.count("Failing open due to failure when calling acquire lease on quota"), c.leased ? 0u : 1u);
    // The warning depends on the scheme alone and comes at initialisation, whether or not a lease
    // is granted later.
    EXPECT_EQ(logs.count("Quota service scheme is http: lease requests and their bearer token are unencrypted"),
              std::string_view(c.scheme != nullptr ? c.scheme : "") == "http" ? 1u : 0u);
  }
  ambry::cfg::IDPHost = saved_idp;
  ambry::cfg::DevMode = saved_dev;
}

TEST_F(LeaseTest, ExtensionsFollowTheWorksLength) {
  Init();
  auto reporter = std::make_shared<tracing::InMemoryReporter>();
  auto tracer = tracing::RecordingTracer::New({.sampler = tracing::NewConstSampler(true), .reporter = reporter});
  // The span travels in ctx, where grantLease looks for one to tag with the lease id.
  auto [span, ctx] = tracing::StartSpanFromContext(logs_.context(), "queryRecords", *tracer);

  // A 12 s work under 6 s, scaled down by ten.
  const lib::Error failed = lib::errors::New("store failed");
  const auto wall_before = std::chrono::system_clock::now();
  // With a period of 540 ms, extensions fall due at 540 and 1080 ms; the next, at 1620 ms, lies
  // beyond the work's end.
  lib::Error err = state_->Lease(ctx, Sleeping(1200ms, failed), {{"tenant", "acme"}}, kQuota, kExpiration, true);
  EXPECT_TRUE(err.Is(failed)) << err.Message();
  span->Finish();

  auto calls = quota_.Calls();
  ASSERT_EQ(Ops(), (std::vector<Op>{Op::kAcquire, Op::kExtend, Op::kExtend, Op::kRelease}));
  const auto since = [&](size_t i) { return calls[i].at - calls[0].at; };
  // A tick cannot come early, so the lower bounds are exact. The upper ones allow for a slow
  // machine but stay below the following tick: 900 ms is before 1080, 1450 ms before 1620.
  EXPECT_GE(since(1), 540ms);
  EXPECT_LT(since(1), 900ms);
  EXPECT_GE(since(2), 1080ms);
  EXPECT_LT(since(2), 1450ms);
  // The release must wait for the full length of the work.
  EXPECT_GE(since(3), 1200ms);
  EXPECT_EQ(calls[1].lease, "lease-1");
  EXPECT_EQ(calls[3].lease, "lease-1");
  EXPECT_EQ(quota_.Held("acme"), 0);

  // Each end is the time of the call plus the expiration.
  auto end = [](const std::string& body) {
    // A body that cannot be parsed yields the epoch, which fails the comparisons below.
    auto v = lib::json::Parse(body);
    auto t = v.ok() ? lib::format::ParseRFC3339(LogCapture::text(*v, "expiresAt")) : std::nullopt;
    return t.value_or(lib::quota::Time());
  };
  EXPECT_NE(calls[0].body.find(R"("dimensions":{"tenant":"acme"})"), std::string::npos) << calls[0].body;
  EXPECT_GE(end(calls[0].body), wall_before + kExpiration);
  EXPECT_LT(end(calls[0].body), wall_before + kExpiration + 300ms);
  EXPECT_GE(end(calls[1].body) - end(calls[0].body), 540ms);
  // Less than a full period is allowed, since due times are fixed in advance: a first tick 30 ms
  // late at 570 ms and a punctual second at 1080 ms lie 510 ms apart.
  EXPECT_GE(end(calls[2].body) - end(calls[1].body), 500ms);

  auto spans = reporter->Spans();
  ASSERT_EQ(spans.size(), 1u);
  bool tagged = false;
  for (const auto& [k, v] : spans[0].tags) tagged |= k == "quota.lease_id" && v == tracing::TagValue("lease-1");
  EXPECT_TRUE(tagged);

  // A work shorter than one period: acquire and release only.
  EXPECT_FALSE(Lease(Sleeping(100ms)));
  // Four calls from the long work and two from this one.
  EXPECT_EQ(quota_.Calls().size(), 6u);
  EXPECT_EQ(Ops().back(), Op::kRelease);
  EXPECT_EQ(logs_.count("Error extending lease") + logs_.count("Error releasing lease"), 0u);

  // No extender period without a positive expiration: refused before any call.
  EXPECT_THROW(state_->Lease(logs_.context(), Sleeping(0ms), {{"tenant", "acme"}}, kQuota, 0ms, true),
               std::invalid_argument);
  // Still six: the exception came before the acquire.
  EXPECT_EQ(quota_.Calls().size(), 6u);
}

// On the runtime's fake clock the extensions come exactly at 540 ms and
// 1080 ms, each asking for the time of the call plus the expiration.
TEST_F(LeaseTest, ExtensionPeriodOnTheRuntimeClock) {
  auto clock = std::make_shared<lib::runtime::FakeClock>();
  lib::runtime::Runtime rt(clock);
  // Takes over the fixture's settings but runs the extender on the fake clock.
  state_ = std::make_unique<QuotaState>(
      QuotaState::Options{.service = state_->serviceSettings(), .runtime = &rt, .logger = logs_.logger()});
  Init();
  auto extends = [&] { return quota_.Calls(Op::kExtend).size(); };
  auto waitForExtends = [&](size_t n) {
    // Advancing the clock only wakes the extender; its HTTP call then takes real time on another
    // thread. Polls for at most 1000 times 5 ms, about 5 s.
    for (int i = 0; i < 1000 && extends() < n; ++i) std::this_thread::sleep_for(5ms);
    return extends();
  };
  // The clock does not move before the work advances it, so the acquire asks for exactly start
  // plus 600 ms.
  const lib::quota::Time start = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->WallNow());
  EXPECT_FALSE(Lease([&] {
    // The extender computes its first due time when it starts. Advancing before it sleeps would
    // push that time back and leave the extension at 540 ms missing.
    EXPECT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(539ms);
    // Real time, to let an extension sent too early arrive and be counted.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(extends(), 0u);
    // 539 ms and 1 ms make the 540 ms at which the first extension is due.
    clock->Advance(1ms);
    EXPECT_EQ(waitForExtends(1), 1u);
    // Asleep again means that the first extension has returned and the wait for 1080 ms has begun.
    EXPECT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(540ms);
    EXPECT_EQ(waitForExtends(2), 2u);
    // The second extension has finished as well, so the work's end finds the extender sleeping
    // rather than in a call.
    EXPECT_TRUE(clock->WaitForSleepers(1));
    return lib::Error();
  }));
  auto calls = quota_.Calls();
  ASSERT_EQ(Ops(), (std::vector<Op>{Op::kAcquire, Op::kExtend, Op::kExtend, Op::kRelease}));
  const std::string kEnd = R"("expiresAt":")";
  EXPECT_NE(calls[0].body.find(kEnd + lib::format::FormatRFC3339(start + 600ms)), std::string::npos) << calls[0].body;
  // Sent at 540 ms: 540 + 600 = 1140. The next, sent at 1080 ms, asks for 1680.
  EXPECT_NE(calls[1].body.find(kEnd + lib::format::FormatRFC3339(start + 1140ms)), std::string::npos) << calls[1].body;
  EXPECT_NE(calls[2].body.find(kEnd + lib::format::FormatRFC3339(start + 1680ms)), std::string::npos) << calls[2].body;
}

TEST_F(LeaseTest, FullQuotaRefusesWithoutRunningTheWork) {
  Init();
  // One lease at a time for this tenant.
  quota_.SetThreshold("acme", 1);
  // holding reports that the first work is running, and so has its lease; done lets it end.
  std::promise<void> holding, done;
  std::shared_future<void> finish = done.get_future().share();
  std::thread holder([&] {
    EXPECT_FALSE(Lease([&] {
      holding.set_value();
      finish.wait();
      return lib::Error();
    }));
  });
  // Without this wait the second lease could be acquired first and take the only place.
  holding.get_future().wait();

  bool ran = false;
  // failOpen is true by default here, which shows that a full quota refuses even then.
  lib::Error refused = Lease(Sleeping(0ms, {}, &ran));
  EXPECT_TRUE(refused.Is(ambry::errors::ErrExceededQueryLimit)) << refused.Message();
  EXPECT_FALSE(ran);
  auto warned = logs_.withMessage("Exceeded query limit");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(Level(warned[0]), "WARN");
  EXPECT_NE(LogCapture::text(warned[0], "error").find("429"), std::string::npos);
  // Another tenant is not held back.
  EXPECT_FALSE(Lease(Sleeping(0ms), true, "other"));

  done.set_value();
  holder.join();
  // The holder's release came before its thread ended, so the place is free again.
  EXPECT_FALSE(Lease(Sleeping(0ms)));
  // The refused acquire was never released.
  EXPECT_EQ(quota_.Calls(Op::kAcquire).size(), 4u);
  // Four acquires: the holder, the refused one, the other tenant and the last. Three of them held
  // a lease to release.
  EXPECT_EQ(quota_.Calls(Op::kRelease).size(), 3u);
}

TEST_F(LeaseTest, AcquireFailures) {
  Init();
  struct Case {
    const char* name;
    int status;
    std::chrono::milliseconds stall;
    bool fail_open;
    bool runs;
    int http_status;  // of the error returned; 0: none or not an HTTPError
    const char* logged;
    const char* level;
  };
  // The stalls of 1500 ms exceed the client's time-out of 1 s. Without failing open a time-out is
  // logged at error level like any other failure, because it then also fails the request.
  const Case cases[] = {
      {"500 fails open", 500, 0ms, true, true, 0, "Failing open due to failure when calling acquire lease on quota",
       "ERROR"},
      {"stall fails open", 0, 1500ms, true, true, 0, "Timeout when calling acquire lease on quota", "WARN"},
      {"503 without fail-open", 503, 0ms, false, false, 503, "Failure when acquiring quota", "ERROR"},
      {"stall without fail-open", 0, 1500ms, false, false, 0, "Failure when acquiring quota", "ERROR"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    quota_.Script(Op::kAcquire, c.status, c.stall);
    const size_t before = quota_.Calls().size();
    bool ran = false;
    const auto start = std::chrono::steady_clock::now();
    lib::Error err = state_->Lease(logs.context(), Sleeping(0ms, {}, &ran), {{"tenant", "acme"}}, kQuota,
                                   kExpiration, c.fail_open);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ran, c.runs) << c.name;
    EXPECT_EQ(bool(err), !c.runs) << c.name;
    const auto* h = err.As<lib::cloudsdk::HTTPError>();
    // A stalled call ends in the transport without a status, and a lease that fails open returns
    // no error; both count as 0 here.
    EXPECT_EQ(h ? h->HTTPStatusCode : 0, c.http_status) << c.name;
    if (c.stall > 0ms) {
      // Below the 1500 ms stall, so the client gave up by itself instead of waiting for the
      // answer.
      EXPECT_LT(took, 1400ms) << c.name;
      if (err) {
        // The error handed to the caller keeps its kind, so the caller can still recognise a
        // time-out.
        EXPECT_TRUE(lib::http::IsTimeout(err)) << c.name << ": " << err.Message();
      }
    }
    auto entries = logs.withMessage(c.logged);
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(Level(entries[0]), c.level) << c.name;
    // No lease: nothing extended or released.
    EXPECT_EQ(quota_.Calls().size(), before + 1) << c.name;
  }
}

TEST_F(LeaseTest, ExtendAndReleaseFailuresAreOnlyLogged) {
  Init();
  struct Case {
    const char* name;
    Op op;
    int status;
    std::chrono::milliseconds stall, work;
    std::vector<Op> ops;
    const char* logged;
    const char* level;
  };
  // The extend case works for 1200 ms so that a second extension would be due at 1080 ms; its
  // absence from ops shows that the first failure ended the extending. The release is still sent.
  const Case cases[] = {
      {"release 500", Op::kRelease, 500, 0ms, 0ms, {Op::kAcquire, Op::kRelease}, "Error releasing lease", "ERROR"},
      {"release stall", Op::kRelease, 0, 1500ms, 0ms, {Op::kAcquire, Op::kRelease},
       "Timeout when calling release lease on quota", "WARN"},
      {"extend 500 stops extending", Op::kExtend, 500, 0ms, 1200ms, {Op::kAcquire, Op::kExtend, Op::kRelease},
       "Error extending lease", "ERROR"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    quota_.Script(c.op, c.status, c.stall);
    const size_t before = quota_.Calls().size();
    const lib::Error failed = lib::errors::New("store failed");
    lib::Error err = state_->Lease(logs.context(), Sleeping(c.work, failed), {{"tenant", "acme"}}, kQuota,
                                   kExpiration, true);
    // The work's error comes back unchanged, although the quota service failed around it.
    EXPECT_TRUE(err.Is(failed)) << c.name << ": " << err.Message();
    std::vector<Op> ops;
    for (const auto& call : quota_.Calls()) ops.push_back(call.op);
    // Compares only the calls this case added to the shared fake.
    EXPECT_EQ(std::vector<Op>(ops.begin() + before, ops.end()), c.ops) << c.name;
    auto entries = logs.withMessage(c.logged);
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(Level(entries[0]), c.level) << c.name;
    // The next case starts from unscripted answers.
    quota_.ClearScripts();
  }
}

TEST_F(LeaseTest, WorkThatThrowsStopsTheExtenderAndReleases) {
  Init();
  // The work ends while the extension is in flight: the release waits for it.
  quota_.Script(Op::kExtend, 0, 400ms);
  // The extension is sent at 540 ms and answered at about 940 ms, while the work throws at 700 ms.
  // The release has to wait for that answer.
  EXPECT_THROW(Lease([]() -> lib::Error {
                 std::this_thread::sleep_for(700ms);
                 throw std::runtime_error("store call broke");
               }),
               std::runtime_error);
  auto calls = quota_.Calls();
  ASSERT_EQ(Ops(), (std::vector<Op>{Op::kAcquire, Op::kExtend, Op::kRelease}));
  // At least the whole stall lies between extension and release, so the two calls did not overlap.
  EXPECT_GE(calls[2].at - calls[1].at, 400ms);
  EXPECT_EQ(quota_.Held("acme"), 0);
  // The stall is shorter than the client's time-out, and stopping the extender does not turn the
  // call in flight into a failure.
  EXPECT_EQ(logs_.count("Error extending lease"), 0u);
  // The extender has ended: nothing follows the release.
  std::this_thread::sleep_for(700ms);
  // 700 ms is longer than a period of 540 ms, so an extender still alive would have been heard
  // from by now.
  EXPECT_EQ(quota_.Calls().size(), 3u);
}

TEST_F(LeaseTest, EmptyLeaseIdSendsNoExtendOrRelease) {
  Init();
  // The service answers 204: a lease without an id.
  quota_.Script(Op::kAcquire, 204);
  bool ran = false;
  // Long enough for one tick at 540 ms, so that an extension is attempted.
  EXPECT_FALSE(Lease(Sleeping(700ms, {}, &ran)));
  EXPECT_TRUE(ran);
  // The attempts to extend and release fail in the client before anything is sent; the fake sees
  // the acquire alone, and the log shows one failure of each.
  EXPECT_EQ(Ops(), std::vector<Op>{Op::kAcquire});
  EXPECT_EQ(logs_.count("Error extending lease"), 1u);
  EXPECT_EQ(logs_.count("Error releasing lease"), 1u);
}

TEST_F(LeaseTest, Initialisation) {
  // No identity provider: nothing is installed and leases are not checked.
  ambry::cfg::IDPHost = "";
  lib::Error err = state_->InitializeQuotaService(logs_.context(), "svc", "pw");
  EXPECT_EQ(err.Message(), "Idp host not found");
  // The missing host is returned as an error, not logged, and the message of a completed
  // initialisation is absent.
  EXPECT_EQ(logs_.entries().size(), 0u);
  EXPECT_FALSE(Lease(Sleeping(0ms)));
  EXPECT_EQ(logs_.count("Quota check disabled"), 1u);

  // The first token fetch fails.
  ambry::cfg::IDPHost = fake_.URL("/");
  idp_.SetMode(FakeIdentityProvider::Mode::kInvalidClient);
  err = state_->InitializeQuotaService(logs_.context(), "svc", "pw");
  // The client fetches its first token while it is being built, so bad credentials show at
  // start-up rather than at the first lease.
  EXPECT_TRUE(err.Message().starts_with("service.NewClient: error retrieving token: ")) << err.Message();
  EXPECT_NE(err.Message().find("invalid_client"), std::string::npos) << err.Message();
  // A failed attempt leaves the state without a client.
  EXPECT_EQ(state_->QuotaService(), nullptr);
  EXPECT_TRUE(quota_.Calls().empty());

  // Development mode: the in-memory double grants every lease.
  ambry::cfg::DevMode = true;
  // The identity provider still rejects the client, so success here shows that development mode
  // does not ask it.
  ASSERT_FALSE(state_->InitializeQuotaService(logs_.context(), "svc", "pw"));
  EXPECT_EQ(logs_.count("Initialized quota service"), 1u);
  bool ran = false;
  // Past the 540 ms tick, so the double has to accept an extension as well as the acquire and the
  // release.
  EXPECT_FALSE(Lease(Sleeping(700ms, {}, &ran)));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(quota_.Calls().empty());
  EXPECT_EQ(logs_.count("Error extending lease") + logs_.count("Error releasing lease"), 0u);
}

}  // namespace
}  // namespace libx::quotax
