// FakeClock: a clock for tests. Time moves only when the test advances it;
// advancing wakes, before it returns, every sleeper whose time has come. A
// test waits with WaitForSleepers until the code under test is blocked in a
// sleep, so nothing depends on real time passing. Wall time moves with
// steady time.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/runtime/clock.h"

namespace lib::runtime {

class FakeClock final : public Clock {
 public:
  // Steady time starts a day after the clock's epoch (so tests may subtract
  // intervals); wall time at 2024-01-01T00:00:00Z.
  FakeClock();
  FakeClock(SteadyTime start, WallTime wallStart);

  SteadyTime Now() const override;
  WallTime WallNow() const override;

  // Moves both clocks forward by d (d <= 0 does nothing) and wakes the
  // sleepers whose time has come: when Advance returns they no longer count
  // in Sleepers().
  void Advance(std::chrono::nanoseconds d);
  // Advances to the earliest sleeper's time; the step taken (zero when
  // nobody sleeps).
  std::chrono::nanoseconds AdvanceToNextWakeup();

  // While on, a sleep does not block: the clock jumps to its end at once
  // (waking the other sleepers due by then). For code under test that
  // sleeps on one thread at a time, such as a retry loop run by the test's
  // own thread.
  void SetAutoAdvance(bool on);
  // The length of every sleep that had to wait (its time was ahead of the
  // clock), in the order they began.
  std::vector<std::chrono::nanoseconds> Sleeps() const;

  // The number of callers blocked in SleepUntil.
  size_t Sleepers() const;
  // The earliest time a sleeper waits for.
  std::optional<SteadyTime> NextWakeup() const;
  // Blocks until at least n callers are blocked in SleepUntil. The real-time
  // limit only keeps a broken test from hanging: false when it passed.
  bool WaitForSleepers(size_t n, std::chrono::nanoseconds limit = std::chrono::seconds(30)) const;

 protected:
  Error WaitUntil(const Context& ctx, SteadyTime at) const override;

 private:
  struct Sleeper {
    SteadyTime at;
    bool woken = false;  // guarded by mu_
    bool ended = false;  // guarded by mu_
  };
  // Sleeps change the clock's state through the const Clock interface
  // (auto-advance), so the state is mutable.
  void AdvanceLocked(std::chrono::nanoseconds d) const;

  const SteadyTime start_;
  const WallTime wallStart_;
  mutable std::mutex mu_;
  mutable std::condition_variable wake_;     // a sleeper's state changed
  mutable std::condition_variable changed_;  // the set of sleepers changed
  mutable SteadyTime now_;                    // guarded by mu_
  bool autoAdvance_ = false;                  // guarded by mu_
  mutable std::vector<std::chrono::nanoseconds> sleeps_;  // guarded by mu_
  mutable std::list<Sleeper*> sleepers_;      // guarded by mu_
};

}  // namespace lib::runtime
