#include "lib/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lib {
namespace context_detail {

class DeadlineTimer;

// Shared cancellation state of one cancellable context.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(std::optional<Context::Clock::time_point> deadline) : deadline_(deadline) {}
  ~CancelState();

  bool Done() const {
    if (done_.load(std::memory_order_acquire)) return true;
    return deadline_ && Context::Clock::now() >= *deadline_;
  }
  Error Err() const {
    if (done_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      return err_;
    }
    if (deadline_ && Context::Clock::now() >= *deadline_) return DeadlineExceeded();
    return Error();
  }
  const std::optional<Context::Clock::time_point>& deadline() const { return deadline_; }

  void Cancel(const Error& err);
  bool WaitFor(std::chrono::nanoseconds d);
  // Registers fn; returns 0 (and runs fn) when already done.
  uint64_t Add(std::function<void()> fn);
  void Remove(uint64_t id);

  // Link to the parent so that its cancellation reaches this state.
  void LinkParent(const std::shared_ptr<CancelState>& parent);
  void SetTimer(uint64_t id) { timer_id_.store(id); }
  void StopTimer();

 private:
  const std::optional<Context::Clock::time_point> deadline_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Error err_;                                        // guarded by mu_
  std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  uint64_t next_id_ = 1;                              // guarded by mu_
  std::weak_ptr<CancelState> parent_;
  uint64_t parent_registration_ = 0;
  std::atomic<uint64_t> timer_id_{0};  // the deadline timer entry, 0 when none
};

// One thread for the whole process cancels contexts whose deadline passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }
  uint64_t Schedule(Context::Clock::time_point at, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_id_;
    entries_.emplace(Key{at, id}, std::move(state));
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
    return id;
  }
  void Unschedule(Context::Clock::time_point at, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{at, id});
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first.first) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      std::weak_ptr<CancelState> weak = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> entries_;  // guarded by mu_
  uint64_t next_id_ = 0;                               // guarded by mu_
  bool stop_ = false;                                  // guarded by mu_
  std::thread thread_;
};

void CancelState::StopTimer() {
  if (const uint64_t id = timer_id_.exchange(0); id != 0) DeadlineTimer::Instance().Unschedule(*deadline_, id);
}

CancelState::~CancelState() {
  if (auto parent = parent_.lock(); parent && parent_registration_ != 0) parent->Remove(parent_registration_);
  StopTimer();
}

void CancelState::Cancel(const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    err_ = err;
    done_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
    cv_.notify_all();
  }
  for (auto& [id, fn] : callbacks) fn();
  StopTimer();
}

bool CancelState::WaitFor(std::chrono::nanoseconds d) {
  auto until = Context::Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [this] { return done_.load(std::memory_order_relaxed); });
  lock.unlock();
  return Done();
}

uint64_t CancelState::Add(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelState::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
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

const Error& Canceled() {
  static const Error err = errors::New("context canceled");
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err = errors::New("context deadline exceeded");
  return err;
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

const std::any* Context::Find(const void* key) const {
  for (const context_detail::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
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
  state->SetTimer(context_detail::DeadlineTimer::Instance().Schedule(at, state));
  Context c = parent;
  c.cancel_ = state;
  return {c, CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

}  // namespace lib
