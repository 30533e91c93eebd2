/*
 * Puts contexts through values, cancellation, deadlines and callbacks, then tests the timer thread
 * that ends contexts when their deadline passes. The context tests build small trees with the With
 * functions, end one node by its cancel function or its deadline, and look at what its relatives
 * report. Time checks pair an exact lower bound with a generous upper one. The timer tests count
 * wake-ups, first on a timer of their own and then on the process-wide one that contexts use.
 */
#include "lib/context/context.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/context/detail/deadline_timer.h"

namespace lib {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// The tenant and request keys have the same value type, so only their addresses tell them apart.
const ContextKey<std::string> kTenantKey;
const ContextKey<std::string> kRequestKey;
const ContextKey<int> kDepthKey;

// Polls until pred holds or a generous limit passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  // The limit only bounds a failing test: pred is tried before the clock, so a condition that
  // already holds returns without sleeping.
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ContextTest, ValuesShadowAndReachDerivedContexts) {
  const Context root = Context::Background().WithValue(kTenantKey, std::string("acme")).WithValue(kDepthKey, 1);
  auto [child, cancel] = WithCancel(root);
  // The chain seen from inner is now tenant "beta", depth 1, tenant "acme". The new node sits in
  // front of the shared ones, so root and child still find "acme".
  const Context inner = child.WithValue(kTenantKey, std::string("beta"));

  ASSERT_NE(inner.Value(kTenantKey), nullptr);
  EXPECT_EQ(*inner.Value(kTenantKey), "beta");
  EXPECT_EQ(*inner.Value(kDepthKey), 1);
  EXPECT_EQ(*child.Value(kTenantKey), "acme");
  EXPECT_EQ(*root.Value(kTenantKey), "acme");
  EXPECT_EQ(inner.Value(kRequestKey), nullptr) << "keys of one type are distinct";
  EXPECT_EQ(Context().Value(kTenantKey), nullptr);

  // inner shares the cancel state of child, so it is done from here on; a detached context that is
  // not done must have dropped that state.
  cancel();
  const Context detached = inner.WithoutCancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kTenantKey), "beta");
}

TEST(ContextTest, BackgroundIsNeverDone) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  bool ran = false;
  DoneCallback cb = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(ran);
}

// The tree is parent over child and sibling, with grandchild under child. Cancelling the middle
// node shows that cancellation goes down, but neither up nor sideways.
TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  EXPECT_TRUE(grandchild.Err().Is(Canceled()));
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(parent.Err().ok());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(sibling.Err().Is(Canceled()));

  // A child of a done parent is done at once.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, TimeoutFiresCallbacksFromTimerThread) {
  const auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  std::atomic<bool> fired{false};
  std::atomic<bool> child_fired{false};
  std::thread::id fired_on;
  DoneCallback cb = ctx.OnDone([&] {
    // A plain variable is enough here: it is written before fired is set and read only after fired
    // was seen true, and the atomic orders the two accesses.
    fired_on = std::this_thread::get_id();
    fired = true;
  });
  // child has no timeout of its own, so this callback runs only if the deadline of ctx reaches it.
  DoneCallback child_cb = child.OnDone([&] { child_fired = true; });
  EXPECT_FALSE(ctx.Done());

  ASSERT_TRUE(Eventually([&] { return fired.load() && child_fired.load(); }));
  EXPECT_LT(Clock::now() - start, 2s);
  // start was taken before the context was made, so the deadline cannot lie less than 20ms after
  // it.
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_NE(fired_on, std::this_thread::get_id());
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(child.Err().Is(DeadlineExceeded()));

  cancel();  // after the deadline, the error stays "deadline exceeded"
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
}

TEST(ContextTest, ChildDeadlineIsCappedByParent) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1h);
  const auto parent_deadline = *parent.Deadline();

  // The earlier of the two deadlines counts: 2h under a 1h parent gives the parent's, no deadline
  // of its own gives the parent's too, and one minute before the parent's is kept as it is.
  auto [later, cancel_later] = WithTimeout(parent, 2h);
  EXPECT_EQ(later.Deadline(), parent_deadline);
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(plain.Deadline(), parent_deadline);
  auto [earlier, cancel_earlier] = WithDeadline(parent, parent_deadline - 1min);
  EXPECT_EQ(earlier.Deadline(), parent_deadline - 1min);

  cancel_parent();
  EXPECT_TRUE(later.Done());
  // The cancel comes long before either deadline, so a context with its own deadline still reports
  // the parent's cancellation.
  EXPECT_TRUE(earlier.Err().Is(Canceled()));
}

TEST(ContextTest, PassedDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  bool ran = false;
  // The callback runs inside OnDone, before it returns, so a plain bool can be checked on the next
  // line.
  DoneCallback cb = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ctx.WaitFor(1h));
}

TEST(ContextTest, OnDoneOfDoneContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // A default id stands for no thread, so the comparison below proves both that the callback ran
  // and that it ran here.
  std::thread::id ran_on;
  DoneCallback cb = ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(ContextTest, DestroyedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  {
    DoneCallback gone = ctx.OnDone([&] { ++runs; });
  }
  DoneCallback reset = ctx.OnDone([&] { ++runs; });
  reset.Reset();
  DoneCallback moved_from = ctx.OnDone([&] { runs += 10; });
  DoneCallback kept = std::move(moved_from);
  moved_from.Reset();  // no longer owns the registration
  cancel();
  // The two ended registrations would add 1 each and the moved one adds 10. Any other total means
  // that an ended callback ran, that the moved one ran twice, or that resetting the moved-from
  // object removed it.
  EXPECT_EQ(runs, 10);
}

// The database layer frees what its callback uses right after the
// registration ends, so ending it must wait for a callback in flight.
TEST(ContextTest, EndingRegistrationWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto cb = std::make_unique<DoneCallback>(ctx.OnDone([&] {
    started = true;
    // Keeps the callback running while the main thread ends the registration. If reset() did not
    // wait, finished would still be false at the check after it.
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  // The copied cancel function shares the cancel state, so calling it on this thread ends ctx.
  std::thread canceller([cancel = cancel] { cancel(); });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  cb.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(ContextTest, CallbackMayEndItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::unique_ptr<DoneCallback> cb;
  bool ran = false;
  cb = std::make_unique<DoneCallback>(ctx.OnDone([&] {
    // This runs on the cancelling thread, inside the callback. Waiting here for the callback to
    // return would deadlock, so a thread must not wait for itself. The write to ran afterwards
    // needs the callable to outlive its registration.
    cb.reset();
    ran = true;
  }));
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, WaitForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto start = Clock::now();
  EXPECT_FALSE(ctx.WaitFor(10ms));
  EXPECT_GE(Clock::now() - start, 10ms);

  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // The longest duration cannot simply be added to the current time, as the sum would overflow.
  // The wait has to handle that and still end when cancel runs after about 20ms.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::nanoseconds::max()));
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();

  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(timed.WaitFor(1h));
  // The same overflow for a deadline: a sum that wrapped into the past would make this context
  // done at once.
  auto [forever, cancel_forever] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(forever.Done());
}

// Many short-lived contexts under one shared parent from several threads,
// while the parent is cancelled mid-way; run under the sanitizers.
TEST(ContextTest, ConcurrentCreateCancelDestroy) {
  auto [root, cancel_root] = WithCancel(Context::Background().WithValue(kDepthKey, 0));
  std::atomic<int> callbacks{0};
  // Holds the threads until all are created, so that their loops overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 1500; ++i) {
        // The four kinds are cancel only, a timeout of 0 to 499 microseconds that races with the
        // loop body, a timeout too long to pass during the test, and a deadline already passed.
        const int kind = static_cast<int>(rng() % 4);
        std::pair<Context, CancelFunc> made =
            kind == 0   ? WithCancel(root)
            : kind == 1 ? WithTimeout(root, std::chrono::microseconds(rng() % 500))
            : kind == 2 ? WithTimeout(root, 1h)
                        : WithDeadline(root, Clock::now() - 1ms);
        auto& [ctx, cancel] = made;
        auto [child, cancel_child] = WithTimeout(ctx.WithValue(kDepthKey, i), std::chrono::microseconds(rng() % 200));
        // Declared last, so it is destroyed first in each round: the registration ends before the
        // contexts and cancel functions go.
        DoneCallback cb = child.OnDone([&] { callbacks.fetch_add(1, std::memory_order_relaxed); });
        if (rng() % 2) cancel();
        (void)child.Done();
        (void)child.Err();
        if (rng() % 8 == 0) (void)child.WaitFor(std::chrono::microseconds(50));
        // Values do not depend on cancellation: the child finds its own i, not the 0 stored at the
        // root, even when it is already done.
        EXPECT_EQ(*child.Value(kDepthKey), i);
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(5ms);
  cancel_root();
  for (auto& th : threads) th.join();
  // The exact number depends on timing, as a registration may end before its context does.
  // Children of a passed deadline run the callback within OnDone, so some calls are certain.
  EXPECT_GT(callbacks.load(), 0);
}

// Records when its deadline was handled.
class RecordingTarget : public context_detail::DeadlineTarget {
 public:
  // Runs on the timer thread while the test polls, hence the atomic. The tests read 0 as not fired
  // yet.
  void DeadlinePassed() override { fired_at = Clock::now().time_since_epoch().count(); }
  std::atomic<Clock::rep> fired_at{0};
};

// A timer of its own, so that no other deadline of the process is in it.
TEST(DeadlineTimerTest, WokenOnlyByAnEarlierDeadline) {
  context_detail::DeadlineTimer timer;
  const auto now = Clock::now();
  auto target = std::make_shared<RecordingTarget>();
  EXPECT_EQ(timer.Wakeups(), 0u);

  // The timer starts with its next look at the latest possible time, so the first deadline counts
  // as earlier whether or not the thread is asleep yet.
  timer.Schedule(now + 100h, target);
  EXPECT_EQ(timer.Wakeups(), 1u) << "the first deadline";
  std::vector<std::pair<Clock::time_point, uint64_t>> later;
  for (int i = 0; i < 200; ++i) {
    // Offsets run from 0 to 6 seconds and repeat. An offset of 0 equals the current wake time,
    // which is not earlier and so wakes nobody; equal times stay separate entries because the id
    // is part of the key.
    const auto at = now + 100h + std::chrono::seconds(i % 7);
    later.emplace_back(at, timer.Schedule(at, target));
  }
  for (const auto& [at, id] : later) timer.Unschedule(at, id);
  EXPECT_EQ(timer.Wakeups(), 1u) << "later deadlines, and their removal, leave the thread asleep";

  const auto earlier = now + 50h;
  const uint64_t earlier_id = timer.Schedule(earlier, target);
  EXPECT_EQ(timer.Wakeups(), 2u);
  // 70h is earlier than the 100h entries but later than the 50h the thread sleeps until, so no
  // wake-up is needed.
  timer.Schedule(now + 70h, target);
  EXPECT_EQ(timer.Wakeups(), 2u);
  timer.Unschedule(earlier, earlier_id);
  EXPECT_EQ(timer.Wakeups(), 2u) << "removing the earliest deadline leaves the thread asleep";

  auto soon = std::make_shared<RecordingTarget>();
  const auto at = Clock::now() + 20ms;
  timer.Schedule(at, soon);
  EXPECT_EQ(timer.Wakeups(), 3u);
  ASSERT_TRUE(Eventually([&] { return soon->fired_at.load() != 0; }));
  EXPECT_GE(soon->fired_at.load(), at.time_since_epoch().count());
  EXPECT_EQ(target->fired_at.load(), 0);
  EXPECT_EQ(timer.Wakeups(), 3u) << "firing is not a wake-up by Schedule";

  // A deadline whose target is gone is dropped.
  std::weak_ptr<RecordingTarget> gone;
  {
    auto dead = std::make_shared<RecordingTarget>();
    gone = dead;
    timer.Schedule(Clock::now() + 1ms, dead);
  }
  // This entry is behind the one whose target is gone, so its firing shows that the thread got
  // past that one.
  timer.Schedule(Clock::now() + 5ms, soon);
  const auto before = soon->fired_at.load();
  ASSERT_TRUE(Eventually([&] { return soon->fired_at.load() != before; }));
}

// Requests that share one timeout schedule deadlines in increasing order: only
// the first of them may wake the process-wide thread.
TEST(DeadlineTimerTest, ContextsWithOneTimeoutDoNotWakeTheThread) {
  auto& timer = context_detail::DeadlineTimer::Instance();
  // Keeps a deadline at 1h in the timer for the whole test. The thread looks again by then at the
  // latest, so the 2h deadlines below are never earlier.
  auto [first, cancel_first] = WithTimeout(Context::Background(), 1h);
  const uint64_t wakeups = timer.Wakeups();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 2h);
        auto [child, cancel_child] = WithTimeout(ctx, 3h);  // capped by its parent: no deadline of its own
        cancel_child();
        if (i % 2 == 0) cancel();
      }
    });
  }
  for (auto& th : threads) th.join();
  // A deadline already passed ends the context without the timer; scheduling it would have counted
  // as a wake-up.
  auto [passed, cancel_passed] = WithDeadline(Context::Background(), Clock::now() - 1ms);
  EXPECT_TRUE(passed.Err().Is(DeadlineExceeded()));
  EXPECT_EQ(timer.Wakeups(), wakeups);

  auto [soon, cancel_soon] = WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(timer.Wakeups(), wakeups + 1);
  EXPECT_TRUE(soon.WaitFor(1h));
  EXPECT_TRUE(soon.Err().Is(DeadlineExceeded()));
}

}  // namespace
}  // namespace lib
