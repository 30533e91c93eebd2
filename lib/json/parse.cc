/*
 * Parse runs a scanner over the whole text, and its builder writes values straight into the result
 * by way of per-thread scratch lists. When an object closes with more than kLinearMembers entries,
 * the builder calls FoldRepeatedNames. The scratch is emptied before either outcome returns.
 */
#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/json/detail/scanner.h"
#include "lib/json/detail/value_builder.h"
#include "lib/json/value.h"

namespace lib::json {
namespace detail {

void FoldRepeatedNames(Object& members) {
  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stability keeps equal names in document order: a:1, b:2, a:3 sorts to indexes 0, 2, 1, so
  // member 0 takes 3 and member 2 is dropped.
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
    // Skips a move onto itself, which could lose the member's contents.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

}  // namespace detail

Result<Value> Parse(std::string_view text) {
  if (text.size() > detail::kMaxInput) {
    return detail::SyntaxError("document too large", detail::kMaxInput);
  }
  thread_local detail::Scratch scratch;
  detail::Scanner<detail::ValueBuilder> scanner(text, scratch.text, scratch);
  Value out;
  const bool ok = scanner.Document(detail::Into{&out});
  scratch.Done(scanner.builder().deepest());
  if (!ok) return scanner.error();
  return out;
}

}  // namespace lib::json
