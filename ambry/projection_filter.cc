/*
 * Filters JSON text by walking it together with a tree of path parts. The public functions split
 * the outer value and hand it to writeArray or writeObject, which call writeFiltered for nested
 * values; the three recurse into each other and append to one output string. The kept flag travels
 * back up so that a value filtered to nothing becomes null in an array and vanishes from an
 * object. An error passes straight up, and the partly written string is dropped with it.
 */
#include "ambry/projection_filter.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace ambry {
namespace {

namespace json = lib::json;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

bool IsLeaf(const FilterFieldsTree& node) { return node.subfields.empty(); }

lib::Error writeFiltered(std::string& out, std::string_view data, const FilterFieldsTree& node, bool include,
                         bool& kept);

lib::Error writeArray(std::string& out, std::span<const std::string_view> elements, const FilterFieldsTree& node,
                      bool include) {
  out.push_back('[');
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back(',');
    bool kept = false;
    // writeFiltered appends nothing when it clears kept, so null can follow the comma directly.
    if (lib::Error err = writeFiltered(out, elements[i], node, include, kept)) return err;
    if (!kept) out.append("null");
  }
  out.push_back(']');
  return lib::Error();
}

lib::Error writeObject(std::string& out, std::span<const json::RawMember> members, const FilterFieldsTree& node,
                       bool include) {
  // Sorted by name; of a repeated name only the last counts.
  std::vector<size_t> order(members.size());
  // Indices are sorted rather than members. The sort is stable, so equal names stay in input order
  // and the last of a run is the last one in the text: for a, b, a the order is 0, 2, 1 and index
  // 0 is skipped.
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return members[a].name < members[b].name; });
  out.push_back('{');
  bool first = true;
  for (size_t k = 0; k < order.size(); ++k) {
    const json::RawMember& m = members[order[k]];
    if (k + 1 < order.size() && members[order[k + 1]].name == m.name) continue;
    const auto child = node.subfields.find(m.name);
    if (child == node.subfields.end() && include) continue;
    // The separator, name and colon are written before it is known whether the value survives; the
    // mark lets them be cut off again.
    const size_t mark = out.size();
    if (!first) out.push_back(',');
    json::AppendQuoted(out, m.name, json::Escape::kRecord);
    out.push_back(':');
    bool kept = true;
    if (child == node.subfields.end()) {
      if (lib::Error err = json::Compact(out, m.value, json::Escape::kRecord)) return err;
    } else if (lib::Error err = writeFiltered(out, m.value, child->second, include, kept)) {
      return err;
    }
    if (!kept) {
      out.resize(mark);
      continue;
    }
    // Cleared just for a member that stays, so dropping a from {"a":5,"d":1} gives {"d":1} with no
    // leading comma.
    first = false;
  }
  out.push_back('}');
  return lib::Error();
}

// Appends the encoded result of filtering data with node; kept is false
// when the result is nothing.
lib::Error writeFiltered(std::string& out, std::string_view data, const FilterFieldsTree& node, bool include,
                         bool& kept) {
  kept = true;
  // A leaf ends the path: inclusion takes the whole value, here compacted because it sits inside
  // re-encoded text.
  if (IsLeaf(node)) {
    if (!include) {
      kept = false;
      return lib::Error();
    }
    return json::Compact(out, data, json::Escape::kRecord);
  }
  data = TrimLeft(data);
  if (!data.empty() && data.front() == '[') {
    std::vector<std::string_view> elements;
    if (lib::Error err = json::SplitArray(data, elements)) return err;
    return writeArray(out, elements, node, include);
  }
  if (!data.empty() && data.front() == '{') {
    std::vector<json::RawMember> members;
    if (lib::Error err = json::SplitObject(data, members)) return err;
    return writeObject(out, members, node, include);
  }
  // A scalar cannot hold the member the path asks for: inclusion finds nothing to keep, exclusion
  // nothing to remove.
  if (include) {
    kept = false;
    return lib::Error();
  }
  return json::Compact(out, data, json::Escape::kRecord);
}

}  // namespace

FilterFieldsTree buildFilterFieldsTree(std::span<const std::string> fields) {
  FilterFieldsTree root;
  for (std::string_view path : fields) {
    FilterFieldsTree* node = &root;
    while (true) {
      // For a.b.c the loop creates or finds a, then b below it, then c; the last part has no dot,
      // and substr up to npos takes the rest of the path. Existing nodes are reused, so the order
      // of the paths does not change the tree.
      const size_t dot = path.find('.');
      const std::string_view part = path.substr(0, dot);
      auto it = node->subfields.find(part);
      if (it == node->subfields.end()) it = node->subfields.emplace(std::string(part), FilterFieldsTree()).first;
      node = &it->second;
      if (dot == std::string_view::npos) break;
      path.remove_prefix(dot + 1);
    }
  }
  return root;
}

lib::Result<std::optional<std::string>> filterFieldsInRawJson(std::string_view data, const FilterFieldsTree& node,
                                                              bool include) {
  using Out = std::optional<std::string>;
  // An empty tree is a leaf too, so no fields at all means everything under inclusion and nothing
  // under exclusion; the text is not parsed in either case.
  if (IsLeaf(node)) return include ? Out(std::string(data)) : Out();
  data = TrimLeft(data);
  if (!data.empty() && data.front() == '[') {
    std::vector<std::string_view> elements;
    if (lib::Error err = json::SplitArray(data, elements)) return err;
    lib::Result<std::string> r = filterFieldsInArray(elements, node, include);
    if (!r.ok()) return r.error();
    return Out(std::move(*r));
  }
  if (!data.empty() && data.front() == '{') {
    std::vector<json::RawMember> members;
    if (lib::Error err = json::SplitObject(data, members)) return err;
    lib::Result<std::string> r = filterFieldsInObject(members, node, include);
    if (!r.ok()) return r.error();
    return Out(std::move(*r));
  }
  return include ? Out() : Out(std::string(data));
}

lib::Result<std::string> filterFieldsInArray(std::span<const std::string_view> elements, const FilterFieldsTree& node,
                                             bool include) {
  std::string out;
  if (lib::Error err = writeArray(out, elements, node, include)) return err;
  return out;
}

lib::Result<std::string> filterFieldsInObject(std::span<const json::RawMember> members, const FilterFieldsTree& node,
                                              bool include) {
  std::string out;
  if (lib::Error err = writeObject(out, members, node, include)) return err;
  return out;
}

}  // namespace ambry
