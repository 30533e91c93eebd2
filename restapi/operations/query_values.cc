/*
 * Splits a raw query string into pairs and collects the decoded values under their decoded keys,
 * keeping repeats in order.
 */
#include "restapi/operations/query_values.h"

#include "lib/http/percent_decode.h"

namespace restapi::operations {

QueryValues QueryValues::Parse(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, and the loop would read the same text
    // forever.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    // Without "=", eq is npos and the key is the whole pair.
    std::optional<std::string> key = lib::http::QueryUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        lib::http::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    q.values_[std::move(*key)].push_back(std::move(*value));
  }
  return q;
}

const std::vector<std::string>* QueryValues::Find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace restapi::operations
