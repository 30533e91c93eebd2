#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "lib/errors/error.h"
#include "lib/json/detail/scanner.h"
#include "lib/json/value.h"

namespace lib::json {
namespace {

// Lengths inside values are 32-bit.
constexpr size_t kMaxInput = std::numeric_limits<uint32_t>::max();

// An array with more elements than this takes over the buffer it was
// gathered in (shrunk to its size) rather than a copy, so that a huge array
// is never held twice.
constexpr size_t kAdoptedElements = 4096;

// Scratch bytes a thread keeps between parses; the rest is freed after each.
constexpr size_t kKeptScratch = 256 << 10;

// Objects up to this many members find repeated names by a linear search;
// larger ones fold them at the end.
constexpr size_t kLinearMembers = 16;

// Per depth, the elements or members of the container open at that depth,
// gathered before they move into one allocation of their exact number; and
// the text of a string with escapes.
struct Scratch {
  std::vector<Array> arrays = std::vector<Array>(kMaxDepth + 1);
  std::vector<Object> objects = std::vector<Object>(kMaxDepth + 1);
  std::string text;
  int deepest = 0;  // no buffer is held past this depth

  // Empties the lists (a failed parse leaves document text in them) and
  // frees buffers past what a thread keeps.
  void Done(int depth) {
    size_t kept = text.capacity();
    if (kept > kKeptScratch) {
      std::string().swap(text);
      kept = 0;
    }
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

bool SameName(const std::string& a, std::string_view b) {
  return a.size() == b.size() && (b.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), b.size()) == 0));
}

// Folds repeated names of an object into the first member of that name,
// which takes the last value. Sorting member indexes by name keeps the cost
// O(n log n) whatever the names are; a hash of names chosen by the sender
// could be made to collide.
void FoldRepeatedNames(Object& members) {
  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].first < members[b].first; });
  std::vector<bool> drop;
  for (size_t g = 0; g < order.size();) {
    size_t e = g + 1;
    while (e < order.size() && members[order[e]].first == members[order[g]].first) ++e;
    if (e - g > 1) {
      if (drop.empty()) drop.assign(members.size(), false);
      members[order[g]].second = std::move(members[order[e - 1]].second);
      for (size_t i = g + 1; i < e; ++i) drop[order[i]] = true;
    }
    g = e;
  }
  if (drop.empty()) return;
  size_t out = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (drop[i]) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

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

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (text.size() > kMaxInput) {
    return detail::SyntaxError("document too large", kMaxInput);
  }
  thread_local Scratch scratch;
  detail::Scanner<ValueBuilder> scanner(text, scratch.text, scratch);
  Value out;
  const bool ok = scanner.Document(Into{&out});
  scratch.Done(scanner.builder().deepest());
  if (!ok) return scanner.error();
  return out;
}

}  // namespace lib::json
