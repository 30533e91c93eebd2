/*
 * Drives BaseClient through HTTPS calls to a local fake and checks the URLs, headers, bodies,
 * token renewals and retries that come out. The fixture holds a fake server that answers with
 * status_ and a fake clock that the client and CountingRetriever can share. A test takes Base(),
 * adds a token source, builds the client through Client() and reads what arrived from
 * fake_.Requests(). Tests that concern URLs alone send nothing and use made-up hosts.
 */
#include "lib/cloudsdk/base_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/http/curl_round_tripper.h"
#include "lib/runtime/fake_clock.h"
#include "testing/cloud_fake.h"
#include "testing/fake_identity_provider.h"

namespace lib::cloudsdk {
namespace {

using ambry::testing::CloudFake;
using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;

// Grants "tok-<n>" for 3600 s, starting at the fake clock's wall time.
class CountingRetriever : public TokenRetriever {
 public:
  explicit CountingRetriever(std::shared_ptr<runtime::FakeClock> clock) : clock_(std::move(clock)) {}
  Result<Context> GetTokenContext() override {
    Context c;
    // The counter goes up before it is used, so the first grant is "tok-1" and a token's number
    // equals the calls made so far.
    c.AccessToken = "tok-" + std::to_string(++calls);
    c.ExpiresIn = 3600;
    c.StartTime =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count();
    return c;
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<runtime::FakeClock> clock_;
};

class BaseClientTest : public ::testing::Test {
 protected:
  // The handler reads status_ at each request, so a test can change the answer after the fixture
  // is built.
  BaseClientTest() : fake_([this](const FakeRequest&) { return FakeResponse{status_.load(), "{}", {}, {}}; }) {
    clock_->SetAutoAdvance(true);
  }

  // Leaves both token sources unset: the "no token source" case relies on that, and a test that
  // wants a working client must add one. The CA file lets curl verify the fake's certificate.
  Config Base() {
    Config c;
    c.OverrideHost = "127.0.0.1:" + std::to_string(fake_.Port());
    c.Tenant = "acme";
    c.RoundTripper = http::NewCurlRoundTripper({.ca_file = fake_.CA().ca_file()});
    c.clock = clock_;
    return c;
  }

  std::shared_ptr<BaseClient> Client(Config c) {
    auto b = BaseClient::NewClient(std::move(c));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a failed build is reported here and gives null.
    EXPECT_TRUE(b.ok()) << b.error().Message();
    return b.ok() ? *b : nullptr;
  }

  // Declared before fake_, whose handler reads it, so it is built earlier and destroyed later than
  // the server.
  std::atomic<int> status_{200};
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  CloudFake fake_;
};

TEST_F(BaseClientTest, ConfigChecks) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string error;
  };
  // Base() already sets OverrideHost, so adding Host alone makes the first clash; that case also
  // sets a token to leave the hosts as its one mistake.
  const Case cases[] = {
      {"both hosts", [](Config& c) { c.Host = "example.test"; c.Token = "t"; },
       "either config.Host or config.OverrideHost may be set, setting both is invalid"},
      {"no token source", [](Config&) {}, "either config.TokenRetriever or config.Token must be set, not both"},
      {"two token sources",
       [](Config& c) {
         c.Token = "t";
         c.tokenRetriever = std::make_shared<NoOpTokenRetriever>(Context{});
       },
       "either config.TokenRetriever or config.Token must be set, not both"},
  };
  for (const Case& c : cases) {
    Config config = Base();
    c.change(config);
    auto b = BaseClient::NewClient(config);
    ASSERT_FALSE(b.ok()) << c.name;
    EXPECT_EQ(b.error().Message(), c.error) << c.name;
  }
}

TEST_F(BaseClientTest, HostsAndURLs) {
  Config c;
  c.Token = "t";
  c.Host = "example.test";
  auto b = Client(c);
  EXPECT_EQ(b->BuildHost(""), "api.example.test");
  EXPECT_EQ(b->BuildHost("quota"), "quota.example.test");
  EXPECT_EQ(b->GetURL("api"), "https://api.example.test");
  // Empty parts are dropped and leave no double slash.
  EXPECT_EQ(*b->BuildURLWithTenant("acme", {}, "api", {"a", "", "b"}), "https://api.example.test/acme/a/b");
  // The parts are joined and then cleaned: in acme/a/./c/../b// the "." vanishes, ".." takes back
  // c and the trailing slashes go, which leaves acme/a/b.
  EXPECT_EQ(*b->BuildURLWithTenant("acme", {{"x", {"1"}}}, "api", {"a/./c", "../b//"}),
            "https://api.example.test/acme/a/b?x=1");
  EXPECT_EQ(b->BuildURLWithTenant("", {}, "api", {"a"}).error().Message(), "a non-empty tenant must be specified");

  b->SetOverrideHost("127.0.0.1:1");
  b->SetDefaultTenant("t1");
  // An override host replaces the whole name, so the cluster no longer matters.
  EXPECT_EQ(b->BuildHost("anything"), "127.0.0.1:1");
  // A template under /system/ gets no tenant, while /things/ below is put under the default tenant
  // t1.
  EXPECT_EQ(*b->BuildURLFromPathParams({}, "q", "/system/quota/{{.ID}}", {{"ID", "l1"}}),
            "https://127.0.0.1:1/system/quota/l1");
  EXPECT_EQ(*b->BuildURLFromPathParams({}, "q", "/things/{{.ID}}", {{"ID", "l1"}}), "https://127.0.0.1:1/t1/things/l1");
  EXPECT_FALSE(b->BuildURLFromPathParams({}, "q", "/x/{{.Missing}}", {}).ok());
}

// A placeholder's value stays one path segment: nothing can move the call to
// another path.
TEST_F(BaseClientTest, PathParamsAreOneSegment) {
  Config c;
  c.Token = "t";
  c.OverrideHost = "h:1";
  auto b = Client(c);
  struct Case {
    std::string id, path;  // empty path: refused
  };
  // A slash inside a value becomes %2F, so "../x" stays a single segment, and ".." is refused only
  // when it is the entire value.
  for (const Case& k : {Case{"../x", "/system/q/..%2Fx"}, {"a/b", "/system/q/a%2Fb"}, {"a?b", "/system/q/a%3Fb"},
                        {"a#b", "/system/q/a%23b"}, {"", ""}, {".", ""}, {"..", ""}}) {
    auto url = b->BuildURLFromPathParams({}, "", "/system/q/{{.ID}}", {{"ID", k.id}});
    if (k.path.empty()) {
      EXPECT_FALSE(url.ok()) << k.id;
    } else {
      ASSERT_TRUE(url.ok()) << k.id;
      EXPECT_EQ(*url, "https://h:1" + k.path);
    }
  }
}

TEST_F(BaseClientTest, HeadersAndBodies) {
  Config c = Base();
  c.Token = "fixed";
  auto b = Client(c);
  auto url = *b->BuildURL({}, "", {"things"});
  RequestParams p;
  p.URL = url;
  p.Body = json::Value(json::Object());
  p.Body->Set("a", 1);
  p.Headers = {{"x-extra", "1"}};
  auto r = b->Post(p);
  ASSERT_TRUE(r.ok()) << r.error().Message();

  RequestParams form;
  form.URL = url;
  // The header asks for multipart without a boundary; the client has to add one, as the check on
  // the sent header shows.
  form.Headers = {{"Content-Type", "multipart/form-data"}};
  form.Form = FormData{"file", "a.txt", "hello"};
  ASSERT_TRUE(b->Put(form).ok());
  // With the form gone the multipart header has nothing to describe. The call fails before
  // sending, so the server still counts two requests.
  form.Form.reset();
  EXPECT_EQ(b->Put(form).error().Message(), "bad request of form data");

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/acme/things");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer fixed");
  EXPECT_EQ(reqs[0].Header("Ostrel-Client"), "cloudsdk/1.3.0");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The header was given in lower case and is found under another case.
  EXPECT_EQ(reqs[0].Header("X-Extra"), "1");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");

  const std::string ct = reqs[1].Header("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
  // The boundary is read back from the header, so the expected body need not know how it was
  // chosen.
  const std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(reqs[1].body, "--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\nhello\r\n--" +
                              boundary + "--\r\n");
}

TEST_F(BaseClientTest, TokenRenewedBeforeExpiry) {
  auto retriever = std::make_shared<CountingRetriever>(clock_);
  Config c = Base();
  c.tokenRetriever = retriever;
  auto b = Client(c);
  // From here time moves only through Advance, which makes the second of renewal exact.
  clock_->SetAutoAdvance(false);
  RequestParams p;
  p.URL = *b->BuildURL({}, "", {"x"});
  // The grant made while the client was built lasts 3600 s, so 61 s remain and tok-1 is still
  // used. One second later 60 s remain and the next call renews.
  clock_->Advance(std::chrono::seconds(3539));
  ASSERT_TRUE(b->Get(p).ok());
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(b->Get(p).ok());
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(retriever->calls.load(), 2);
}

// Callers that queued behind a stalled renewal take its failure instead of
// each waiting out a fetch of their own.
TEST_F(BaseClientTest, StalledRenewalFailsWaitersOnce) {
  ambry::testing::FakeIdentityProvider idp("svc", "pw");
  idp.SetExpiresIn(30);  // inside the renewal window: every call renews
  CloudFake provider(idp.Handler());
  auto client = std::make_shared<cloudsdk::Client>(provider.URL(), nullptr, provider.CA().ca_file());
  // Each stalled fetch ends after 0.4 s. Eight in a row would take 3.2 s, beyond the 3 s limit
  // checked below, so callers that fetched in turn would fail the test.
  client->Timeout = std::chrono::milliseconds(400);
  Config c = Base();
  // The real grants are stamped with the system clock, so the client must measure expiry by the
  // same clock.
  c.clock = nullptr;
  c.tokenRetriever = std::make_shared<ClientCredentialsRetriever>(client, "svc", Credential("pw"), "s");
  auto b = Client(c);
  ASSERT_NE(b, nullptr);
  // The stall starts after the build, so the client gets its first grant normally; clearing the
  // requests then leaves just the renewal to be counted.
  idp.SetStall(std::chrono::seconds(10));
  provider.ClearRequests();
  RequestParams p;
  p.URL = *b->BuildURL({}, "", {"x"});
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (!b->Get(p).ok()) ++failed;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 8);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(provider.Requests().size(), 1u);
  // Without a token no call may reach the service.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(BaseClientTest, RetriesTooManyRequests) {
  Config c = Base();
  c.Token = "t";
  // No RetryConfig is given, and the figures expected below are those of
  // DefaultRetryResponseHandler: 6 retries at 500 ms.
  c.RetryRequests = true;
  auto b = Client(c);
  status_ = 429;
  RequestParams p;
  p.URL = *b->BuildURL({}, "", {"x"});
  p.RawBody = "payload";
  auto r = b->Post(p);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(r.error().As<HTTPError>()->HTTPStatusCode, 429);
  auto reqs = fake_.Requests();
  // One first send and six retries; the body must go out again in full each time.
  ASSERT_EQ(reqs.size(), 7u);
  for (const auto& q : reqs) EXPECT_EQ(q.body, "payload");
  std::vector<std::chrono::nanoseconds> want;
  // The wait is 2^attempts * 500 ms: 1 s after the first attempt, 2 s after the second, up to 64 *
  // 500 ms = 32 s after the sixth.
  for (int s : {1, 2, 4, 8, 16, 32}) want.push_back(std::chrono::seconds(s));
  EXPECT_EQ(clock_->Sleeps(), want);
}

TEST_F(BaseClientTest, ErrorsCounted) {
  Config c = Base();
  c.Token = "t";
  auto b = Client(c);
  status_ = 500;
  auto req = b->NewRequest("GET", *b->BuildURL({}, "", {"x"}), std::nullopt, {});
  ASSERT_TRUE(req.ok());
  auto r = b->Do(*req);
  // Do hands a 500 back as a plain response and only counts it in the request; Get goes through
  // DoRequest, which turns the same status into an HTTPError.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(req->NumAttempts, 1u);
  EXPECT_EQ(req->GetNumErrorsByResponseCode(500), 1u);
  EXPECT_EQ(req->GetNumErrorsByResponseCode(429), 0u);
  RequestParams p;
  p.URL = *b->BuildURL({}, "", {"x"});
  auto failed = b->Get(p);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().As<HTTPError>()->HTTPStatusCode, 500);
}

}  // namespace
}  // namespace lib::cloudsdk
