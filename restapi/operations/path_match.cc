/*
 * Cuts a path into its non-empty segments, as views into the caller's buffer, so the text behind
 * path must outlive the result.
 */
#include "restapi/operations/path_match.h"

namespace restapi::operations {
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Slashes are skipped one by one, so "/a//b/" gives "a" and "b", and "/" gives no segments.
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace restapi::operations
