/*
 * Turns the identity records into JSON and back. Service records are read through tables of
 * fields: readObject pairs each member with a Setter bound to one C++ field, and nested records
 * use further tables. The public readers work on a copy and assign it only after success, so
 * members that are absent keep the values out already had. Writers build objects by hand and
 * decide for each field whether an empty value is written, null or left out. Token claims take a
 * separate, stricter path in DecodeClaims, which starts from raw text so that repeated names can
 * still be seen.
 */
#include <functional>
#include <initializer_list>
#include <set>

#include "lib/http/headers.h"
#include "lib/json/raw_json.h"
#include "lib/tavrin/identity/runtime/model.h"

namespace lib::tavrin::identity::runtime {

namespace json = lib::json;

namespace {

using Setter = std::function<Error(const json::Value&)>;
// One row of a reading table. The setter refers to the target field, so the record must outlive
// the readObject call.
struct Field {
  std::string_view name;
  Setter set;
};

Error typeError(const json::Value& v, std::string_view want) {
  return errors::Errorf("json: cannot read %s as %s", json::TypeName(v.type()), want);
}

// Members matched to fields without regard to letter case; unknown ones
// skipped; null leaves the whole record unchanged.
Error readObject(const json::Value& v, std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "an object");
  for (const auto& [name, value] : v.as_object()) {
    for (const Field& f : fields) {
      // The first field that matches takes the member. Spellings that differ only in case, such as
      // "Name" and "name", reach the same setter, and the one visited later overwrites the
      // earlier.
      if (lib::http::EqualFold(name, f.name)) {
        // Stops at the first error, with fields set by earlier members already changed. That is
        // why callers hand in a copy or a record they throw away on failure.
        if (Error e = f.set(value)) return e;
        break;
      }
    }
  }
  return {};
}

// Binds a string field. Null keeps the present value, which differs from the list setters below,
// where null empties the field.
Setter text(std::string& out) {
  return [&out](const json::Value& v) -> Error {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeError(v, "text");
    out = std::string(v.as_string());
    return {};
  };
}
// Null keeps the present number; a value that AsInt64 cannot deliver is an error.
Setter integer(int64_t& out) {
  return [&out](const json::Value& v) -> Error {
    if (v.is_null()) return {};
    auto n = v.AsInt64();
    if (!n) return typeError(v, "an integer");
    out = *n;
    return {};
  };
}
// Replaces the whole list and does not append. A null list clears it, but a null item inside the
// list is an error, since items must be text.
Setter texts(std::vector<std::string>& out) {
  return [&out](const json::Value& v) -> Error {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return typeError(v, "a list");
    // Collected aside, so a bad item leaves the old list as it was.
    std::vector<std::string> list;
    for (const auto& item : v.as_array()) {
      if (!item.is_string()) return typeError(item, "text");
      list.emplace_back(item.as_string());
    }
    out = std::move(list);
    return {};
  };
}
// Keeps null and an empty list apart: null resets the optional, while [] leaves it holding an
// empty list. The writers make the same distinction.
Setter optionalTexts(std::optional<std::vector<std::string>>& out) {
  return [&out](const json::Value& v) -> Error {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    std::vector<std::string> list;
    if (Error e = texts(list)(v)) return e;
    out = std::move(list);
    return {};
  };
}
// null: unchanged; "": the Unix epoch; otherwise the first layout that reads.
Setter dateTime(DateTime& out) {
  return [&out](const json::Value& v) -> Error {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeError(v, "a date-time");
    // The epoch is not the year-1 default, so IsZero is false after reading an empty text.
    if (v.as_string().empty()) {
      out = DateTime::UnixEpoch();
      return {};
    }
    auto t = ParseDateTime(v.as_string());
    if (!t.ok()) return t.error();
    out = *t;
    return {};
  };
}

json::Value textList(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// Changes only the members present: a profile with just "email" keeps the names already in p, and
// the nested "qoProfile" behaves the same way.
Error readProfile(const json::Value& v, Profile& p) {
  return readObject(v, {{"qoProfile",
                         [&p](const json::Value& q) {
                           return readObject(q, {{"qoUsername", text(p.QoProfile_.QoUsername)}});
                         }},
                        {"email", text(p.Email)},
                        {"firstName", text(p.FirstName)},
                        {"lastName", text(p.LastName)},
                        {"fullName", text(p.FullName)}});
}

// Null removes the metadata, whereas {} yields present metadata; its stacks are those out had
// before, or none.
Error readMetadata(const json::Value& v, std::optional<QoMetadata>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Works on a copy of the old value so that out changes only when the whole object has been read.
  QoMetadata m = out.value_or(QoMetadata{});
  Error e = readObject(v, {{"stacks", [&m](const json::Value& list) -> Error {
                              if (list.is_null()) {
                                m.Stacks.clear();
                                return {};
                              }
                              if (!list.is_array()) return typeError(list, "a list");
                              std::vector<QoMetadataStack> stacks;
                              for (const auto& item : list.as_array()) {
                                // Each stack starts from empty, so nothing from an earlier list
                                // carries over. A null item is accepted and gives an empty stack,
                                // because readObject takes null as no change.
                                QoMetadataStack s;
                                if (Error e = readObject(item, {{"name", text(s.Name)}, {"idp_url", text(s.IdpURL)}})) {
                                  return e;
                                }
                                stacks.push_back(std::move(s));
                              }
                              m.Stacks = std::move(stacks);
                              return {};
                            }}});
  if (!e) out = std::move(m);
  return e;
}

// Writes straight into p and may leave it half changed on failure; UnmarshalJSON guards against
// this through readInto, and readPage by reading into a fresh item.
Error readPrincipal(const json::Value& v, Principal& p) {
  return readObject(v, {{"name", text(p.Name)},
                        {"kind", text(p.Kind.value)},
                        {"createdAt", dateTime(p.CreatedAt)},
                        {"createdBy", text(p.CreatedBy)},
                        {"profile", [&p](const json::Value& x) { return readProfile(x, p.Profile_); }},
                        {"label", text(p.Label)},
                        {"tenants", optionalTexts(p.Tenants)},
                        {"revokedAt", dateTime(p.RevokedAt)},
                        {"revokedBy", text(p.RevokedBy)}});
}

Error readTenant(const json::Value& v, Tenant& t) {
  return readObject(v, {{"name", text(t.Name)},
                        {"status", text(t.Status)},
                        {"qoMetadata", [&t](const json::Value& x) { return readMetadata(x, t.QoMetadata_); }},
                        {"createdAt", dateTime(t.CreatedAt)},
                        {"createdBy", text(t.CreatedBy)},
                        {"deletedAt", dateTime(t.DeletedAt)},
                        {"deletedBy", text(t.DeletedBy)}});
}

// Shared by the principal and tenant lists; read is the reader of one item. It keeps its own copy
// of the page, so callers need no readInto around it.
template <class T, class Read>
Error readPage(const json::Value& v, Page<T>& out, Read read) {
  Page<T> page = out;
  // A member that is absent keeps its old value, also "nextLink": reading a last page without that
  // member into a used Page keeps the former link. Start from a new Page when the pages are
  // independent.
  Error e = readObject(v, {{"items",
                            [&](const json::Value& list) -> Error {
                              if (list.is_null()) {
                                page.Items.clear();
                                return {};
                              }
                              if (!list.is_array()) return typeError(list, "a list");
                              std::vector<T> items;
                              for (const auto& item : list.as_array()) {
                                // Items are read into fresh records, so "items" replaces the old
                                // list and never merges with it.
                                T one;
                                if (Error e = read(item, one)) return e;
                                items.push_back(std::move(one));
                              }
                              page.Items = std::move(items);
                              return {};
                            }},
                           {"nextLink", [&](const json::Value& link) -> Error {
                              if (link.is_null()) {
                                page.NextLink.reset();
                                return {};
                              }
                              if (!link.is_string()) return typeError(link, "text");
                              page.NextLink = std::string(link.as_string());
                              return {};
                            }}});
  if (!e) out = std::move(page);
  return e;
}

// Reads into a copy, so a failure leaves out unchanged.
template <class T, class Read>
Error readInto(const json::Value& v, T& out, Read read) {
  // Starts from the present value and not from an empty one, which lets members absent from the
  // JSON keep what out held.
  T copy = out;
  if (Error e = read(v, copy)) return e;
  out = std::move(copy);
  return {};
}

}  // namespace

// Times are cut to milliseconds, so finer digits are lost on the way out. A principal that was not
// revoked still has "revokedAt", written as "0001-01-01T00:00:00.000Z" from the default DateTime.
json::Value MarshalJSON(const Principal& p) {
  json::Value profile = json::Object();
  json::Value qo = json::Object();
  qo.Set("qoUsername", json::Value(p.Profile_.QoProfile_.QoUsername));
  profile.Set("qoProfile", std::move(qo));
  profile.Set("email", json::Value(p.Profile_.Email));
  profile.Set("firstName", json::Value(p.Profile_.FirstName));
  profile.Set("lastName", json::Value(p.Profile_.LastName));
  profile.Set("fullName", json::Value(p.Profile_.FullName));
  json::Value out = json::Object();
  out.Set("name", json::Value(p.Name));
  out.Set("kind", json::Value(p.Kind.value));
  out.Set("createdAt", json::Value(FormatMillis(p.CreatedAt)));
  out.Set("createdBy", json::Value(p.CreatedBy));
  out.Set("profile", std::move(profile));
  // Label and RevokedBy are left out when empty, while the other texts are written even then.
  if (!p.Label.empty()) out.Set("label", json::Value(p.Label));
  // An absent tenant list becomes null and an empty one becomes [], matching optionalTexts.
  out.Set("tenants", p.Tenants ? textList(*p.Tenants) : json::Value());
  out.Set("revokedAt", json::Value(FormatMillis(p.RevokedAt)));
  if (!p.RevokedBy.empty()) out.Set("revokedBy", json::Value(p.RevokedBy));
  return out;
}

// Unlike RevokedBy of a principal, DeletedBy is written even when empty.
json::Value MarshalJSON(const Tenant& t) {
  json::Value out = json::Object();
  out.Set("name", json::Value(t.Name));
  out.Set("status", json::Value(t.Status));
  if (t.QoMetadata_) {
    json::Array stacks;
    for (const auto& s : t.QoMetadata_->Stacks) {
      json::Value stack = json::Object();
      if (!s.Name.empty()) stack.Set("name", json::Value(s.Name));
      if (!s.IdpURL.empty()) stack.Set("idp_url", json::Value(s.IdpURL));
      stacks.push_back(std::move(stack));
    }
    json::Value meta = json::Object();
    // Present metadata without stacks is written as {"stacks": null}, which readMetadata turns
    // back into present metadata with an empty list. Absent metadata is a plain null one level
    // higher.
    meta.Set("stacks", t.QoMetadata_->Stacks.empty() ? json::Value() : json::Value(std::move(stacks)));
    out.Set("qoMetadata", std::move(meta));
  } else {
    out.Set("qoMetadata", json::Value());
  }
  out.Set("createdAt", json::Value(FormatMillis(t.CreatedAt)));
  out.Set("createdBy", json::Value(t.CreatedBy));
  out.Set("deletedAt", json::Value(FormatMillis(t.DeletedAt)));
  out.Set("deletedBy", json::Value(t.DeletedBy));
  return out;
}

// As with a principal's tenants, null means no permission list and [] an empty one.
json::Value MarshalJSON(const PermissionSet& p) {
  json::Value out = json::Object();
  out.Set("kind", json::Value(p.Kind));
  out.Set("name", json::Value(p.Name));
  out.Set("permissions", p.Permissions ? textList(*p.Permissions) : json::Value());
  return out;
}

// Issuer, groups and capabilities are left out when empty. Member names mix several styles, such
// as "cache_control", "clientId" and "SubjectType", and are part of the exchanged form, so they
// must stay as they are.
json::Value MarshalJSON(const ValidateInfo& v) {
  json::Value out = json::Object();
  out.Set("name", json::Value(v.Name));
  if (!v.Issuer.empty()) out.Set("issuer", json::Value(v.Issuer));
  out.Set("principal", MarshalJSON(v.Principal_));
  out.Set("tenant", MarshalJSON(v.Tenant_));
  out.Set("cache_control", json::Value(v.CacheControl));
  out.Set("clientId", json::Value(v.ClientId));
  out.Set("kind", json::Value(v.Kind));
  if (!v.Groups.empty()) out.Set("groups", textList(v.Groups));
  if (!v.Capabilities.empty()) out.Set("capabilities", textList(v.Capabilities));
  out.Set("SubjectType", json::Value(v.SubjectType));
  out.Set("Host", json::Value(v.Host));
  out.Set("Scheme", json::Value(v.Scheme));
  out.Set("Port", json::Value(v.Port));
  // Uses the needed fractional digits, not three: 120456000 nanoseconds are written as ".120456",
  // where FormatMillis would give ".120".
  out.Set("validatedAt", json::Value(FormatNanos(v.ValidatedAt)));
  return out;
}

// Writes the same names DecodeClaims reads and leaves out what is empty. Dates depend on presence
// and not on value, so a date of 0 is still written.
json::Value MarshalJSON(const ClaimsInfo& c) {
  json::Value out = json::Object();
  auto put = [&out](const char* name, const std::string& v) {
    if (!v.empty()) out.Set(name, json::Value(v));
  };
  auto date = [&out](const char* name, const std::optional<double>& v) {
    if (v) out.Set(name, json::Value(*v));
  };
  put("iss", c.Issuer);
  put("sub", c.Subject);
  // One audience is written as plain text and several as a list; DecodeClaims accepts both and
  // gives the same vector.
  if (c.Audience.size() == 1) {
    out.Set("aud", json::Value(c.Audience.front()));
  } else if (!c.Audience.empty()) {
    out.Set("aud", textList(c.Audience));
  }
  date("exp", c.Expiry);
  date("nbf", c.NotBefore);
  date("iat", c.IssuedAt);
  put("jti", c.ID);
  put("uid", c.UserID);
  put("cid", c.ClientID);
  put("tenant", c.Tenant);
  if (!c.Groups.empty()) out.Set("groups", textList(c.Groups));
  put("capabilities", c.Capabilities);
  put("subject_type", c.SubjectType);
  put("rg_url", c.ResourceGroupUrl);
  return out;
}

// For these readers null as the whole record is a success that changes nothing.
Error UnmarshalJSON(const json::Value& v, Principal& out) { return readInto(v, out, readPrincipal); }
Error UnmarshalJSON(const json::Value& v, Tenant& out) { return readInto(v, out, readTenant); }
Error UnmarshalJSON(const json::Value& v, PermissionSet& out) {
  return readInto(v, out, [](const json::Value& x, PermissionSet& p) {
    return readObject(x, {{"kind", text(p.Kind)}, {"name", text(p.Name)}, {"permissions", optionalTexts(p.Permissions)}});
  });
}
// The nested principal and tenant are read in place inside the copy, so an error in either one
// also discards the outer members read before it.
Error UnmarshalJSON(const json::Value& v, ValidateInfo& out) {
  return readInto(v, out, [](const json::Value& x, ValidateInfo& i) {
    return readObject(x, {{"name", text(i.Name)},
                          {"issuer", text(i.Issuer)},
                          {"principal", [&i](const json::Value& p) { return readPrincipal(p, i.Principal_); }},
                          {"tenant", [&i](const json::Value& t) { return readTenant(t, i.Tenant_); }},
                          {"cache_control", integer(i.CacheControl)},
                          {"clientId", text(i.ClientId)},
                          {"kind", text(i.Kind)},
                          {"groups", texts(i.Groups)},
                          {"capabilities", texts(i.Capabilities)},
                          {"SubjectType", text(i.SubjectType)},
                          {"Host", text(i.Host)},
                          {"Scheme", text(i.Scheme)},
                          {"Port", text(i.Port)},
                          {"validatedAt", dateTime(i.ValidatedAt)}});
  });
}
// Called without readInto, since readPage commits by itself.
Error UnmarshalJSON(const json::Value& v, PrincipalList& out) { return readPage(v, out, readPrincipal); }
Error UnmarshalJSON(const json::Value& v, TenantList& out) { return readPage(v, out, readTenant); }

// Splits the payload into raw members, checks their names, then parses and assigns each value.
// Names are compared exactly, so "ISS" is skipped as unknown instead of filling the issuer. An
// error gives no claims at all, since c is returned only at the end.
Result<ClaimsInfo> DecodeClaims(std::string_view payload) {
  std::vector<json::RawMember> members;
  if (Error e = json::SplitObject(payload, members)) return e;
  std::set<std::string> seen;
  for (const auto& m : members) {
    // Runs over all members before a value is read, so a repeated name is refused even when it is
    // unknown or both values agree.
    if (!seen.insert(m.name).second) return errors::Errorf("token claims: repeated member %q", m.name);
  }
  ClaimsInfo c;
  for (const auto& m : members) {
    // Unknown claims are parsed too, so a value that does not parse fails the whole payload
    // whatever its name.
    auto parsed = json::Parse(m.value);
    if (!parsed.ok()) return parsed.error();
    const json::Value& v = *parsed;
    auto str = [&](std::string& out) -> Error {
      // A null claim counts as absent: the text stays empty here, and a date below stays unset.
      if (v.is_null()) return {};
      if (!v.is_string()) return errors::Errorf("token claims: %q is %s, not text", m.name, json::TypeName(v.type()));
      out = std::string(v.as_string());
      return {};
    };
    auto date = [&](std::optional<double>& out) -> Error {
      if (v.is_null()) return {};
      auto d = v.AsDouble();
      if (!d) return errors::Errorf("token claims: %q is not a numeric date", m.name);
      out = *d;
      return {};
    };
    Error e;
    const std::string& n = m.name;
    if (n == "iss") e = str(c.Issuer);
    else if (n == "sub") e = str(c.Subject);
    else if (n == "aud") {
      // The text "api" becomes a list of one; a list goes through texts, which refuses items that
      // are not text, and null leaves the audience empty.
      if (v.is_string()) {
        c.Audience = {std::string(v.as_string())};
      } else if (!v.is_null()) {
        e = texts(c.Audience)(v);
      }
    } else if (n == "exp") e = date(c.Expiry);
    else if (n == "nbf") e = date(c.NotBefore);
    else if (n == "iat") e = date(c.IssuedAt);
    else if (n == "jti") e = str(c.ID);
    else if (n == "uid") e = str(c.UserID);
    else if (n == "cid") e = str(c.ClientID);
    else if (n == "tenant") e = str(c.Tenant);
    else if (n == "groups") e = texts(c.Groups)(v);
    else if (n == "capabilities") e = str(c.Capabilities);
    else if (n == "subject_type") e = str(c.SubjectType);
    else if (n == "rg_url") e = str(c.ResourceGroupUrl);
    if (e) return e;
  }
  return c;
}

}  // namespace lib::tavrin::identity::runtime
