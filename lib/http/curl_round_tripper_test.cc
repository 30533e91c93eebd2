/*
 * Runs the libcurl transport against servers in the test process: HttpStandIn over plain http and
 * CloudFake over https. A typical test gives the server a handler, sends a request built by call()
 * through a new transport, then checks the result and, where the wire matters, the requests the
 * server recorded. Transports that are to reach CloudFake get its authority's file, because the
 * system's pool does not hold it. Results are tested with ASSERT before they are dereferenced,
 * since a failed one holds no answer.
 */
#include "lib/http/curl_round_tripper.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/http/errors.h"
#include "testing/cloud_fake.h"
#include "testing/http_stand_in.h"

namespace lib::http {
namespace {

using ambry::testing::HttpStandIn;
using ambry::testing::StandInRequest;
using ambry::testing::StandInResponse;

ClientRequest call(std::string method, std::string url, std::string body = {}, Context ctx = {}) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.context = std::move(ctx);
  return r;
}

// Gives a marker text for a missing field, so that a check can tell it from a field sent with an
// empty value. The first match wins.
std::string header(const StandInRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (EqualFold(n, name)) return v;
  }
  return "<absent>";
}

TEST(CurlRoundTripper, SendsTheRequestAndReturnsAnyStatus) {
  // The status depends on the method, so the two calls below show that a 404 comes back as an
  // answer with body and headers, not as an error.
  HttpStandIn server([](const StandInRequest& r) {
    return StandInResponse{r.method == "POST" ? 201 : 404, "got " + r.body, {{"X-Answer", "42"}}};
  });
  auto transport = NewCurlRoundTripper();

  ClientRequest get = call("GET", server.URL("/a/b?service=x%20y"));
  get.headers.Set("X-Request-ID", "r1");
  auto got = transport->RoundTrip(get);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "got ");
  EXPECT_EQ(got->headers.Get("x-answer"), "42");

  auto post = transport->RoundTrip(call("POST", server.URL("/p"), "{\"k\":1}"));
  ASSERT_TRUE(post.ok()) << post.error().Message();
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, "got {\"k\":1}");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  // The escape has to arrive as it was written: neither decoded to a blank nor encoded again to
  // "%2520".
  EXPECT_EQ(seen[0].target, "/a/b?service=x%20y");
  EXPECT_EQ(header(seen[0], "X-Request-ID"), "r1");
  EXPECT_EQ(header(seen[0], "Expect"), "<absent>");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{\"k\":1}");
}

TEST(CurlRoundTripper, FailuresNameTheCallWithoutItsQuery) {
  // Nothing should listen on this port, so the connection is refused at once; the IsTimeout check
  // below relies on the failure not being a time-out.
  const std::string url = "http://127.0.0.1:" + std::to_string(ambry::testing::UnusedPort()) + "/s?token=secret";
  auto got = NewCurlRoundTripper()->RoundTrip(call("GET", url));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("GET \"http://127.0.0.1:"), std::string::npos) << got.error().Message();
  // Error texts end up in logs, so the URL is quoted without its query, where tokens travel.
  EXPECT_EQ(got.error().Message().find("secret"), std::string::npos) << got.error().Message();
  ASSERT_NE(got.error().As<URLError>(), nullptr);
  EXPECT_FALSE(IsTimeout(got.error()));

  // Only http and https.
  got = NewCurlRoundTripper()->RoundTrip(call("GET", "file:///etc/passwd"));
  ASSERT_FALSE(got.ok());
}

TEST(CurlRoundTripper, ResponseBodyIsBounded) {
  // The 5000 bytes pass the limit of 4096, so the body callback aborts the transfer and the
  // message names the limit instead of libcurl's own write error.
  HttpStandIn server([](const StandInRequest&) { return StandInResponse{200, std::string(5000, 'x'), {}}; });
  auto got = NewCurlRoundTripper({.connect_timeout = std::chrono::seconds(10), .max_response_bytes = 4096})
                 ->RoundTrip(call("GET", server.URL()));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("response body exceeds 4096 bytes"), std::string::npos)
      << got.error().Message();
}

// A server that answers only when released, to end calls from the client side.
class HangingServer {
 public:
  // A failed ASSERT leaves the test before its own Release(), so the destructor lets a waiting
  // handler go as well.
  ~HangingServer() { Release(); }
  void Release() {
    // The flag changes under the mutex the handler reads it under; otherwise a handler could find
    // it false and start to wait just after the notification had passed. Once set it stays set, so
    // later requests are answered at once.
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  HttpStandIn server{[this](const StandInRequest&) {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a release that came before the request.
    cv_.wait(lock, [this] { return released_; });
    return StandInResponse{};
  }};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
};

TEST(CurlRoundTripper, ContextEndsTheCall) {
  HangingServer hanging;
  auto transport = NewCurlRoundTripper();

  auto [ctx, cancel] = WithCancel(Context());
  // The init-capture gives the thread its own copy of the cancel function. The delay lets the call
  // reach the server first, so that a transfer under way is cancelled.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = transport->RoundTrip(call("GET", hanging.server.URL(), {}, ctx));
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(Canceled())) << got.error().Message();
  EXPECT_FALSE(IsTimeout(got.error()));
  // The cancel comes about 100 ms after the start, which leaves some 800 ms for the abort. The
  // server never answers by itself, so only the cancel can end this call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  auto [timed, stop] = WithTimeout(Context(), std::chrono::milliseconds(100));
  got = transport->RoundTrip(call("GET", hanging.server.URL(), {}, timed));
  ASSERT_FALSE(got.ok());
  // Whichever ends first, the context's deadline or the transfer's timeout,
  // the failure says it is a time-out.
  EXPECT_TRUE(IsTimeout(got.error())) << got.error().Message();
  stop();
  hanging.Release();
}

using ambry::testing::CloudFake;
using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;

FakeResponse echoTarget(const FakeRequest& r) {
  FakeResponse out;
  out.body = r.target;
  return out;
}

TEST(CurlRoundTripper, VerifiesTheServer) {
  CloudFake server(echoTarget);
  struct Case {
    const char* name;
    std::string ca_file;
    std::string url;
    bool ok;
  };
  // Rows differ from the first in one thing only: the second in the host name, the last two in the
  // authority. A failure in those two is therefore due to the authority and not to the address.
  const Case cases[] = {
      {"the test authority", server.CA().ca_file(), server.URL() + "/x", true},
      {"localhost is in the certificate", server.CA().ca_file(),
       "https://localhost:" + std::to_string(server.Port()) + "/x", true},
      {"the system pool does not hold the test authority", "", server.URL() + "/x", false},
      {"another authority", server.CA().other_ca_file(), server.URL() + "/x", false},
  };
  for (const Case& c : cases) {
    auto got = NewCurlRoundTripper({.ca_file = c.ca_file})->RoundTrip(call("GET", c.url));
    EXPECT_EQ(got.ok(), c.ok) << c.name << ": " << (got.ok() ? "" : got.error().Message());
  }
}

TEST(CurlRoundTripper, SendsTheClientCertificate) {
  CloudFake server(echoTarget, {.require_client_cert = true});
  // This call already trusts the server's authority, so the missing client certificate is all that
  // separates it from the successful one below.
  auto without = NewCurlRoundTripper({.ca_file = server.CA().ca_file()})->RoundTrip(call("GET", server.URL()));
  EXPECT_FALSE(without.ok());
  auto with = NewCurlRoundTripper({.ca_file = server.CA().ca_file(),
                                   .client_cert_file = server.CA().client_cert(),
                                   .client_key_file = server.CA().client_key()})
                  ->RoundTrip(call("GET", server.URL()));
  ASSERT_TRUE(with.ok()) << with.error().Message();
  EXPECT_EQ(with->status, 200);
}

TEST(CurlRoundTripper, PathsGoOutAsGiven) {
  CloudFake server(echoTarget);
  auto transport = NewCurlRoundTripper({.ca_file = server.CA().ca_file()});
  // By default libcurl removes dot segments before it sends: "/b/a/../c" would go out as "/b/c".
  // The server echoes the target it received, so any rewriting shows up in the body.
  for (const char* target : {"/b/a/../c", "/b/a//c", "/b/./c", "/b/a%20b%2B%25", "/b/%2E%2E/c"}) {
    auto got = transport->RoundTrip(call("GET", server.URL() + target));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->body, target);
  }
}

TEST(CurlRoundTripper, RedirectsAreAnswersNotFollowed) {
  CloudFake server([](const FakeRequest& r) {
    FakeResponse out;
    if (r.target == "/from") {
      out.status = 307;
      out.headers = {{"Location", "/to"}};
    }
    return out;
  });
  auto got = NewCurlRoundTripper({.ca_file = server.CA().ca_file()})->RoundTrip(call("POST", server.URL("/from"), "x"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 307);
  EXPECT_EQ(got->headers.Get("Location"), "/to");
  // A followed redirect would have left a second request, for "/to", in the server's record.
  ASSERT_EQ(server.Requests().size(), 1u);
}

TEST(CurlRoundTripper, BodiesCarryOnlyTheCallersContentType) {
  CloudFake server(echoTarget);
  auto transport = NewCurlRoundTripper({.ca_file = server.CA().ca_file()});
  // A DELETE without a body still takes libcurl's POST path in SetCurlRequest, where libcurl would
  // add a form Content-Type of its own unless told not to.
  ASSERT_TRUE(transport->RoundTrip(call("DELETE", server.URL("/k"))).ok());
  ClientRequest typed = call("POST", server.URL("/"), "{}");
  typed.headers.Set("Content-Type", "application/x-amz-json-1.1");
  ASSERT_TRUE(transport->RoundTrip(typed).ok());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_FALSE(seen[0].HasHeader("Content-Type"));
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/x-amz-json-1.1");
}

TEST(CurlRoundTripper, StalledTransferFails) {
  CloudFake server([](const FakeRequest&) {
    FakeResponse out;
    out.stall = std::chrono::seconds(20);
    return out;
  });
  auto start = std::chrono::steady_clock::now();
  // The server holds its answer for 20 s and the limit is 300 ms, so an end within the 5 s checked
  // below can only come from the client giving up.
  auto got = NewCurlRoundTripper({.stall_timeout = std::chrono::milliseconds(300), .ca_file = server.CA().ca_file()})
                 ->RoundTrip(call("GET", server.URL("/slow?X-Amz-Signature=abc")));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("no progress for 300ms"), std::string::npos) << got.error().Message();
  EXPECT_TRUE(IsTimeout(got.error()));
  EXPECT_EQ(got.error().Message().find("abc"), std::string::npos) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace lib::http
