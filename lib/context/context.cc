#include "lib/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lib/context/detail/deadline_timer.h"

namespace lib {
namespace context_detail {

// now + d, saturated so that "wait forever" (nanoseconds::max()) does not overflow.
Context::Clock::time_point After(std::chrono::nanoseconds d) {
  const auto now = Context::Clock::now();
  const auto room = Context::Clock::time_point::max() - now;
  return d >= room ? Context::Clock::time_point::max() : now + std::chrono::duration_cast<Context::Clock::duration>(d);
}

// Shared cancellation state of one cancellable context.
class CancelState : public DeadlineTarget, public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(std::optional<Context::Clock::time_point> deadline) : deadline_(deadline) {}
  ~CancelState() override;

  void DeadlinePassed() override { Cancel(DeadlineExceeded()); }

  bool Done() const {
    if (done_.load(std::memory_order_acquire)) return true;
    return PastDeadline();
  }
  bool PastDeadline() const { return deadline_ && Context::Clock::now() >= *deadline_; }
  Error Err() const {
    if (done_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      return err_;
    }
    if (deadline_ && Context::Clock::now() >= *deadline_) return DeadlineExceeded();
    return Error();
  }
  const std::optional<Context::Clock::time_point>& deadline() const { return deadline_; }

  void Cancel(Error err);
  bool WaitFor(std::chrono::nanoseconds d);
  // Registers fn; returns 0 (and runs fn) when already done.
  uint64_t Add(std::function<void()> fn);
  // Unregisters; when the callback is running on another thread, waits for
  // it to return.
  void Remove(uint64_t id);

  // Link to the parent so that its cancellation reaches this state.
  void LinkParent(const std::shared_ptr<CancelState>& parent);
  void SetTimer(uint64_t id) { timer_id_.store(id); }
  void StopTimer();

 private:
  const std::optional<Context::Clock::time_point> deadline_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;                           // done_ set, or a callback returned
  Error err_;                                            // guarded by mu_
  std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  uint64_t next_id_ = 1;                                 // guarded by mu_
  uint64_t running_id_ = 0;                              // guarded by mu_; the callback Cancel runs now
  std::thread::id running_thread_;                       // guarded by mu_
  // Set by LinkParent before the state is shared.
  std::weak_ptr<CancelState> parent_;
  uint64_t parent_registration_ = 0;
  std::atomic<uint64_t> timer_id_{0};  // the deadline timer entry, 0 when none
};

void CancelState::StopTimer() {
  if (const uint64_t id = timer_id_.exchange(0); id != 0) DeadlineTimer::Instance().Unschedule(*deadline_, id);
}

CancelState::~CancelState() {
  if (auto parent = parent_.lock(); parent && parent_registration_ != 0) parent->Remove(parent_registration_);
  StopTimer();
}

void CancelState::Cancel(Error err) {
  std::unique_lock lock(mu_);
  if (done_.load(std::memory_order_relaxed)) return;
  // Err() has reported the passed deadline already; keep reporting it.
  if (PastDeadline()) err = DeadlineExceeded();
  err_ = std::move(err);
  done_.store(true, std::memory_order_release);
  cv_.notify_all();
  // One at a time, so that Remove() can wait for the one in flight.
  while (!callbacks_.empty()) {
    auto first = callbacks_.begin();
    std::function<void()> fn = std::move(first->second);
    running_id_ = first->first;
    running_thread_ = std::this_thread::get_id();
    callbacks_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running_id_ = 0;
    cv_.notify_all();
  }
  lock.unlock();
  StopTimer();
}

bool CancelState::WaitFor(std::chrono::nanoseconds d) {
  auto until = After(d);
  if (deadline_ && *deadline_ < until) until = *deadline_;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [this] { return done_.load(std::memory_order_relaxed); });
  lock.unlock();
  return Done();
}

uint64_t CancelState::Add(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_.load(std::memory_order_relaxed) && !PastDeadline()) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Done, or the deadline passed before the timer fired: finish the
  // cancellation here so that every callback runs now.
  Cancel(DeadlineExceeded());
  fn();
  return 0;
}

void CancelState::Remove(uint64_t id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) != 0) return;
  // A callback may end its own registration; elsewhere wait for it.
  if (running_thread_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return running_id_ != id; });
}

void CancelState::LinkParent(const std::shared_ptr<CancelState>& parent) {
  parent_ = parent;
  std::weak_ptr<CancelState> self = weak_from_this();
  std::weak_ptr<CancelState> weak_parent = parent;
  parent_registration_ = parent->Add([self, weak_parent] {
    auto child = self.lock();
    auto p = weak_parent.lock();
    if (child) child->Cancel(p ? p->Err() : Canceled());
  });
}

}  // namespace context_detail

using context_detail::CancelState;

// Never destroyed: background threads may still cancel while the process
// runs its exit handlers.
const Error& Canceled() {
  static const Error* const err = new Error(errors::New("context canceled"));
  return *err;
}

const Error& DeadlineExceeded() {
  static const Error* const err = new Error(errors::New("context deadline exceeded"));
  return *err;
}

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void DoneCallback::Reset() {
  if (id_ != 0) {
    if (auto state = state_.lock()) state->Remove(id_);
    id_ = 0;
  }
  state_.reset();
}

const void* Context::Find(const void* key) const {
  for (const context_detail::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

bool Context::Done() const { return cancel_ && cancel_->Done(); }

Error Context::Err() const { return cancel_ ? cancel_->Err() : Error(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return cancel_ ? cancel_->deadline() : std::nullopt;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!cancel_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  return cancel_->WaitFor(d);
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
  if (!cancel_) return DoneCallback();
  const uint64_t id = cancel_->Add(std::move(fn));
  return id == 0 ? DoneCallback() : DoneCallback(cancel_, id);
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Canceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<CancelState>(parent.Deadline());
  if (parent.cancel_) state->LinkParent(parent.cancel_);
  Context c = parent;
  c.cancel_ = state;
  return {c, CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at) {
  if (auto d = parent.Deadline(); d && *d <= at) return WithCancel(parent);
  auto state = std::make_shared<CancelState>(at);
  if (parent.cancel_) state->LinkParent(parent.cancel_);
  if (at <= Context::Clock::now()) {
    // Ended here rather than by the timer thread, which need not wake.
    state->Cancel(DeadlineExceeded());
  } else {
    state->SetTimer(context_detail::DeadlineTimer::Instance().Schedule(at, state));
  }
  Context c = parent;
  c.cancel_ = state;
  return {c, CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, context_detail::After(d));
}

}  // namespace lib
