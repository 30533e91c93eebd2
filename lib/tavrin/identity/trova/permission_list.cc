/*
 * Converts permission pages, string lists and permission set lists to and from JSON. Each reader
 * fills a local value and moves it to the output only when everything was read, so a failure
 * leaves the caller's value as it was.
 */
#include "lib/tavrin/identity/trova/permission_list.h"

#include "lib/http/headers.h"

namespace lib::tavrin::identity::trova {

namespace json = lib::json;

namespace {

Error typeError(const json::Value& v, std::string_view want) {
  return errors::Errorf("json: cannot read %s as %s", json::TypeName(v.type()), want);
}

}  // namespace

json::Value MarshalJSON(const std::vector<std::string>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// Null empties the list. With ["a",1] the second element fails, and the output keeps its former
// content instead of holding just "a".
Error UnmarshalJSON(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, "a list of texts");
  std::vector<std::string> got;
  got.reserve(v.as_array().size());
  for (const json::Value& e : v.as_array()) {
    if (!e.is_string()) return typeError(e, "a text");
    got.emplace_back(e.as_string());
  }
  out = std::move(got);
  return {};
}

json::Value MarshalJSON(const PermissionList& p) {
  json::Value out = json::Object();
  out.Set("items", MarshalJSON(p.Items));
  // Written even without a link, as null, so the member is present on the last page too.
  out.Set("nextLink", p.NextLink ? json::Value(*p.NextLink) : json::Value());
  return out;
}

// Null changes nothing here, unlike for the plain lists. Reading starts from a copy of the output,
// so members missing from the JSON keep their values. Names match in any letter case, and unknown
// ones are skipped.
Error UnmarshalJSON(const json::Value& v, PermissionList& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "a permission list");
  PermissionList got = out;
  for (const auto& [name, value] : v.as_object()) {
    if (lib::http::EqualFold(name, "items")) {
      if (Error e = UnmarshalJSON(value, got.Items)) return e;
    } else if (lib::http::EqualFold(name, "nextLink")) {
      if (value.is_null()) {
        got.NextLink.reset();
      } else if (value.is_string()) {
        got.NextLink = std::string(value.as_string());
      } else {
        return typeError(value, "a text");
      }
    }
  }
  out = std::move(got);
  return {};
}

json::Value MarshalJSON(const std::vector<runtime::PermissionSet>& list) {
  json::Array a;
  for (const auto& p : list) a.push_back(runtime::MarshalJSON(p));
  return json::Value(std::move(a));
}

Error UnmarshalJSON(const json::Value& v, std::vector<runtime::PermissionSet>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, "a list of permission sets");
  // Sized up front so that each element is read in place; an empty array gives an empty list.
  std::vector<runtime::PermissionSet> got(v.as_array().size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (Error e = runtime::UnmarshalJSON(v.as_array()[i], got[i])) return e;
  }
  out = std::move(got);
  return {};
}

}  // namespace lib::tavrin::identity::trova
