// The token bucket on the fake clock: reservations, refill, cancellation
// and waits under a context.
#include "lib/runtime/token_bucket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lib/runtime/fake_clock.h"

namespace lib::runtime {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class TokenBucketTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(TokenBucketTest, Reservations) {
  struct Case {
    std::string name;
    double rate;
    int64_t burst;
    int64_t taken;  // reserved first, with no wait limit
    nanoseconds elapsed;
    int64_t n;
    nanoseconds maxWait;
    bool ok;
    nanoseconds delay;
    double levelAfter;
  };
  const Case cases[] = {
      {"full bucket gives all its tokens at once", 10, 100, 0, 0s, 100, 0s, true, 0s, 0},
      {"more than the bucket size never", 10, 100, 0, 0s, 101, TokenBucket::kNoWaitLimit, false, 0s, 100},
      {"empty bucket makes the next token wait", 10, 100, 100, 0s, 1, TokenBucket::kNoWaitLimit, true, 100ms, -1},
      {"a wait beyond the limit takes nothing", 10, 100, 100, 0s, 5, 499ms, false, 0s, 0},
      {"a wait within the limit", 10, 100, 100, 0s, 5, 500ms, true, 500ms, -5},
      {"refill over time", 10, 100, 100, 2s, 20, 0s, true, 0s, 0},
      {"refill stops at the bucket size", 10, 100, 50, 1h, 100, 0s, true, 0s, 0},
      {"rate 0 keeps what is left", 0, 100, 40, 1h, 60, 0s, true, 0s, 0},
      {"rate 0 never refills", 0, 100, 40, 1h, 61, TokenBucket::kNoWaitLimit, false, 0s, 60},
      {"zero tokens always", 0, 0, 0, 0s, 0, 0s, true, 0s, 0},
      {"bucket size 0 gives no token", 10, 0, 0, 1h, 1, TokenBucket::kNoWaitLimit, false, 0s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBucket b(c.rate, c.burst, clock_);
    const SteadyTime start = clock_->Now();
    if (c.taken > 0) {
      ASSERT_TRUE(b.ReserveN(start, c.taken, TokenBucket::kNoWaitLimit).OK());
    }
    const SteadyTime at = start + c.elapsed;
    const TokenBucket::Reservation r = b.ReserveN(at, c.n, c.maxWait);
    EXPECT_EQ(r.OK(), c.ok);
    EXPECT_EQ(r.DelayFrom(at), c.delay);
    if (r.OK()) {
      EXPECT_EQ(r.TimeToAct(), at + c.delay);
    }
    EXPECT_DOUBLE_EQ(b.TokensAt(at), c.levelAfter);
  }
}

TEST_F(TokenBucketTest, CancelGivesBackWhatLaterReservationsDoNotRelyOn) {
  TokenBucket b(10, 100, clock_);
  const SteadyTime t = clock_->Now();
  const TokenBucket::Reservation all = b.ReserveN(t, 100, 0s);
  ASSERT_TRUE(all.OK());
  const TokenBucket::Reservation first = b.ReserveN(t, 10, TokenBucket::kNoWaitLimit);  // acts at t+1s
  const TokenBucket::Reservation second = b.ReserveN(t, 10, TokenBucket::kNoWaitLimit);  // acts at t+2s
  ASSERT_EQ(second.TimeToAct(), t + 2s);
  // The second reservation relies on the first one's tokens being gone
  // until t+1s..t+2s: only what remains after that comes back.
  first.CancelAt(t);
  EXPECT_DOUBLE_EQ(b.TokensAt(t), -20);
  // The last reservation gives back all of its tokens.
  second.CancelAt(t);
  EXPECT_DOUBLE_EQ(b.TokensAt(t), -10);
  // A reservation whose time to act has passed stays taken.
  const TokenBucket::Reservation past = b.ReserveN(t + 2s, 5, TokenBucket::kNoWaitLimit);
  ASSERT_TRUE(past.OK());
  const double before = b.TokensAt(t + 3s);
  past.CancelAt(t + 3s);
  EXPECT_DOUBLE_EQ(b.TokensAt(t + 3s), before);
  // A failed reservation gives nothing.
  b.ReserveN(t + 3s, 1000, 0s).CancelAt(t + 3s);
  EXPECT_DOUBLE_EQ(b.TokensAt(t + 3s), before);
}

TEST_F(TokenBucketTest, WaitSleepsUntilTheTokenComes) {
  TokenBucket b(2, 1, clock_);
  const SteadyTime start = clock_->Now();
  ASSERT_TRUE(b.Wait(Context()).ok());  // the full bucket's token: no sleep
  EXPECT_EQ(clock_->Now(), start);
  Error waited = errors::New("not run");
  std::thread waiter([&] { waited = b.Wait(Context()); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(clock_->NextWakeup(), start + 500ms);
  clock_->Advance(500ms);
  waiter.join();
  EXPECT_TRUE(waited.ok());
}

TEST_F(TokenBucketTest, WaitFailures) {
  // Bucket size below 1.
  TokenBucket none(10, 0, clock_);
  EXPECT_EQ(none.Wait(Context()).Message(), "token bucket: wait for 1 token exceeds the bucket size 0");

  // A deadline before the token: fails at once and takes nothing.
  TokenBucket slow(0.001, 1, clock_);  // one token per 1000 s
  ASSERT_TRUE(slow.ReserveN(clock_->Now(), 1, 0s).OK());
  auto [near, cancelNear] = WithTimeout(Context(), 10s);
  EXPECT_EQ(slow.Wait(near).Message(), "token bucket: the token would come after the context's deadline");
  EXPECT_DOUBLE_EQ(slow.TokensAt(clock_->Now()), 0);
  cancelNear();

  // The context ends during the wait: its error, and the token comes back.
  auto [ctx, cancel] = WithCancel(Context());
  Error waited;
  std::thread waiter([&] { waited = slow.Wait(ctx); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_DOUBLE_EQ(slow.TokensAt(clock_->Now()), -1);
  cancel();
  waiter.join();
  EXPECT_TRUE(waited.Is(Canceled()));
  EXPECT_DOUBLE_EQ(slow.TokensAt(clock_->Now()), 0);

  // An ended context fails before anything is reserved.
  EXPECT_TRUE(slow.Wait(ctx).Is(Canceled()));
  EXPECT_DOUBLE_EQ(slow.TokensAt(clock_->Now()), 0);
}

}  // namespace
}  // namespace lib::runtime
