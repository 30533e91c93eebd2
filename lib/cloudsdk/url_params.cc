/*
 * Gathers parameters in a sorted map of value lists, dropping empty texts on the way in, then
 * writes them out as one query string.
 */
#include "lib/cloudsdk/url_params.h"

#include "lib/cloudsdk/idp_client.h"

namespace lib::cloudsdk {

void AddScalar(QueryValues& q, const std::string& key, const std::string& text) {
  if (!text.empty()) q[key] = {text};
}

void AddList(QueryValues& q, const std::string& key, const std::vector<std::string>& values, bool explode) {
  std::vector<std::string> kept;
  for (const std::string& v : values) {
    if (!v.empty()) kept.push_back(v);
  }
  if (kept.empty()) return;
  // Reached only with something kept, since q[key] creates the entry. {"a", "", "b"} joins to
  // "a,b", added after any values already there.
  auto& out = q[key];
  if (explode) {
    out.insert(out.end(), kept.begin(), kept.end());
    return;
  }
  std::string joined;
  for (const std::string& v : kept) joined += (joined.empty() ? "" : ",") + v;
  out.push_back(joined);
}

void AddMap(QueryValues& q, const std::map<std::string, std::vector<std::string>>& m) {
  for (const auto& [k, values] : m) {
    if (!k.empty()) AddList(q, k, values, true);
  }
}

std::string EncodeQuery(const QueryValues& q) {
  std::string out;
  for (const auto& [k, values] : q) {
    for (const std::string& v : values) {
      // Encoded pair by pair, because FormEncode's map holds one value per key and would lose
      // repeats.
      std::string pair = FormEncode({{k, v}});
      out += (out.empty() ? "" : "&") + pair;
    }
  }
  return out;
}

}  // namespace lib::cloudsdk
