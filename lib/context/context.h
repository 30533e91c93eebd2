// Context: the call context passed down every call chain. It carries
// cancellation, an optional deadline and request-scoped values (logger,
// request id, tenant, span, a carried transaction).
//
// A Context is a cheap-to-copy handle (two shared pointers) on immutable
// values and a shared cancellation state. Cancellation is observable from any
// thread: `Done()`, `Err()`, blocking waits with `WaitFor()`, and callbacks
// with `OnDone()` (the database layer cancels running queries from one).
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lib/errors/error.h"

namespace lib {

namespace context_detail {
struct ValueNode;
class CancelState;
}  // namespace context_detail

// A key for context values; each key object is distinct by address.
// Declare keys as namespace-scope constants: `inline const ContextKey<Logger> kLoggerKey;`
template <class T>
struct ContextKey {
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

// The failures a done context reports.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// Unregisters its callback when destroyed (or on Reset()). Once that returns
// the callback is not running and will not run: when it is running on another
// thread at that moment, the call waits for it to return (so a callback must
// not wait for the thread that ends its registration). A callback may end
// its own registration.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(std::weak_ptr<context_detail::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  DoneCallback(DoneCallback&& other) noexcept { *this = std::move(other); }
  DoneCallback& operator=(DoneCallback&& other) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<context_detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no values.
  Context() = default;
  static Context Background() { return Context(); }

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const;
  // The value stored under key by the nearest WithValue, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const;

  bool Done() const;
  // Empty while not done; then Canceled() or DeadlineExceeded().
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or d has passed. True when done.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs fn once when the context becomes done (at once, on this thread, if it
  // already is). fn runs on the thread that cancels; keep it short. The
  // registration ends when the returned object is destroyed.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  // The same values without the cancellation and deadline of this context.
  Context WithoutCancel() const {
    Context c;
    c.values_ = values_;
    return c;
  }

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at);

  // The value stored under key (of the key's own type), or nullptr.
  const void* Find(const void* key) const;

  std::shared_ptr<const context_detail::ValueNode> values_;
  std::shared_ptr<context_detail::CancelState> cancel_;
};

// Cancels its context (and the contexts derived from it). Idempotent.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<context_detail::CancelState> state) : state_(std::move(state)) {}
  void operator()() const;

 private:
  std::shared_ptr<context_detail::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

namespace context_detail {
// One value and the values before it. A key is typed, so the key alone
// tells the type of the value it finds.
struct ValueNode {
  ValueNode(const void* k, std::shared_ptr<const ValueNode> p) : key(k), parent(std::move(p)) {}
  ValueNode(const ValueNode&) = delete;
  ValueNode& operator=(const ValueNode&) = delete;
  virtual ~ValueNode() = default;

  const void* key;
  const void* value = nullptr;  // the held value of the derived node
  std::shared_ptr<const ValueNode> parent;
};

template <class T>
struct TypedValueNode final : ValueNode {
  TypedValueNode(const void* k, T v, std::shared_ptr<const ValueNode> p)
      : ValueNode(k, std::move(p)), held(std::move(v)) {
    value = &held;
  }
  const T held;
};
}  // namespace context_detail

template <class T>
Context Context::WithValue(const ContextKey<T>& key, T value) const {
  Context c = *this;
  c.values_ = std::make_shared<const context_detail::TypedValueNode<T>>(&key, std::move(value), values_);
  return c;
}

template <class T>
const T* Context::Value(const ContextKey<T>& key) const {
  return static_cast<const T*>(Find(&key));
}

}  // namespace lib
