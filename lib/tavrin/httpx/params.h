// Query and form values (a name with its values, names sorted) and their
// form encoding: "a=1&b=x+y", reserved characters percent-encoded, a space
// as "+".
// Thread-safe: plain values and pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/percent_encode.h"

namespace lib::tavrin::httpx {

using Params = std::map<std::string, std::vector<std::string>>;

std::string EncodeParams(const Params& params);
// One value escaped for a query.
using lib::http::QueryEscape;
// The URL with its query replaced by query (none when empty); a fragment is dropped.
std::string WithQuery(std::string_view url, std::string_view query);
// "host:port" of an absolute URL, user information left out.
std::string URLHost(std::string_view url);

}  // namespace lib::tavrin::httpx
