// Canonical request paths (lib/http/canonical_path.h) against path
// templates: segment matching with literal segments tried before
// variables, and percent-decoding of the values that variables take.
// Thread-safe: a built PathTree is only read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/canonical_path.h"

namespace restapi::operations {

// A variable's name and its decoded value.
using PathValues = std::vector<std::pair<std::string, std::string>>;

// The templates of one method. A variable ("{collection}") matches one
// whole segment; where a literal segment and a variable could both match,
// the literal branch is tried first and the variable only when it fails.
template <class T>
class PathTree {
 public:
  // False when the template is already present.
  bool Add(std::string_view path_template, T value);
  // The value of the template that a canonical, escaped path matches, with
  // the variables' values (decoded unless decode is false), or nullptr.
  const T* Match(std::string_view cleaned_path, PathValues* values, bool decode = true) const;

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> variable;
    bool terminal = false;
    std::vector<std::string> names;  // of the template ending here, in order
    T value{};
  };
  // vars collects the positions of the segments that variables took.
  static const Node* match(const Node& n, const std::vector<std::string_view>& segs, size_t i,
                           std::vector<size_t>& vars);

  Node root_;
};

std::vector<std::string_view> SplitPath(std::string_view path);

template <class T>
bool PathTree<T>::Add(std::string_view path_template, T value) {
  Node* n = &root_;
  std::vector<std::string> names;
  for (std::string_view seg : SplitPath(path_template)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      names.emplace_back(seg.substr(1, seg.size() - 2));
      if (!n->variable) n->variable = std::make_unique<Node>();
      n = n->variable.get();
      continue;
    }
    auto it = n->literals.find(seg);
    if (it == n->literals.end()) it = n->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
    n = it->second.get();
  }
  if (n->terminal) return false;
  n->terminal = true;
  n->names = std::move(names);
  n->value = std::move(value);
  return true;
}

template <class T>
const typename PathTree<T>::Node* PathTree<T>::match(const Node& n, const std::vector<std::string_view>& segs,
                                                      size_t i, std::vector<size_t>& vars) {
  if (i == segs.size()) return n.terminal ? &n : nullptr;
  if (auto it = n.literals.find(segs[i]); it != n.literals.end()) {
    if (const Node* found = match(*it->second, segs, i + 1, vars)) return found;
  }
  if (!n.variable) return nullptr;
  vars.push_back(i);
  if (const Node* found = match(*n.variable, segs, i + 1, vars)) return found;
  vars.pop_back();
  return nullptr;
}

template <class T>
const T* PathTree<T>::Match(std::string_view cleaned_path, PathValues* values, bool decode) const {
  const std::vector<std::string_view> segs = SplitPath(cleaned_path);
  std::vector<size_t> vars;
  const Node* found = match(root_, segs, 0, vars);
  if (found == nullptr) return nullptr;
  if (values != nullptr) {
    values->clear();
    for (size_t k = 0; k < vars.size(); ++k) {
      const std::string_view seg = segs[vars[k]];
      values->emplace_back(found->names[k], decode ? lib::http::DecodeSegment(seg) : std::string(seg));
    }
  }
  return &found->value;
}

}  // namespace restapi::operations
