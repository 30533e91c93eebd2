/*
 * Converts the identity service's records to and from JSON values. Reading an object goes through
 * readObject, which hands each known member to a small reader; the result is built in a local
 * value and moved out only at the end, so a failed read leaves the caller's record as it was.
 * Writing differs by record: resource groups and keys drop empty texts, SAML clients write null
 * for what is unset, and OpenID Connect clients leave unset members out. Changing one style for
 * another changes what the service receives.
 */
#include "lib/tavrin/identity/dorra/records.h"

#include <functional>

namespace lib::tavrin::identity::dorra {

namespace json = lib::json;

namespace {

// Names the type found but not the value, so contents such as a client_secret do not end up in the
// error text.
Error typeError(const json::Value& v, std::string_view want) {
  return errors::Errorf("json: cannot read %s as %s", json::TypeName(v.type()), want);
}

// For a plain text, null keeps the value already there, as there is no unset state to store. The
// overload for optional texts clears the slot instead; the type of the member picks between them.
Error readText(const json::Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, "a text");
  out = std::string(v.as_string());
  return {};
}
Error readText(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return typeError(v, "a text");
  out = std::string(v.as_string());
  return {};
}
// Replaces the list as a whole and does not append. Null gives an unset list and [] a set but
// empty one, a difference that writing keeps. One element that is not a text, null included,
// refuses the whole list and leaves out unchanged.
Error readTexts(const json::Value& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return typeError(v, "a list of texts");
  std::vector<std::string> got;
  for (const json::Value& e : v.as_array()) {
    if (!e.is_string()) return typeError(e, "a text");
    got.emplace_back(e.as_string());
  }
  out = std::move(got);
  return {};
}
Error readTime(const json::Value& v, std::optional<runtime::DateTime>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return typeError(v, "a date-time");
  auto t = runtime::ParseDateTime(v.as_string());
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

using Reader = std::function<Error(const json::Value&)>;
// Members by exact name; unknown ones skipped.
Error readObject(const json::Value& v, std::string_view what, std::initializer_list<std::pair<std::string_view, Reader>> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, what);
  for (const auto& [name, value] : v.as_object()) {
    for (const auto& [field, read] : fields) {
      if (name == field) {
        if (Error e = read(value)) return e;
        break;
      }
    }
  }
  return {};
}

json::Value texts(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}
json::Value optText(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }
json::Value optTexts(const std::optional<std::vector<std::string>>& s) { return s ? texts(*s) : json::Value(); }
// Writes milliseconds: 1700000000 seconds and 120 ms become "2023-11-14T22:13:20.120Z". An unset
// time becomes null.
json::Value optTime(const std::optional<runtime::DateTime>& t) {
  return t ? json::Value(runtime::FormatMillis(*t)) : json::Value();
}

// T must be default constructible and have its own UnmarshalJSON. A null element leaves its
// default in place, so [null,{"kid":"k1"}] gives two entries, the first one blank. A failing
// element drops the whole new list.
template <class T>
Error readList(const json::Value& v, std::vector<T>& out, std::string_view what) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, what);
  std::vector<T> got(v.as_array().size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (Error e = UnmarshalJSON(v.as_array()[i], got[i])) return e;
  }
  out = std::move(got);
  return {};
}

}  // namespace

json::Value MarshalJSON(const DorraRg& r) {
  json::Value o = json::Object();
  o.Set("rg", json::Value(r.Rg));
  if (!r.Tenant.empty()) o.Set("tenant", json::Value(r.Tenant));
  if (!r.ServiceUrl.empty()) o.Set("service_url", json::Value(r.ServiceUrl));
  return o;
}

Error UnmarshalJSON(const json::Value& v, DorraRg& out) {
  // Starts from the caller's record, so members missing in the JSON keep their values: with Tenant
  // "acme" in out, reading {"rg":"g"} leaves "acme".
  DorraRg got = out;
  if (Error e = readObject(v, "a resource group",
                           {{"rg", [&](const json::Value& x) { return readText(x, got.Rg); }},
                            {"tenant", [&](const json::Value& x) { return readText(x, got.Tenant); }},
                            {"service_url", [&](const json::Value& x) { return readText(x, got.ServiceUrl); }}})) {
    return e;
  }
  out = std::move(got);
  return {};
}

json::Value MarshalJSON(const Jwk& k) {
  json::Value o = json::Object();
  // The list fixes the order in which members are set. Only the first pair spells out its type;
  // the list's element type is deduced from it, so that pair cannot be shortened like the rest.
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"kty", &k.Kty},
                                    {"use", &k.Use}, {"kid", &k.Kid}, {"alg", &k.Alg}, {"n", &k.N}, {"e", &k.E}}) {
    if (!value->empty()) o.Set(name, json::Value(*value));
  }
  return o;
}

// Only these six members are read. The coordinates of an elliptic curve key (crv, x, y) are
// skipped as unknown, so such a key comes out without its material.
Error UnmarshalJSON(const json::Value& v, Jwk& out) {
  Jwk got = out;
  if (Error e = readObject(v, "a key",
                           {{"kty", [&](const json::Value& x) { return readText(x, got.Kty); }},
                            {"use", [&](const json::Value& x) { return readText(x, got.Use); }},
                            {"kid", [&](const json::Value& x) { return readText(x, got.Kid); }},
                            {"alg", [&](const json::Value& x) { return readText(x, got.Alg); }},
                            {"n", [&](const json::Value& x) { return readText(x, got.N); }},
                            {"e", [&](const json::Value& x) { return readText(x, got.E); }}})) {
    return e;
  }
  out = std::move(got);
  return {};
}

Error UnmarshalJSON(const json::Value& v, Jwks& out) {
  // Starts empty, unlike the single records: keys already in out are never merged with the new
  // ones. A missing or null "keys" gives an empty set without an error.
  Jwks got;
  if (Error e = readObject(v, "a key set",
                           {{"keys", [&](const json::Value& x) { return readList(x, got.Keys, "a list of keys"); }}})) {
    return e;
  }
  out = std::move(got);
  return {};
}

// Sets every member, with null for an unset one, so the service sees the full record and not just
// the members that changed.
json::Value MarshalJSON(const SamlClientInfo& s) {
  json::Value o = json::Object();
  o.Set("name", optText(s.Name));
  o.Set("displayName", optText(s.DisplayName));
  o.Set("description", optText(s.Description));
  o.Set("logo", optText(s.Logo));
  o.Set("signOnUri", optText(s.SignOnUri));
  o.Set("logoutUri", optText(s.LogoutUri));
  o.Set("allowedReplyUris", optTexts(s.AllowedReplyUris));
  o.Set("createdBy", optText(s.CreatedBy));
  o.Set("createdAt", optTime(s.CreatedAt));
  o.Set("updatedBy", optText(s.UpdatedBy));
  o.Set("updatedAt", optTime(s.UpdatedAt));
  return o;
}

Error UnmarshalJSON(const json::Value& v, SamlClientInfo& out) {
  SamlClientInfo got = out;
  // The reader holds a reference to a member of got, so got must not be moved or replaced before
  // readObject has returned.
  auto text = [](std::optional<std::string>& slot) {
    return [&slot](const json::Value& x) { return readText(x, slot); };
  };
  auto time = [](std::optional<runtime::DateTime>& slot) {
    return [&slot](const json::Value& x) { return readTime(x, slot); };
  };
  if (Error e = readObject(
          v, "a SAML client",
          {{"name", text(got.Name)}, {"displayName", text(got.DisplayName)}, {"description", text(got.Description)},
           {"logo", text(got.Logo)}, {"signOnUri", text(got.SignOnUri)}, {"logoutUri", text(got.LogoutUri)},
           {"allowedReplyUris", [&](const json::Value& x) { return readTexts(x, got.AllowedReplyUris); }},
           {"createdBy", text(got.CreatedBy)}, {"createdAt", time(got.CreatedAt)}, {"updatedBy", text(got.UpdatedBy)},
           {"updatedAt", time(got.UpdatedAt)}})) {
    return e;
  }
  out = std::move(got);
  return {};
}

// Only set members are written. A member that is set but empty still appears, as "" or [], so
// clearing a value and leaving it out are different requests. The client_secret is included when
// set.
json::Value MarshalJSON(const OIDCClient& c) {
  json::Value o = json::Object();
  auto put = [&](const char* name, const std::optional<std::string>& s) {
    if (s) o.Set(name, json::Value(*s));
  };
  auto putList = [&](const char* name, const std::optional<std::vector<std::string>>& s) {
    if (s) o.Set(name, texts(*s));
  };
  put("application_type", c.ApplicationType);
  put("client_id", c.ClientId);
  if (c.ClientIdIssuedAt) o.Set("client_id_issued_at", json::Value(static_cast<int64_t>(*c.ClientIdIssuedAt)));
  put("client_name", c.ClientName);
  put("client_secret", c.ClientSecret);
  put("client_uri", c.ClientUri);
  put("consent_method", c.ConsentMethod);
  putList("grant_types", c.GrantTypes);
  put("initiate_login_uri", c.InitiateLoginUri);
  putList("post_logout_redirect_uris", c.PostLogoutRedirectUris);
  putList("redirect_uris", c.RedirectUris);
  putList("response_types", c.ResponseTypes);
  put("token_endpoint_auth_method", c.TokenEndpointAuthMethod);
  return o;
}

Error UnmarshalJSON(const json::Value& v, OIDCClient& out) {
  OIDCClient got = out;
  auto text = [](std::optional<std::string>& slot) {
    return [&slot](const json::Value& x) { return readText(x, slot); };
  };
  auto list = [](std::optional<std::vector<std::string>>& slot) {
    return [&slot](const json::Value& x) { return readTexts(x, slot); };
  };
  if (Error e = readObject(
          v, "an OpenID Connect client",
          {{"application_type", text(got.ApplicationType)},
           {"client_id", text(got.ClientId)},
           {"client_id_issued_at",
            [&](const json::Value& x) -> Error {
              if (x.is_null()) {
                got.ClientIdIssuedAt.reset();
                return {};
              }
              auto n = x.AsInt64();
              // The range is checked before the cast, which would otherwise change the number:
              // 2147483647 is taken, 2147483648 is refused.
              if (!n || *n < INT32_MIN || *n > INT32_MAX) return typeError(x, "a 32-bit integer");
              got.ClientIdIssuedAt = static_cast<int32_t>(*n);
              return {};
            }},
           {"client_name", text(got.ClientName)},
           {"client_secret", text(got.ClientSecret)},
           {"client_uri", text(got.ClientUri)},
           {"consent_method", text(got.ConsentMethod)},
           {"grant_types", list(got.GrantTypes)},
           {"initiate_login_uri", text(got.InitiateLoginUri)},
           {"post_logout_redirect_uris", list(got.PostLogoutRedirectUris)},
           {"redirect_uris", list(got.RedirectUris)},
           {"response_types", list(got.ResponseTypes)},
           {"token_endpoint_auth_method", text(got.TokenEndpointAuthMethod)}})) {
    return e;
  }
  out = std::move(got);
  return {};
}

// Turns the record into JSON text, while the free function of nearly the same name gives a JSON
// value. The text includes client_secret when it is set.
std::string OIDCClient::MarshalJson() const { return json::Serialize(MarshalJSON(*this), json::Escape::kRecord); }

// Writes a bare array with no object around it, the same shape that reading expects.
std::string OktaAppList::MarshalJson() const {
  json::Array a;
  for (const auto& app : Apps) a.push_back(app);
  return json::Serialize(json::Value(std::move(a)), json::Escape::kRecord);
}

Error UnmarshalJSON(const json::Value& v, OktaAppList& out) {
  if (v.is_null()) {
    out.Apps.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, "a list of apps");
  std::vector<OktaApp> got;
  for (const json::Value& e : v.as_array()) {
    if (!e.is_object()) return typeError(e, "an app");
    // The app is kept as the JSON object received, so members this code does not know survive a
    // read followed by an update. Unlike in readList, a null element is refused.
    got.push_back(e);
  }
  out.Apps = std::move(got);
  return {};
}

Error UnmarshalJSON(const json::Value& v, std::vector<DorraRg>& out) { return readList(v, out, "a list of resource groups"); }

// A plain list has no unset state, so null reads as an empty list. On an error out keeps its
// former content.
Error UnmarshalJSON(const json::Value& v, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> got;
  if (Error e = readTexts(v, got)) return e;
  out = got.value_or(std::vector<std::string>{});
  return {};
}

}  // namespace lib::tavrin::identity::dorra
