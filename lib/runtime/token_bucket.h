// TokenBucket: a rate limiter of whole tokens refilled continuously at a rate
// (tokens per second) up to a bucket size. It starts full; a rate of 0 never
// refills. Reservations may take the level below zero: they act once the
// refill has brought it back. Time comes from an injected Clock.
// Thread-safe: all methods may be called concurrently (one lock per bucket).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/runtime/clock.h"

namespace lib::runtime {

class TokenBucket {
 public:
  // No limit on how long a reservation may wait.
  static constexpr std::chrono::nanoseconds kNoWaitLimit = std::chrono::nanoseconds::max();

  // The outcome of ReserveN. A failed reservation took nothing.
  class Reservation {
   public:
    Reservation() = default;
    bool OK() const { return ok_; }
    int64_t Tokens() const { return tokens_; }
    // When the reservation may act: the level is back at zero then.
    SteadyTime TimeToAct() const { return timeToAct_; }
    // Time from now until TimeToAct, zero once it has passed.
    std::chrono::nanoseconds DelayFrom(SteadyTime now) const;
    // Gives the tokens back, less those that later reservations rely on.
    // Nothing happens for a failed reservation or once its time to act has
    // passed. Call at most once.
    void CancelAt(SteadyTime now) const;
    void Cancel() const;

   private:
    friend class TokenBucket;
    Reservation(TokenBucket* bucket, int64_t tokens, SteadyTime timeToAct)
        : bucket_(bucket), ok_(true), tokens_(tokens), timeToAct_(timeToAct) {}

    TokenBucket* bucket_ = nullptr;
    bool ok_ = false;
    int64_t tokens_ = 0;
    SteadyTime timeToAct_{};
  };

  // rate < 0 counts as 0; burst < 0 as 0.
  TokenBucket(double rate, int64_t burst, std::shared_ptr<const Clock> clock = SystemClock());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes n tokens at now. Fails, taking nothing, when n exceeds the bucket
  // size, or when the tokens would come later than maxWait after now (with
  // a rate of 0, tokens that are not there never come).
  Reservation ReserveN(SteadyTime now, int64_t n, std::chrono::nanoseconds maxWait);

  // Reserves one token and sleeps until it may act. Fails at once when the
  // bucket size is below 1 or when ctx's deadline comes before the token;
  // returns ctx.Err() when ctx ends first (the reservation is then given
  // back). Not on an I/O thread.
  Error Wait(const Context& ctx);

  // The level at now (may be negative), for tests and diagnostics.
  double TokensAt(SteadyTime now) const;

  double Rate() const { return rate_; }
  int64_t Burst() const { return burst_; }
  const Clock& clock() const { return *clock_; }

 private:
  struct Level {
    SteadyTime at;
    double tokens;
  };
  Level advanceLocked(SteadyTime now) const;
  // The time needed to refill `tokens`; max() when they never come.
  std::chrono::nanoseconds durationOf(double tokens) const;
  double tokensIn(std::chrono::nanoseconds d) const;
  void cancel(const Reservation& r, SteadyTime now);

  const double rate_;
  const int64_t burst_;
  const std::shared_ptr<const Clock> clock_;

  mutable std::mutex mu_;
  double tokens_;          // guarded by mu_; the level at last_
  SteadyTime last_;        // guarded by mu_
  SteadyTime lastEvent_;   // guarded by mu_; the latest time to act handed out
};

}  // namespace lib::runtime
