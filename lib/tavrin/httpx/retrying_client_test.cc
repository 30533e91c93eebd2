/*
 * Checks the back-off functions and the URL mask as plain functions, then the retry loop with a
 * scripted transport in place of the network. The loop tests run on a fake clock that advances by
 * itself, so back-off waits cost no real time. What they compare is the number of attempts the
 * transport saw and the final answer or error.
 */
#include "lib/tavrin/httpx/retrying_client.h"

#include <gtest/gtest.h>

#include "lib/runtime/fake_clock.h"
#include "lib/tavrin/httpx/transport_failure.h"

namespace lib::tavrin::httpx {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A null value leaves the header out altogether, which is how the loop tests ask for a bare
// status.
lib::http::ClientResponse withRetryAfter(int status, const char* value) {
  lib::http::ClientResponse r;
  r.status = status;
  if (value) r.headers.Set("Retry-After", value);
  return r;
}

TEST(BackoffTest, DefaultIsExponentialUnlessTheServerSaysOtherwise) {
  auto clock = std::make_shared<runtime::FakeClock>();  // wall time 2024-01-01T00:00:00Z
  Backoff b = DefaultBackoff(clock);
  auto r503 = withRetryAfter(503, "12");
  // Thirty seconds after the fake clock's wall time, so the expected wait is exactly 30 s; the
  // next date lies an hour before it.
  auto r429date = withRetryAfter(429, "Mon, 01 Jan 2024 00:00:30 GMT");
  auto r429past = withRetryAfter(429, "Sun, 31 Dec 2023 23:00:00 GMT");
  auto r500 = withRetryAfter(500, "12");
  auto bad = withRetryAfter(503, "soon");
  struct Case {
    const char* name;
    int n;
    const lib::http::ClientResponse* last;
    nanoseconds want;
  } cases[] = {
      {"first retry", 0, nullptr, 1s},        {"doubling", 3, nullptr, 8s},
      {"capped", 6, nullptr, 30s},            {"Retry-After seconds on 503", 0, &r503, 12s},
      {"Retry-After date on 429", 1, &r429date, 30s}, {"past date: no wait", 2, &r429past, 0s},
      {"500 ignores Retry-After", 1, &r500, 2s},      {"unreadable Retry-After", 2, &bad, 4s},
  };
  // The bounds are 1 s and 30 s throughout. Where the header is ignored the plain doubling must
  // show: n = 1 gives 2 s for the 500 although it carries "12", and n = 2 gives 4 s for "soon".
  for (const Case& c : cases) EXPECT_EQ(b(1s, 30s, c.n, c.last), c.want) << c.name;
}

TEST(BackoffTest, LinearJitterStaysInItsBand) {
  Backoff b = LinearJitterBackoff(42);
  // A wait of 1000 s would lie far outside the widest band tested, 4 to 20 s, so using the header
  // by mistake would show.
  auto r429 = withRetryAfter(429, "1000");
  for (int n = 0; n < 4; ++n) {
    for (int i = 0; i < 50; ++i) {
      nanoseconds w = b(1s, 5s, n, &r429);
      EXPECT_GE(w, (n + 1) * nanoseconds(1s));
      // Strictly below, because the random factor stays under 1: for n = 1 the wait lies from 2 s
      // up to, but not including, 10 s.
      EXPECT_LT(w, (n + 1) * nanoseconds(5s));
    }
  }
  // Without room between min and max no random part is added: 3 × 2 s here, and 1 × 3 s below,
  // where min exceeds max.
  EXPECT_EQ(b(2s, 2s, 2, nullptr), 6s);
  EXPECT_EQ(b(3s, 1s, 0, nullptr), 3s);
  // The same seed gives the same waits.
  Backoff again = LinearJitterBackoff(7), other = LinearJitterBackoff(7);
  // The seed must not be 0 for this comparison, as 0 draws a seed from the clock.
  EXPECT_EQ(again(1s, 5s, 1, nullptr), other(1s, 5s, 1, nullptr));
}

TEST(RedactURLTest, PasswordsAreMasked) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://u:secret@h:1/p?q=1", "https://u:xxxxx@h:1/p?q=1"},
      {"https://u@h/p", "https://u@h/p"},
      {"https://h/p?x=a:b@c", "https://h/p?x=a:b@c"},
      {"https://u:p:q@h", "https://u:xxxxx@h"},
  };
  // The third URL has its "@" after the "?", so it holds no password and stays whole; the fourth
  // has a colon inside the password, which must vanish with the rest.
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

// A transport that answers from a list and records what it was sent.
struct Scripted : lib::http::RoundTripper {
  std::vector<Result<lib::http::ClientResponse>> answers;
  size_t calls = 0;
  Result<lib::http::ClientResponse> RoundTrip(lib::http::ClientRequest) override {
    // Past the end of the list the last answer repeats, so one entry can serve any number of
    // attempts. The list must be filled before the first call, since an empty one has no entry to
    // repeat.
    auto r = answers[std::min(calls, answers.size() - 1)];
    ++calls;
    return r;
  }
};

TEST(RetryingClientTest, GivingUpNamesAttemptsWithoutThePassword) {
  auto inner = std::make_shared<Scripted>();
  inner->answers = {withRetryAfter(502, nullptr)};
  auto clock = std::make_shared<runtime::FakeClock>();
  // Without this the waits between attempts would stand still, as nothing else in the test moves
  // the clock.
  clock->SetAutoAdvance(true);
  RetrySettings s;
  s.clock = clock;
  // Two repeats after the first attempt make the three that the message and the call count expect.
  s.retry_max = 2;
  int closed = 0;
  RetryingClient client(inner, s, [&] { ++closed; });
  lib::http::ClientRequest r;
  r.method = "POST";
  r.url = "https://svc:hunter2@h/token";
  auto got = client.Do(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "POST https://svc:xxxxx@h/token giving up after 3 attempt(s): unexpected HTTP status 502 Bad Gateway");
  EXPECT_EQ(inner->calls, 3u);
  // Once for the whole call, not once per failed attempt.
  EXPECT_EQ(closed, 1) << "idle connections are closed on giving up";
}

// Under WithRetryOnlyUnsent a request is sent again only when it never
// reached the server, or after 429 or 503; otherwise the rule is the
// client's own.
TEST(RetryingClientTest, RequestsThatMayHaveBeenCarriedOut) {
  using Answer = Result<lib::http::ClientResponse>;
  // Wraps a real TransportFailure, since the client decides by the kind it finds inside the error;
  // a plain error would be treated as possibly sent.
  auto failure = [](TransportFailureKind kind) -> Answer {
    return Error(std::make_shared<TransportFailure>(kind, "POST", "https://h/x", "failed"));
  };
  struct Case {
    const char* name;
    Answer first;
    bool unsent_only;
    size_t calls;  // the second answer is 201
  } cases[] = {
      {"dial failure", failure(TransportFailureKind::kDial), true, 2},
      {"time-out", failure(TransportFailureKind::kTimeout), true, 1},
      {"time-out, any request", failure(TransportFailureKind::kTimeout), false, 2},
      {"429", withRetryAfter(429, nullptr), true, 2},
      {"503", withRetryAfter(503, nullptr), true, 2},
      {"500", withRetryAfter(500, nullptr), true, 1},
      {"502", withRetryAfter(502, nullptr), true, 1},
      {"500, any request", withRetryAfter(500, nullptr), false, 2},
  };
  for (const Case& c : cases) {
    auto inner = std::make_shared<Scripted>();
    // A retry meets 201, which ends the loop. The expected count of 2 therefore comes from the
    // retry rule and not from the limit, which stays at its default of 4.
    inner->answers = {c.first, withRetryAfter(201, nullptr)};
    auto clock = std::make_shared<runtime::FakeClock>();
    clock->SetAutoAdvance(true);
    RetrySettings s;
    s.clock = clock;
    RetryingClient client(inner, s);
    lib::http::ClientRequest r;
    r.method = "POST";
    r.url = "https://h/x";
    // The mark travels in the request's context, so the same client code takes both paths and the
    // cases differ in this line alone.
    if (c.unsent_only) r.context = WithRetryOnlyUnsent(r.context);
    auto got = client.Do(r);
    EXPECT_EQ(inner->calls, c.calls) << c.name;
    if (c.calls == 2) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->status, 201) << c.name;
    } else if (c.first.ok()) {
      // The answer itself, for the caller to turn into its error.
      ASSERT_TRUE(got.ok()) << c.name;
      // A marked request that got 500 or 502 comes back as a response, not as a giving-up error.
      EXPECT_EQ(got->status, c.first->status) << c.name;
    } else {
      // The marked time-out ends here: there is no answer to hand back, so the call fails after
      // one attempt.
      EXPECT_FALSE(got.ok()) << c.name;
    }
  }
}

}  // namespace
}  // namespace lib::tavrin::httpx
