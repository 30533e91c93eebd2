// Runtime: the one place for time, sleeps and background tasks. It holds a
// clock (the system's, or a FakeClock in tests), sleeps bounded by a context,
// and the background tasks it starts: each task runs on a thread of its own
// with a context that Stop cancels, and Stop joins every task, so no task
// outlives it. A task that throws is a programming error: the process
// aborts with the task's name.
// Units are given the runtime they use (a constructor or function argument);
// Default() is the process's runtime on the system clock, which the program
// stops at shutdown. Thread-safe: all methods may be called concurrently,
// except that Stop must not be called from one of the runtime's own tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/runtime/clock.h"

namespace lib::runtime {

namespace detail {
class TaskState;
}  // namespace detail

using TaskFn = std::function<void(const Context& ctx)>;

// A handle on a started task. The runtime owns the task: dropping the
// handle leaves it running until it returns or the runtime stops.
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  const std::string& Name() const;
  // False when the runtime had already stopped and the task never ran.
  bool Started() const;
  // True once the task's function has returned (or it never started).
  bool Done() const;
  // Cancels the task's context and waits until it has returned. Not from
  // the task itself.
  void Stop() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

class Runtime {
 public:
  explicit Runtime(std::shared_ptr<const Clock> clock = SystemClock());
  // Stops and joins the tasks.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const Clock& clock() const { return *clock_; }
  SteadyTime Now() const { return clock_->Now(); }
  WallTime WallNow() const { return clock_->WallNow(); }

  // Blocks until the time comes (empty Error) or ctx ends first
  // (ctx.Err()). Not on an I/O thread.
  Error SleepUntil(const Context& ctx, SteadyTime at) const { return clock_->SleepUntil(ctx, at); }
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d) const;

  // Done once Stop has begun; every task's context derives from it and
  // carries this runtime (From(ctx) finds it).
  const Context& context() const { return ctx_; }

  // Runs fn(ctx) on a thread of its own. After Stop nothing is started (the
  // handle says !Started()).
  Task Start(std::string name, TaskFn fn);
  // Runs fn(ctx) every interval (the first run one interval from now) until
  // the task's context ends; a run that overlaps ticks skips them. An
  // interval <= 0 is a programming error (std::invalid_argument).
  Task StartPeriodic(std::string name, std::chrono::nanoseconds interval, TaskFn fn);

  // Cancels the runtime's context and waits for every task to return.
  // Idempotent; a concurrent caller also returns only after the joins.
  void Stop();
  bool Stopped() const;

 private:
  // Joins the tasks that have returned.
  void Reap();

  const std::shared_ptr<const Clock> clock_;
  Context ctx_;        // set once
  CancelFunc cancel_;  // set once

  mutable std::mutex mu_;
  bool stopped_ = false;                                 // guarded by mu_
  std::vector<std::shared_ptr<detail::TaskState>> tasks_;  // guarded by mu_
};

// The process's runtime on the system clock, made on first use and never
// destroyed; the program calls Default().Stop() at shutdown.
Runtime& Default();

// Request paths that are reached only through a context (error mapping and
// what it triggers) find their runtime here: the one WithRuntime put into
// ctx (tasks' contexts carry theirs), otherwise Default(). rt must outlive
// the contexts that carry it.
Context WithRuntime(const Context& ctx, Runtime& rt);
Runtime& From(const Context& ctx);

}  // namespace lib::runtime
