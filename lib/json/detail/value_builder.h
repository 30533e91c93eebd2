// The builder of values from the scanner's tokens, with the scratch lists
// it gathers elements and members in; shared by Parse and the stream parser,
// each of which drives it from its own file (one call site each, so that
// the compiler inlines the builder's steps into either driver).
// Not thread-safe: a scratch serves one text at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/json/value.h"

namespace lib::json::detail {

// Lengths inside values are 32-bit.
inline constexpr size_t kMaxInput = std::numeric_limits<uint32_t>::max();

// An array with more elements than this takes over the buffer it was
// gathered in (shrunk to its size) rather than a copy, so that a huge array
// is never held twice.
inline constexpr size_t kAdoptedElements = 4096;

// Scratch bytes a thread keeps between parses; the rest is freed after each.
inline constexpr size_t kKeptScratch = 256 << 10;

// Objects up to this many members find repeated names by a linear search;
// larger ones fold them at the end.
inline constexpr size_t kLinearMembers = 16;

// A container open in a text read in pieces: where it goes and, once its
// first element or member has come, the list they are gathered in.
struct Frame {
  Value* slot;
  bool object;
  Array* elements = nullptr;
  Object* members = nullptr;
  size_t member = 0;  // the member whose value is being read
};

// Per depth, the elements or members of the container open at that depth,
// gathered before they move into one allocation of their exact number; the
// text of a string with escapes; the open containers of a text read in
// pieces.
struct Scratch {
  std::vector<Array> arrays = std::vector<Array>(kMaxDepth + 1);
  std::vector<Object> objects = std::vector<Object>(kMaxDepth + 1);
  std::string text;
  std::vector<Frame> frames;
  int deepest = 0;  // no buffer is held past this depth

  // Empties the lists (a failed parse leaves document text in them) and
  // frees buffers past what a thread keeps.
  void Done(int depth) {
    size_t kept = text.capacity();
    if (kept > kKeptScratch) {
      std::string().swap(text);
      kept = 0;
    }
    frames.clear();
    const int last = std::max(depth, deepest);
    deepest = 0;
    for (int d = 1; d <= last; ++d) {
      if (Keep(arrays[d], kept) | Keep(objects[d], kept)) deepest = d;
    }
  }

  // True when the list keeps a buffer.
  template <class List>
  static bool Keep(List& list, size_t& kept) {
    list.clear();
    const size_t bytes = list.capacity() * sizeof(typename List::value_type);
    if (kept + bytes > kKeptScratch) {
      List().swap(list);
      return false;
    }
    kept += bytes;
    return bytes != 0;
  }
};

// Replaces out by a value built in its place (no temporary to move).
template <class... A>
void Emplace(Value& out, A&&... args) {
  std::destroy_at(&out);
  new (&out) Value(std::forward<A>(args)...);
}

inline bool SameName(const std::string& a, std::string_view b) {
  return a.size() == b.size() && (b.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), b.size()) == 0));
}

// Folds repeated names of an object into the first member of that name,
// which takes the last value. Sorting member indexes by name keeps the cost
// O(n log n) whatever the names are; a hash of names chosen by the sender
// could be made to collide.
void FoldRepeatedNames(Object& members);

// Where a value is built: a slot of the parent's list, or the document.
struct Into {
  static constexpr bool kDecode = true;
  Value* v;
};

// Builds values from the scanner's tokens. Per depth, the elements or
// members of the open container are gathered in the scratch lists, then
// moved into one allocation of their exact number.
class ValueBuilder {
 public:
  explicit ValueBuilder(Scratch& scratch) : s_(scratch) {}

  // The deepest level whose scratch was used.
  int deepest() const { return deepest_; }

  void String(Into to, std::string_view s) { Emplace(*to.v, s); }
  void Number(Into to, std::string_view text) {
    std::destroy_at(to.v);
    new (to.v) Value(Value::FromNumberText(text));
  }
  void Bool(Into to, bool b) { Emplace(*to.v, b); }
  void Null(Into to) { Emplace(*to.v, nullptr); }

  void EmptyArray(Into to) { Emplace(*to.v, Array()); }
  Array* BeginArray(Into, int depth) {
    deepest_ = std::max(deepest_, depth);
    return &s_.arrays[depth];
  }
  Into Element(Array* elements, const char*) { return {&elements->emplace_back()}; }
  void ElementEnd(Array*, const char*) {}
  void EndArray(Array* elements, Into to) {
    if (elements->size() > kAdoptedElements) {
      elements->shrink_to_fit();
      Emplace(*to.v, std::move(*elements));
    } else {
      Emplace(*to.v, elements->TakeExact());
    }
  }

  void EmptyObject(Into to) { Emplace(*to.v, Object()); }
  Object* BeginObject(Into, int depth) {
    deepest_ = std::max(deepest_, depth);
    return &s_.objects[depth];
  }
  // The index of the member the value goes to.
  size_t Name(Object* members, std::string_view name) {
    if (members->size() < kLinearMembers) {
      for (size_t i = 0; i < members->size(); ++i) {
        if (SameName((*members)[i].first, name)) return i;  // a repeated name: the last value wins
      }
    }
    // The name is copied before the value may reuse the scratch text.
    members->emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::tuple<>());
    return members->size() - 1;
  }
  Into Member(Object* members, size_t at, const char*) { return {&(*members)[at].second}; }
  void MemberEnd(Object*, const char*) {}
  void EndObject(Object* members, Into to) {
    if (members->size() > kLinearMembers) FoldRepeatedNames(*members);
    Emplace(*to.v, members->TakeExact());
  }

 private:
  Scratch& s_;
  int deepest_ = 0;
};

}  // namespace lib::json::detail
