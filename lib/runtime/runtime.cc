/*
 * Runs each background task on its own thread and makes sure that thread is joined before its
 * state is dropped. Start derives a cancelable context from the runtime's and lists the task under
 * mu_; Stop sets stopped_ under the same lock, cancels the shared context and joins what was
 * listed. So a racing Start is either seen by Stop or refused. Finished tasks stay listed until
 * the next Start reaps them or Stop clears the list.
 */
#include "lib/runtime/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace lib::runtime {

namespace detail {

class TaskState {
 public:
  TaskState(std::string name, CancelFunc cancel, bool started)
      : name_(std::move(name)), cancel_(std::move(cancel)), started_(started), done_(!started) {}

  const std::string& name() const { return name_; }
  bool started() const { return started_; }
  bool done() const { return done_.load(std::memory_order_acquire); }
  void cancel() const { cancel_(); }

  // Called once, by Start, under the runtime's lock.
  void Run(Context ctx, TaskFn fn) {
    // The thread uses a bare this; the runtime's list keeps the state alive until the thread has
    // been joined.
    thread_ = std::thread([this, ctx = std::move(ctx), fn = std::move(fn)] {
      try {
        fn(ctx);
      } catch (const std::exception& e) {
        abortTask(e.what());
      } catch (...) {
        abortTask("an exception of unknown type");
      }
      // Unlinks the task's context from the runtime's.
      cancel_();
      // The last step, with release order: whoever reads done() as true also sees what fn wrote.
      // The thread may still be exiting, so a join is needed even then.
      done_.store(true, std::memory_order_release);
    });
  }

  // Waits for the thread; concurrent callers all return after it ended.
  void Join() {
    std::lock_guard lock(join_mu_);
    // A task that never started has no thread, so this returns at once.
    if (thread_.joinable()) thread_.join();
  }

 private:
  [[noreturn]] void abortTask(const char* what) const {
    std::fprintf(stderr, "background task \"%s\" threw: %s\n", name_.c_str(), what);
    std::fflush(stderr);
    std::abort();
  }

  const std::string name_;
  const CancelFunc cancel_;
  const bool started_;
  std::atomic<bool> done_;
  std::mutex join_mu_;
  // Set by Run before any handle or Stop can reach it; joined under join_mu_.
  std::thread thread_;
};

}  // namespace detail

namespace {

const ContextKey<Runtime*> kRuntimeKey;

const std::string& emptyName() {
  static const std::string name;
  return name;
}

}  // namespace

const std::string& Task::Name() const { return state_ ? state_->name() : emptyName(); }
bool Task::Started() const { return state_ && state_->started(); }
bool Task::Done() const { return !state_ || state_->done(); }

void Task::Stop() const {
  if (!state_) return;
  state_->cancel();
  state_->Join();
}

Runtime::Runtime(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {
  auto [ctx, cancel] = WithCancel(Context());
  ctx_ = WithRuntime(ctx, *this);
  cancel_ = std::move(cancel);
}

Runtime::~Runtime() { Stop(); }

Error Runtime::Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  // A negative d gives a time already past and returns without blocking; a huge one is held at the
  // end of the range.
  return clock_->SleepUntil(ctx, AddSaturating(clock_->Now(), d));
}

Task Runtime::Start(std::string name, TaskFn fn) {
  // Before the lock, since Reap takes mu_ itself and the mutex is not recursive.
  Reap();
  std::lock_guard lock(mu_);
  if (stopped_) return Task(std::make_shared<detail::TaskState>(std::move(name), CancelFunc(), false));
  auto [ctx, cancel] = WithCancel(ctx_);
  auto state = std::make_shared<detail::TaskState>(std::move(name), std::move(cancel), true);
  state->Run(std::move(ctx), std::move(fn));
  tasks_.push_back(state);
  return Task(std::move(state));
}

Task Runtime::StartPeriodic(std::string name, std::chrono::nanoseconds interval, TaskFn fn) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("periodic task \"" + name + "\" needs a positive interval");
  }
  // The first tick is fixed here, so it does not depend on when the thread
  // gets to run.
  const SteadyTime first = AddSaturating(clock_->Now(), interval);
  return Start(std::move(name), [clock = clock_, interval, first, fn = std::move(fn)](const Context& ctx) {
    SteadyTime next = first;
    // An Error is true when it holds a failure, so the loop runs while the time comes and ends
    // with the context.
    while (!clock->SleepUntil(ctx, next)) {
      fn(ctx);
      next = AddSaturating(next, interval);
      const SteadyTime now = clock->Now();
      // Moves next to the first tick after now. With a 60 s interval, next at 120 and now at 270:
      // 150 / 60 + 1 = 3 intervals, so next becomes 300. A tick falling exactly on now is skipped
      // too.
      if (next <= now) next = AddSaturating(next, interval * ((now - next) / interval + 1));
    }
  });
}

void Runtime::Stop() {
  std::vector<std::shared_ptr<detail::TaskState>> tasks;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Copied so that the joins run without mu_: a task that calls Start or Stopped while ending
    // needs that lock.
    tasks = tasks_;
  }
  cancel_();
  for (const auto& t : tasks) t->Join();
  std::lock_guard lock(mu_);
  // Cleared only after the joins, so a concurrent Stop finds the tasks still listed and waits for
  // them as well.
  tasks_.clear();
}

bool Runtime::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void Runtime::Reap() {
  std::vector<std::shared_ptr<detail::TaskState>> finished;
  {
    std::lock_guard lock(mu_);
    std::erase_if(tasks_, [&](const std::shared_ptr<detail::TaskState>& t) {
      if (!t->done()) return false;
      finished.push_back(t);
      return true;
    });
  }
  // Joined outside the lock; these threads have already set done_, so the wait is short.
  for (const auto& t : finished) t->Join();
}

Runtime& Default() {
  static Runtime* const rt = new Runtime();
  return *rt;
}

Context WithRuntime(const Context& ctx, Runtime& rt) { return ctx.WithValue(kRuntimeKey, &rt); }

Runtime& From(const Context& ctx) {
  // The context stores a Runtime*, so Value gives a pointer to that pointer, or null when the key
  // is absent.
  Runtime* const* rt = ctx.Value(kRuntimeKey);
  return rt != nullptr ? **rt : Default();
}

}  // namespace lib::runtime
