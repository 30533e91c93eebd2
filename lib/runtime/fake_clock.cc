/*
 * Keeps a steady time that moves only by explicit steps and derives wall time from it. A blocked
 * caller puts a Sleeper from its own stack on a shared list and waits on wake_; an advance marks
 * and unlists those that are due, then notifies. A context that ends reaches its sleeper through a
 * callback instead, and that sleeper unlists itself. One mutex guards all of this state, and
 * changed_ tells waiting tests that the list grew or shrank.
 */
#include "lib/runtime/fake_clock.h"

#include <algorithm>

namespace lib::runtime {

namespace {
// 2024-01-01T00:00:00Z.
constexpr std::chrono::seconds kWallStart{1704067200};
}  // namespace

FakeClock::FakeClock() : FakeClock(SteadyTime(std::chrono::hours(24)), WallTime(kWallStart)) {}

FakeClock::FakeClock(SteadyTime start, WallTime wallStart) : start_(start), wallStart_(wallStart), now_(start) {}

SteadyTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  AdvanceLocked(d);
}

std::chrono::nanoseconds FakeClock::AdvanceToNextWakeup() {
  std::lock_guard lock(mu_);
  if (sleepers_.empty()) return std::chrono::nanoseconds::zero();
  SteadyTime next = SteadyTime::max();
  for (const Sleeper* s : sleepers_) next = std::min(next, s->at);
  // Always positive: a sleeper is listed only while its time is ahead of now_, and each advance
  // unlists those it reaches.
  const std::chrono::nanoseconds step = next - now_;
  AdvanceLocked(step);
  return step;
}

void FakeClock::AdvanceLocked(std::chrono::nanoseconds d) const {
  if (d <= std::chrono::nanoseconds::zero()) return;
  now_ = AddSaturating(now_, d);
  bool any = false;
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    if ((*it)->at <= now_) {
      (*it)->woken = true;
      // Unlisted here rather than by the sleeper's thread, so the count is right before that
      // thread gets to run.
      it = sleepers_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (any) {
    wake_.notify_all();
    changed_.notify_all();
  }
}

void FakeClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  autoAdvance_ = on;
}

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

std::optional<SteadyTime> FakeClock::NextWakeup() const {
  std::lock_guard lock(mu_);
  std::optional<SteadyTime> next;
  for (const Sleeper* s : sleepers_) {
    if (!next || s->at < *next) next = s->at;
  }
  return next;
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= n; });
}

Error FakeClock::WaitUntil(const Context& ctx, SteadyTime at) const {
  Sleeper self{at};
  // Registered before the lock is taken: on a context that is already done
  // the callback runs here at once.
  DoneCallback ended = ctx.OnDone([this, &self] {
    std::lock_guard lock(mu_);
    self.ended = true;
    wake_.notify_all();
  });
  // Declared after ended, so the early returns below release mu_ before ended is destroyed; its
  // callback takes the same mutex.
  std::unique_lock lock(mu_);
  // The context is checked before the time, so an ended context gives its error even when at has
  // already passed.
  if (self.ended || ctx.Done()) return ctx.Err();
  if (now_ >= at) return {};
  sleeps_.push_back(at - now_);
  if (autoAdvance_) {
    AdvanceLocked(at - now_);
    return {};
  }
  sleepers_.push_back(&self);
  changed_.notify_all();
  // notify_all reaches every sleeper, so each one checks its own flags and goes back to waiting if
  // neither is set.
  wake_.wait(lock, [&] { return self.woken || self.ended; });
  if (!self.woken) {
    sleepers_.remove(&self);
    changed_.notify_all();
  }
  // Resetting with mu_ held would deadlock with a callback that is waiting for mu_.
  lock.unlock();
  // Waits for a callback running on another thread, which still touches self.
  ended.Reset();
  // No lock is needed: self is off the list and its callback is gone. If the time came and the
  // context ended together, the time wins.
  return self.woken ? Error() : ctx.Err();
}

}  // namespace lib::runtime
