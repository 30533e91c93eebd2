/*
 * Brings request paths into one canonical form and reads the tenant from it. A path already in
 * that form is copied as it is; otherwise its segments are gathered on a stack and joined again.
 * Escapes are left untouched here, and only the tenant is decoded.
 */
#include "lib/http/canonical_path.h"

#include <vector>

namespace lib::http {
namespace {

// True when the path needs no change: no empty, "." or ".." segment and no
// trailing "/" (the common case, kept without building a new string).
bool isCanonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  for (size_t at = 1; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(at, end - at);
    if (seg.empty() || seg == "." || seg == "..") return false;
    // After the last segment this is one past the size, which ends the loop.
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string CanonicalPath(std::string_view raw_path) {
  if (isCanonical(raw_path)) return std::string(raw_path);
  std::vector<std::string_view> kept;
  std::string_view rest = raw_path;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  out.reserve(raw_path.size());
  for (std::string_view seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? "/" : out;
}

std::string CanonicalTarget(std::string_view raw_target) {
  const size_t q = raw_target.find('?');
  // Only the part before the first "?" is resolved; dots and slashes in the query are data.
  std::string out = CanonicalPath(raw_target.substr(0, q));
  if (q != std::string_view::npos) out.append(raw_target.substr(q));
  return out;
}

std::optional<std::string> PathTenant(std::string_view canonical_path) {
  if (canonical_path.size() < 2 || canonical_path.front() != '/') return std::nullopt;
  const size_t end = canonical_path.find('/', 1);
  // Splitting comes before decoding, so "/a%2Fb/ambry" gives the tenant "a/b" and not "a".
  return DecodeSegment(canonical_path.substr(1, end == std::string_view::npos ? end : end - 1));
}

}  // namespace lib::http
