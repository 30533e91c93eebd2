/*
 * Keeps a token level together with the instant it was valid for, and works out the refill from
 * elapsed time when a call needs it, so no timer runs. ReserveN and cancel store the level they
 * bring up to date, while TokensAt computes it and stores nothing; all three hold mu_. Wait builds
 * on ReserveN and sleeps on the clock after that lock is released.
 */
#include "lib/runtime/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace lib::runtime {

namespace {

using std::chrono::nanoseconds;

constexpr double kNanosPerSecond = 1e9;

}  // namespace

std::chrono::nanoseconds TokenBucket::Reservation::DelayFrom(SteadyTime now) const {
  if (!ok_ || timeToAct_ <= now) return nanoseconds::zero();
  return timeToAct_ - now;
}

void TokenBucket::Reservation::CancelAt(SteadyTime now) const {
  if (bucket_ != nullptr) bucket_->cancel(*this, now);
}

void TokenBucket::Reservation::Cancel() const {
  if (bucket_ != nullptr) bucket_->cancel(*this, bucket_->clock_->Now());
}

// last_ reads clock_ and lastEvent_ reads last_, so the order of declaration in the class matters;
// clock must not be null.
TokenBucket::TokenBucket(double rate, int64_t burst, std::shared_ptr<const Clock> clock)
    : rate_(rate > 0 ? rate : 0),
      burst_(std::max<int64_t>(burst, 0)),
      clock_(std::move(clock)),
      tokens_(static_cast<double>(burst_)),
      last_(clock_->Now()),
      lastEvent_(last_) {}

TokenBucket::Level TokenBucket::advanceLocked(SteadyTime now) const {
  // A caller whose clock reading is older than the last update refills
  // nothing rather than draining the bucket.
  const SteadyTime at = std::max(now, last_);
  const double refill = tokensIn(at - last_);
  // At 10 tokens per second an empty bucket stands at 20 after 2 s; the cap keeps a long idle time
  // from piling up more than burst_.
  return {at, std::min(static_cast<double>(burst_), tokens_ + refill)};
}

std::chrono::nanoseconds TokenBucket::durationOf(double tokens) const {
  if (tokens <= 0) return nanoseconds::zero();
  if (rate_ <= 0) return nanoseconds::max();
  // Rounds up so that the wait does not end short of the refill: 1 token at rate 3 gives 333333334
  // ns.
  const double ns = std::ceil(tokens / rate_ * kNanosPerSecond);
  // Beyond this bound the cast to int64_t would be undefined.
  if (ns >= static_cast<double>(nanoseconds::max().count())) return nanoseconds::max();
  return nanoseconds(static_cast<int64_t>(ns));
}

double TokenBucket::tokensIn(std::chrono::nanoseconds d) const {
  if (d <= nanoseconds::zero() || rate_ <= 0) return 0;
  return static_cast<double>(d.count()) / kNanosPerSecond * rate_;
}

TokenBucket::Reservation TokenBucket::ReserveN(SteadyTime now, int64_t n, std::chrono::nanoseconds maxWait) {
  if (n < 0 || n > burst_) return {};
  std::lock_guard<std::mutex> lock(mu_);
  const Level level = advanceLocked(now);
  const double left = level.tokens - static_cast<double>(n);
  // At rate 10, a level of 0 with n = 5 leaves -5 and so a wait of 500 ms. The fields change after
  // the refusal check below, which is why a refused call takes nothing.
  const nanoseconds wait = durationOf(-left);
  if (wait == nanoseconds::max() || wait > maxWait) return {};
  last_ = level.at;
  tokens_ = left;
  const SteadyTime timeToAct = AddSaturating(level.at, wait);
  lastEvent_ = std::max(lastEvent_, timeToAct);
  return Reservation(this, n, timeToAct);
}

void TokenBucket::cancel(const Reservation& r, SteadyTime now) {
  if (!r.ok_ || r.tokens_ == 0 || r.timeToAct_ < now) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Reservations made after this one were granted as if these tokens were
  // gone; those they rely on stay taken.
  const double restore = static_cast<double>(r.tokens_) - tokensIn(lastEvent_ - r.timeToAct_);
  // At rate 10, cancelling 10 tokens due at t+1s when the latest reservation is due at t+2s gives
  // 10 - 10 = 0: nothing to return.
  if (restore <= 0) return;
  const Level level = advanceLocked(now);
  last_ = level.at;
  tokens_ = std::min(static_cast<double>(burst_), level.tokens + restore);
  // Cancelling the latest reservation moves lastEvent_ back by its refill time, so that a later
  // cancel of an earlier one subtracts less.
  if (r.timeToAct_ == lastEvent_) {
    const nanoseconds back = durationOf(static_cast<double>(r.tokens_));
    if (back != nanoseconds::max()) {
      const SteadyTime previous = r.timeToAct_ - back;
      if (previous >= now) lastEvent_ = previous;
    }
  }
}

Error TokenBucket::Wait(const Context& ctx) {
  if (burst_ < 1) {
    return errors::Errorf("token bucket: wait for 1 token exceeds the bucket size %d", burst_);
  }
  if (ctx.Done()) return ctx.Err();
  nanoseconds maxWait = kNoWaitLimit;
  if (const auto deadline = ctx.Deadline()) {
    // The deadline is on the real steady clock, the bucket on its own one:
    // compare lengths of time, not instants.
    maxWait = std::max(nanoseconds::zero(), std::chrono::duration_cast<nanoseconds>(
                                                *deadline - Context::Clock::now()));
  }
  const SteadyTime now = clock_->Now();
  const Reservation r = ReserveN(now, 1, maxWait);
  if (!r.OK()) return errors::New("token bucket: the token would come after the context's deadline");
  if (r.DelayFrom(now) == nanoseconds::zero()) return {};
  if (Error err = clock_->SleepUntil(ctx, r.TimeToAct())) {
    r.Cancel();
    return err;
  }
  return {};
}

double TokenBucket::TokensAt(SteadyTime now) const {
  std::lock_guard<std::mutex> lock(mu_);
  return advanceLocked(now).tokens;
}

}  // namespace lib::runtime
