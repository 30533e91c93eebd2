/*
 * Recognises names of the form <name>:<number>, reading the number as microseconds since the
 * epoch, and refuses that same form for collection names, so the two functions must agree on what
 * counts as such a name.
 */
#include "ambry/catalog/clone_names.h"

#include <charconv>
#include <cstdint>

#include "ambry/catalog/catalog.h"
#include "ambry/errors/ambry_error.h"

namespace ambry {

std::optional<std::chrono::system_clock::time_point> temporaryCollectionTs(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = name.substr(colon + 1);
  // from_chars does not accept a leading plus, so one is dropped: "a:+5" gives 5 microseconds.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty() || rest.find(':') != std::string_view::npos) return std::nullopt;
  int64_t us = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), us);
  // Trailing characters, as in "a:12x", and numbers beyond 64 bits both mean no timestamp.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::microseconds(us));
}

lib::Error isCollectionNameValid(std::string_view name) {
  if (lib::Error err = isResourceNameValid(name)) return err;
  if (temporaryCollectionTs(name)) {
    return errors::New("InvalidName", "Collection names of the form <name>:<number> are reserved");
  }
  return {};
}

}  // namespace ambry
