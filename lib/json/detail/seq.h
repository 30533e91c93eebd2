// A vector-like sequence held in one allocation (sizes, then elements) behind
// a single pointer, so that a JSON value holding one stays 16 bytes. Used for
// the elements of arrays and the members of objects.
// Not thread-safe for mutation; const access may be shared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace lib::json::detail {

// True when a T may be moved by copying its bytes (and not destroying the
// source): such sequences grow and shrink with realloc, in place where the
// allocator can.
template <class T>
inline constexpr bool kRelocatable = std::is_trivially_copyable_v<T>;

// Storage appears on the first growth; until then h_ is null and size, capacity and data answer 0,
// 0 and null. A call that changes the capacity may move the elements, so pointers, references and
// iterators from before it are no longer valid.
template <class T>
class Seq {
 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  Seq() noexcept = default;
  Seq(std::initializer_list<T> init) : Seq(init.begin(), init.end()) {}
  template <std::input_iterator It>
  Seq(It first, It last) {
    // Only forward iterators can be measured and then read again, so those get one exact
    // allocation; single-pass input grows as it is read.
    if constexpr (std::forward_iterator<It>) reserve(static_cast<size_t>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }
  Seq(const Seq& other) : Seq(other.begin(), other.end()) {}
  Seq(Seq&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Seq& operator=(const Seq& other) {
    if (this != &other) {
      // Copying before the swap means an exception while copying leaves this sequence as it was;
      // the old elements go with copy.
      Seq copy(other);
      swap(copy);
    }
    return *this;
  }
  Seq& operator=(Seq&& other) noexcept {
    if (this != &other) {
      Seq taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~Seq() { Free(); }

  void swap(Seq& other) noexcept { std::swap(h_, other.h_); }

  size_t size() const { return h_ != nullptr ? h_->size : 0; }
  size_t capacity() const { return h_ != nullptr ? h_->cap : 0; }
  bool empty() const { return size() == 0; }

  T* data() { return h_ != nullptr ? Items(h_) : nullptr; }
  const T* data() const { return h_ != nullptr ? Items(h_) : nullptr; }
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const T* cbegin() const { return begin(); }
  const T* cend() const { return end(); }

  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& at(size_t i) { return const_cast<T&>(std::as_const(*this).at(i)); }
  const T& at(size_t i) const {
    if (i >= size()) throw std::out_of_range("json: index out of range");
    return data()[i];
  }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  void reserve(size_t n) {
    if (n > capacity()) Reallocate(n);
  }
  void shrink_to_fit() {
    if (h_ == nullptr || h_->size == h_->cap) return;
    // An empty sequence gives up its block entirely; Reallocate would keep one for the header
    // alone.
    if (h_->size == 0) {
      Free();
      return;
    }
    Reallocate(h_->size);
  }
  void clear() noexcept {
    if (h_ == nullptr) return;
    std::destroy(begin(), end());
    h_->size = 0;
  }

  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    if (size() == capacity()) {
      // The arguments may refer to an element: build the new one first.
      T v(std::forward<A>(args)...);
      Reallocate(Grown());
      new (end_raw()) T(std::move(v));
      ++h_->size;
      return back();
    }
    new (end_raw()) T(std::forward<A>(args)...);
    // The size rises only once the constructor has returned, so one that throws leaves no unbuilt
    // element to be destroyed.
    ++h_->size;
    return back();
  }
  // Needs at least one element: on an empty sequence size() - 1 would wrap around.
  void pop_back() {
    std::destroy_at(&back());
    --h_->size;
  }
  void resize(size_t n) {
    while (size() > n) pop_back();
    if (n > size()) {
      // Reserving first asks for exactly n places, where growing by steps would double; the new
      // elements are value-initialised.
      reserve(n);
      while (size() < n) emplace_back();
    }
  }

  T* erase(const T* pos) { return erase(pos, pos + 1); }
  T* erase(const T* first, const T* last) {
    T* const f = begin() + (first - begin());
    T* const l = begin() + (last - begin());
    if (f == l) return f;
    // Closes the gap, then destroys the moved-from tail: erasing b and c from a b c d moves d to
    // index 1, e is index 2, and the size becomes 2.
    T* const e = std::move(l, end(), f);
    std::destroy(e, end());
    h_->size = static_cast<uint32_t>(e - begin());
    return f;
  }
  T* insert(const T* pos, T v) {
    // The index is taken first because emplace_back may move the storage and leave pos dangling.
    // Inserting b at 1 into a c d appends it, a c d b, and the rotation gives a b c d.
    const size_t at = static_cast<size_t>(pos - begin());
    emplace_back(std::move(v));
    std::rotate(begin() + at, end() - 1, end());
    return begin() + at;
  }

  // Moves the elements into a new sequence of exactly their number; this
  // one is left empty and keeps its capacity.
  Seq TakeExact() {
    Seq out;
    if (empty()) return out;
    out.reserve(size());
    if constexpr (kRelocatable<T>) {
      std::memcpy(static_cast<void*>(out.begin()), static_cast<const void*>(begin()), size() * sizeof(T));
    } else {
      std::uninitialized_move(begin(), end(), out.begin());
      std::destroy(begin(), end());
    }
    out.h_->size = h_->size;
    // The elements now live in out, as copied bytes or moved objects, so zeroing the size keeps
    // them from being destroyed twice.
    h_->size = 0;
    return out;
  }

  friend bool operator==(const Seq& a, const Seq& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // Sits directly in front of the elements. Its alignment makes h + 1 a fitting address for a T,
  // which Reallocate asserts.
  struct alignas(8) Head {
    uint32_t size;
    uint32_t cap;
  };

  static T* Items(Head* h) { return std::launder(reinterpret_cast<T*>(h + 1)); }
  static const T* Items(const Head* h) { return std::launder(reinterpret_cast<const T*>(h + 1)); }
  void* end_raw() { return reinterpret_cast<T*>(h_ + 1) + h_->size; }

  static constexpr size_t kMaxSize = std::numeric_limits<uint32_t>::max();

  // Doubles from a start of 4: 4, 8, 16, up to the largest count a uint32_t holds, then throws.
  size_t Grown() const {
    const size_t cap = capacity();
    if (cap == kMaxSize) throw std::length_error("json: sequence too long");
    return cap < 4 ? 4 : std::min(cap * 2, kMaxSize);
  }

  // cap >= size()
  void Reallocate(size_t cap) {
    static_assert(alignof(T) <= alignof(Head));
    if (cap > kMaxSize) throw std::length_error("json: sequence too long");
    const size_t bytes = sizeof(Head) + cap * sizeof(T);
    Head* h;
    if constexpr (kRelocatable<T>) {
      // realloc keeps the old block when it fails, so h_ is assigned only after the check and the
      // sequence survives the exception.
      h = static_cast<Head*>(std::realloc(h_, bytes));
      if (h == nullptr) throw std::bad_alloc();
      // A block grown from an old one brings its size along; a fresh one has none yet.
      if (h_ == nullptr) h->size = 0;
    } else {
      h = static_cast<Head*>(std::malloc(bytes));
      if (h == nullptr) throw std::bad_alloc();
      h->size = 0;
      if (h_ != nullptr) {
        std::uninitialized_move(begin(), end(), Items(h));
        h->size = h_->size;
        std::destroy(begin(), end());
        std::free(h_);
      }
    }
    h->cap = static_cast<uint32_t>(cap);
    h_ = h;
  }

  void Free() noexcept {
    if (h_ == nullptr) return;
    std::destroy(begin(), end());
    std::free(h_);
    // shrink_to_fit leaves the object in use after this, so h_ must read as empty.
    h_ = nullptr;
  }

  Head* h_ = nullptr;
};

}  // namespace lib::json::detail
