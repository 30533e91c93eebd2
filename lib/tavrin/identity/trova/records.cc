/*
 * Converts records to and from JSON through one table per record: a Form lists Fields, and each
 * Field ties a key to a writer and a reader bound by reference to a member. Writing copies the
 * record and runs the writers in table order. Reading runs the readers on a scratch record and
 * moves it into the target only once they have succeeded, so a failed read changes nothing. The
 * scratch starts blank for some records and as a copy of the target for others, which decides what
 * an absent member means. Pages, bare lists and tokens use the same helpers directly.
 */
#include "lib/tavrin/identity/trova/records.h"

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "lib/http/headers.h"

namespace lib::tavrin::identity::trova {

namespace json = lib::json;

namespace {

// One JSON member of a record: its writer (none: omitted) and its reader.
struct Field {
  // A view, so the key's text must outlive the Field; the tables below pass string literals.
  std::string_view key;
  // No value leaves the member out, while a JSON null value is written as null. Both lambdas refer
  // to the record's own member, so a Field must not outlive the record it was made for.
  std::function<std::optional<json::Value>()> write;
  std::function<Error(const json::Value&)> read;
};
using Fields = std::initializer_list<Field>;

// The key is left out when the value as a whole has the wrong type, as in readObject, where no
// member is at fault yet.
Error typeError(const json::Value& v, std::string_view want, std::string_view key = {}) {
  if (key.empty()) return errors::Errorf("json: cannot read %s as %s", json::TypeName(v.type()), want);
  return errors::Errorf("json: cannot read %s as %s for %q", json::TypeName(v.type()), want, key);
}

json::Value writeObject(Fields fields) {
  json::Value out = json::Object();
  for (const Field& f : fields) {
    if (auto v = f.write()) out.Set(std::string(f.key), std::move(*v));
  }
  return out;
}

// Each member goes to the field of its exact key, else to the first field
// whose key matches without regard to case; unknown members are skipped. A
// null object reads as an empty one.
Error readObject(const json::Value& v, Fields fields) {
  // Succeeds without calling a reader, so the result is whatever the scratch record started as:
  // blank under readFresh, the target's own values under readOver.
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "an object");
  // The loop follows the input, not the table, so an absent member never reaches its reader. If
  // "name" and "NAME" both occur, both go to the same field and the one visited last is applied
  // last.
  for (const auto& [name, value] : v.as_object()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      // An exact match replaces a looser one found earlier and ends the scan. This is why the scan
      // goes on after a match that differs in case.
      if (f.key == name) {
        match = &f;
        break;
      }
      if (match == nullptr && lib::http::EqualFold(f.key, name)) match = &f;
    }
    if (match == nullptr) continue;
    // Stops at the first failure, with the fields read before it already changed. Callers
    // therefore pass a scratch record, not the target.
    if (Error e = match->read(value)) return e;
  }
  return {};
}

// With kAlways an empty text is written as "", an absent list as null and an empty list as [].
// With kOmitEmpty the member is left out in all three cases.
enum Omit { kAlways, kOmitEmpty };

Field text(std::string_view key, std::string& s, Omit omit = kAlways) {
  return {key,
          [&s, omit]() -> std::optional<json::Value> {
            if (omit == kOmitEmpty && s.empty()) return std::nullopt;
            return json::Value(s);
          },
          [&s, key](const json::Value& v) -> Error {
            // Null counts as no value and leaves the text alone. The optional kinds below differ:
            // for them null clears the field.
            if (v.is_null()) return {};
            if (!v.is_string()) return typeError(v, "a text", key);
            s = std::string(v.as_string());
            return {};
          }};
}

// Keeps three inputs apart: an absent member leaves s as it is, null clears it, and "" makes it
// present but empty. It is always written, as null when there is no value.
Field optionalText(std::string_view key, std::optional<std::string>& s) {
  return {key, [&s]() -> std::optional<json::Value> { return s ? json::Value(*s) : json::Value(); },
          [&s, key](const json::Value& v) -> Error {
            if (v.is_null()) {
              s.reset();
              return {};
            }
            if (!v.is_string()) return typeError(v, "a text", key);
            s = std::string(v.as_string());
            return {};
          }};
}

Field integer(std::string_view key, int64_t& n) {
  return {key, [&n]() -> std::optional<json::Value> { return json::Value(n); },
          [&n, key](const json::Value& v) -> Error {
            if (v.is_null()) return {};
            // A number that AsInt64 cannot give as an int64 ends in the same error as a value that
            // is no number at all, and n stays unchanged.
            auto got = v.is_number() ? v.AsInt64() : std::nullopt;
            if (!got) return typeError(v, "an integer", key);
            n = *got;
            return {};
          }};
}

// Written only when true.
Field flag(std::string_view key, bool& b) {
  // The explicit optional gives both branches of the conditional a common type. As false is never
  // written, an absent flag is the usual form of false, and reading it leaves b at the scratch
  // record's value.
  return {key, [&b]() -> std::optional<json::Value> { return b ? std::optional(json::Value(true)) : std::nullopt; },
          [&b, key](const json::Value& v) -> Error {
            if (v.is_null()) return {};
            if (v.type() != json::Type::kBool) return typeError(v, "true or false", key);
            b = v.as_bool();
            return {};
          }};
}

// Always written; null leaves the time as it is, "" is the Unix epoch.
Field time(std::string_view key, DateTime& t) {
  return {key, [&t]() -> std::optional<json::Value> { return json::Value(runtime::FormatMillis(t)); },
          [&t, key](const json::Value& v) -> Error {
            if (v.is_null()) return {};
            if (!v.is_string()) return typeError(v, "a date-time", key);
            if (v.as_string().empty()) {
              // Unlike null, an empty text does overwrite the time already held.
              t = DateTime::UnixEpoch();
              return {};
            }
            // The parser's own error is passed on as it is, so unlike a type error it is not given
            // the key here.
            auto got = runtime::ParseDateTime(v.as_string());
            if (!got.ok()) return got.error();
            t = *got;
            return {};
          }};
}

Field textList(std::string_view key, TextList& list, Omit omit = kAlways) {
  return {key,
          [&list, omit]() -> std::optional<json::Value> {
            // An absent and an empty list become the same output here, so the difference between
            // them does not survive a write with kOmitEmpty.
            if (omit == kOmitEmpty && (!list || list->empty())) return std::nullopt;
            if (!list) return json::Value();
            json::Array a;
            a.reserve(list->size());
            for (const auto& s : *list) a.push_back(json::Value(s));
            return json::Value(std::move(a));
          },
          [&list, key](const json::Value& v) -> Error {
            if (v.is_null()) {
              list.reset();
              return {};
            }
            if (!v.is_array()) return typeError(v, "a list", key);
            // Items are gathered aside and replace the old list as a whole; nothing is appended.
            // With ["a", 1] the second item fails and list keeps its old content.
            std::vector<std::string> got;
            got.reserve(v.as_array().size());
            for (const auto& item : v.as_array()) {
              // Null is refused as an item, though null in place of the whole list is accepted.
              // The error names the item's type with the list's key.
              if (!item.is_string()) return typeError(item, "a text", key);
              got.emplace_back(item.as_string());
            }
            list = std::move(got);
            return {};
          }};
}

// An absent map is written as null and an empty one as {}. Members come out in key order, since
// the map is sorted.
Field textMap(std::string_view key, TextMap& map) {
  return {key,
          [&map]() -> std::optional<json::Value> {
            if (!map) return json::Value();
            json::Value o = json::Object();
            for (const auto& [k, s] : *map) o.Set(k, json::Value(s));
            return o;
          },
          [&map, key](const json::Value& v) -> Error {
            if (v.is_null()) {
              map.reset();
              return {};
            }
            if (!v.is_object()) return typeError(v, "an object", key);
            // The new map replaces the old one and is not merged into it: reading {"b": "2"} over
            // {"a": "1"} leaves only "b".
            std::map<std::string, std::string> got;
            for (const auto& [k, s] : v.as_object()) {
              if (!s.is_string()) return typeError(s, "a text", key);
              got[k] = std::string(s.as_string());
            }
            map = std::move(got);
            return {};
          }};
}

template <class T>
Field record(std::string_view key, T& r) {
  // The nested type's own functions do the work, so null follows that type's rule. A null "key" in
  // a PrincipalKey leaves the ECJwk at the values it had.
  return {key, [&r]() -> std::optional<json::Value> { return MarshalJSON(r); },
          [&r](const json::Value& v) { return UnmarshalJSON(v, r); }};
}

// Absent: null, or left out with kOmitEmpty.
template <class T>
Field optionalRecord(std::string_view key, std::optional<T>& r, Omit omit = kAlways) {
  return {key,
          [&r, omit]() -> std::optional<json::Value> {
            // The second branch is an optional holding a JSON null, which writes the member as
            // null; nullopt leaves it out.
            if (!r) return omit == kOmitEmpty ? std::nullopt : std::optional(json::Value());
            return MarshalJSON(*r);
          },
          [&r](const json::Value& v) -> Error {
            if (v.is_null()) {
              r.reset();
              return {};
            }
            // Starts from the value already present, or a blank one, so a partial object changes
            // only what it names. Reading {"certificate": "c"} into a config whose method is "m"
            // keeps "m". The work is done on a copy so that a failure leaves r alone.
            T got = r.value_or(T{});
            if (Error e = UnmarshalJSON(v, got)) return e;
            r = std::move(got);
            return {};
          }};
}

template <class T>
json::Value writeRecords(const std::vector<T>& items) {
  // An empty vector gives [], never null, as these lists have no absent state.
  json::Array a;
  a.reserve(items.size());
  for (const T& item : items) a.push_back(MarshalJSON(item));
  return json::Value(std::move(a));
}

// An item that fails fails the whole list.
template <class T>
Error readRecords(const json::Value& v, std::vector<T>& items, std::string_view key) {
  // Null empties the list instead of leaving it alone as it would a text.
  if (v.is_null()) {
    items.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, "a list", key);
  std::vector<T> got;
  got.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    // Each item starts blank, so nothing carries over from the item that held this place before.
    // The rule that keeps old names and descriptions in a Group or Role therefore has no effect
    // inside a list.
    T one{};
    if (Error e = UnmarshalJSON(item, one)) return e;
    got.push_back(std::move(one));
  }
  items = std::move(got);
  return {};
}

template <class T>
Field records(std::string_view key, std::vector<T>& items) {
  return {key, [&items]() -> std::optional<json::Value> { return writeRecords(items); },
          [&items, key](const json::Value& v) { return readRecords(v, items, key); }};
}

// Cannot tell an absent member from one sent as "", so both keep the old text. A field treated
// this way cannot be blanked by a read.
void keepIfEmpty(const std::string& old, std::string& got) {
  if (got.empty()) got = old;
}

// The members of each record, in the order they are written.
template <class T>
struct Form;

// The entries are expressions over s, so the parameter must keep that name. write takes a
// non-const record because a Field needs a mutable reference for its reader, even when only the
// writer is run. The list of Fields is a temporary that lives until the call it is passed to
// returns.
#define AMBRY_FORM(T, ...)                                                         \
  template <>                                                                       \
  struct Form<T> {                                                                  \
    static json::Value write(T& s) { return writeObject({__VA_ARGS__}); }           \
    static Error read(const json::Value& v, T& s) { return readObject(v, {__VA_ARGS__}); } \
  };

// The order of entries here sets the output order, whatever the order in the struct: App writes
// "tenant" first although its struct begins with Name. A member without an entry is neither
// written nor read.
AMBRY_FORM(Group, text("tenant", s.Tenant), text("name", s.Name), time("createdAt", s.CreatedAt),
           text("createdBy", s.CreatedBy), integer("memberCount", s.MemberCount), integer("roleCount", s.RoleCount),
           text("displayName", s.DisplayName, kOmitEmpty), text("description", s.Description, kOmitEmpty))
AMBRY_FORM(ResourceGroup, text("tenant", s.Tenant), text("rg", s.Rg), time("createdAt", s.CreatedAt),
           text("createdBy", s.CreatedBy))
AMBRY_FORM(GroupMember, text("tenant", s.Tenant), text("group", s.Group), text("principal", s.Principal),
           time("addedAt", s.AddedAt), text("addedBy", s.AddedBy))
AMBRY_FORM(ResourceGroupMember, text("tenant", s.Tenant), text("rgId", s.RgID), text("principal", s.Principal),
           time("addedAt", s.AddedAt), text("addedBy", s.AddedBy))
AMBRY_FORM(GroupRole, text("tenant", s.Tenant), text("group", s.Group), text("role", s.Role),
           time("addedAt", s.AddedAt), text("addedBy", s.AddedBy))
AMBRY_FORM(Role, text("tenant", s.Tenant), text("name", s.Name), time("createdAt", s.CreatedAt),
           text("createdBy", s.CreatedBy), textList("permissions", s.Permissions),
           text("displayName", s.DisplayName, kOmitEmpty), text("description", s.Description, kOmitEmpty))
AMBRY_FORM(RolePermission, text("tenant", s.Tenant), text("role", s.Role), text("permission", s.Permission),
           time("addedAt", s.AddedAt), text("addedBy", s.AddedBy))
AMBRY_FORM(Member, text("tenant", s.Tenant), text("name", s.Name), time("addedAt", s.AddedAt),
           text("addedBy", s.AddedBy), time("revokedAt", s.RevokedAt), text("revokedBy", s.RevokedBy, kOmitEmpty),
           textMap("profile", s.Profile))
AMBRY_FORM(Subscription, text("tenant", s.Tenant), text("app", s.App), text("principal", s.Principal),
           textList("appPermissions", s.AppPermissions), textList("userPermissions", s.UserPermissions),
           time("createdAt", s.CreatedAt), text("createdBy", s.CreatedBy))
AMBRY_FORM(App, text("tenant", s.Tenant), text("name", s.Name), text("principal", s.Principal),
           textList("redirectUris", s.RedirectUris), time("createdAt", s.CreatedAt), text("createdBy", s.CreatedBy),
           text("title", s.Title), text("description", s.Description), text("kind", s.Kind),
           textList("grantTypes", s.GrantTypes), text("clientId", s.ClientId), text("clientSecret", s.ClientSecret),
           text("clientSecretId", s.ClientSecretId), time("clientSecretExpiresAt", s.ClientSecretExpiresAt))
AMBRY_FORM(AppSecretWithPlainSecretString, text("appName", s.AppName, kOmitEmpty), time("createdAt", s.CreatedAt),
           text("createdBy", s.CreatedBy, kOmitEmpty), time("expiresAt", s.ExpiresAt),
           text("plainSecret", s.PlainSecret, kOmitEmpty), text("secretId", s.SecretID, kOmitEmpty),
           text("tenant", s.Tenant, kOmitEmpty))
AMBRY_FORM(AppSecret, time("createdAt", s.CreatedAt), text("createdBy", s.CreatedBy, kOmitEmpty),
           time("expiresAt", s.ExpiresAt), text("secretId", s.SecretID, kOmitEmpty))
AMBRY_FORM(ApiKey, text("name", s.Name), text("tenant", s.Tenant), text("clientId", s.ClientId), text("id", s.ID),
           textList("permissions", s.Permissions), time("expiresAt", s.ExpiresAt), text("createdBy", s.CreatedBy),
           time("createdAt", s.CreatedAt), time("rotatedAt", s.RotatedAt))
AMBRY_FORM(ApiKeySecret, text("name", s.Name), text("tenant", s.Tenant), text("clientId", s.ClientId),
           text("id", s.ID), textList("permissions", s.Permissions), time("expiresAt", s.ExpiresAt),
           text("createdBy", s.CreatedBy), time("createdAt", s.CreatedAt), time("rotatedAt", s.RotatedAt),
           text("token", s.Token))
AMBRY_FORM(AppSecretList, records("items", s.Items))
AMBRY_FORM(ImmutableApps, records("items", s.Items))
AMBRY_FORM(ImmutableApp, textList("appPermissions", s.AppPermissions), text("name", s.Name, kOmitEmpty),
           text("principal", s.Principal, kOmitEmpty), flag("systemApp", s.SystemApp),
           textList("userPermissions", s.UserPermissions))
AMBRY_FORM(ServiceAccount, text("appName", s.AppName), text("appTenant", s.AppTenant),
           textList("defaultpermissions", s.DefaultPermissions), textMap("labels", s.Labels), text("name", s.Name),
           textList("permissions", s.Permissions), text("principal", s.Principal),
           text("principalKind", s.PrincipalKind), textList("systemPermissions", s.SystemPermissions))
AMBRY_FORM(ServiceAccountPeer, text("principal", s.Principal), textList("permissions", s.Permissions),
           text("tenant", s.Tenant))
AMBRY_FORM(PrincipalKey, record("key", s.Key), text("status", s.Status), text("createdBy", s.CreatedBy),
           time("createdAt", s.CreatedAt), text("updatedBy", s.UpdatedBy), time("updatedAt", s.UpdatedAt))
AMBRY_FORM(CreateAppBody, text("name", s.Name, kOmitEmpty), text("principal", s.Principal, kOmitEmpty),
           textList("redirectUris", s.RedirectUris, kOmitEmpty), text("title", s.Title, kOmitEmpty),
           text("description", s.Description, kOmitEmpty), text("kind", s.Kind, kOmitEmpty))
AMBRY_FORM(IdentityProviderBodyConfig, optionalText("certificate", s.Certificate),
           optionalText("email_attribute", s.EmailAttribute), optionalText("entity_descriptor", s.EntityDescriptor),
           text("first_name_attribute", s.FirstNameAttribute, kOmitEmpty),
           text("last_name_attribute", s.LastNameAttribute, kOmitEmpty), optionalText("method", s.Method),
           optionalText("single_sign_on_service_url", s.SingleSignOnServiceURL))
AMBRY_FORM(IdentityProviderBodyJit, flag("enabled", s.Enabled), records("groups", s.Groups))
AMBRY_FORM(IdentityProviderBody, optionalRecord("config", s.Config), time("createdAt", s.CreatedAt),
           text("createdBy", s.CreatedBy, kOmitEmpty), text("description", s.Description, kOmitEmpty),
           flag("enabled", s.Enabled), optionalText("id", s.ID), optionalRecord("jit", s.Jit, kOmitEmpty),
           optionalText("kind", s.Kind), optionalText("title", s.Title))
#undef AMBRY_FORM

template <class T>
json::Value writePage(const runtime::Page<T>& page) {
  // Both members are always written, with "nextLink" as null when there is no further link.
  json::Value out = json::Object();
  out.Set("items", writeRecords(page.Items));
  out.Set("nextLink", page.NextLink ? json::Value(*page.NextLink) : json::Value());
  return out;
}

// Read over a copy of the target; an item that fails fails the page.
template <class T>
Error readPage(const json::Value& v, runtime::Page<T>& out) {
  runtime::Page<T> copy = out;
  // The writer can be null because readObject calls only read. An absent "items" or "nextLink"
  // keeps what the target held, while null clears it: reading {"items": []} into a page whose link
  // is "n" empties the items and keeps "n".
  Error e = readObject(v, {{"items", nullptr, [&copy](const json::Value& items) {
                              return readRecords(items, copy.Items, "items");
                            }},
                           optionalText("nextLink", copy.NextLink)});
  if (e) return e;
  out = std::move(copy);
  return {};
}

template <class T, class Keep>
Error readFresh(const json::Value& v, T& out, Keep keep) {
  // Starting blank means that an absent member comes out at its default, not at the target's old
  // value, except where keep puts the old one back.
  T shadow{};
  if (Error e = Form<T>::read(v, shadow)) return e;
  // Must run after the read has succeeded and before the move below, as it needs the old and the
  // new record side by side.
  keep(out, shadow);
  out = std::move(shadow);
  return {};
}

template <class T>
json::Value writeForm(const T& r) {
  // Form binds mutable references, so a const record has to be copied first. The writers do not
  // change the copy.
  T shadow = r;
  return Form<T>::write(shadow);
}

template <class T>
Error readOver(const json::Value& v, T& out) {
  // Starting from the target means that absent members keep their values: reading {"principal":
  // "p"} into a ServiceAccount named "a" leaves the name "a".
  T copy = out;
  if (Error e = Form<T>::read(v, copy)) return e;
  out = std::move(copy);
  return {};
}

// INT64_MAX divided by the nanoseconds in a second gives 9223372036, the most whole seconds that a
// signed 64-bit count of nanoseconds can hold.
constexpr int64_t kMaxDurationSeconds = INT64_MAX / 1'000'000'000;

}  // namespace

// Records with a form of their own: a fresh record per read.
#define AMBRY_FRESH(T, ...)                                                                        \
  json::Value MarshalJSON(const T& r) { return writeForm(r); }                                     \
  Error UnmarshalJSON(const json::Value& v, T& out) {                                              \
    return readFresh(v, out, [](const T& old, T& got) {                                            \
      (void)old;                                                                                   \
      (void)got;                                                                                   \
      __VA_ARGS__;                                                                                 \
    });                                                                                            \
  }
// The arguments after the type name the fields that survive an empty read. With Description "d"
// and CreatedBy "x" in the target, {"name": "g"} yields Description "d" but an empty CreatedBy.
// Being omitted when empty does not bring this by itself: Member leaves out an empty "revokedBy",
// yet reading without it blanks the field.
AMBRY_FRESH(Group, keepIfEmpty(old.DisplayName, got.DisplayName), keepIfEmpty(old.Description, got.Description))
AMBRY_FRESH(ResourceGroup)
AMBRY_FRESH(GroupMember)
AMBRY_FRESH(ResourceGroupMember)
AMBRY_FRESH(GroupRole)
AMBRY_FRESH(Role, keepIfEmpty(old.DisplayName, got.DisplayName), keepIfEmpty(old.Description, got.Description))
AMBRY_FRESH(RolePermission)
AMBRY_FRESH(Member)
AMBRY_FRESH(Subscription)
AMBRY_FRESH(App)
AMBRY_FRESH(AppSecretWithPlainSecretString)
AMBRY_FRESH(AppSecret)
AMBRY_FRESH(ApiKey)
AMBRY_FRESH(ApiKeySecret)
#undef AMBRY_FRESH

// Plain records: read over the target's values.
#define AMBRY_PLAIN(T)                                              \
  json::Value MarshalJSON(const T& r) { return writeForm(r); }      \
  Error UnmarshalJSON(const json::Value& v, T& out) { return readOver(v, out); }
AMBRY_PLAIN(AppSecretList)
AMBRY_PLAIN(ImmutableApps)
AMBRY_PLAIN(ImmutableApp)
AMBRY_PLAIN(ServiceAccount)
AMBRY_PLAIN(ServiceAccountPeer)
AMBRY_PLAIN(PrincipalKey)
AMBRY_PLAIN(CreateAppBody)
AMBRY_PLAIN(IdentityProviderBodyConfig)
AMBRY_PLAIN(IdentityProviderBodyJit)
AMBRY_PLAIN(IdentityProviderBody)
#undef AMBRY_PLAIN

#define AMBRY_PAGE(T)                                                \
  json::Value MarshalJSON(const T& r) { return writePage(r); }       \
  Error UnmarshalJSON(const json::Value& v, T& out) { return readPage(v, out); }
AMBRY_PAGE(GroupList)
AMBRY_PAGE(GroupMemberList)
AMBRY_PAGE(GroupRoleList)
AMBRY_PAGE(MemberList)
AMBRY_PAGE(RoleList)
AMBRY_PAGE(RolePermissionList)
AMBRY_PAGE(ResourceGroupList)
AMBRY_PAGE(ResourceGroupMemberList)
AMBRY_PAGE(AppList)
AMBRY_PAGE(SubscriptionList)
AMBRY_PAGE(ApiKeyList)
AMBRY_PAGE(ServiceAccountList)
#undef AMBRY_PAGE

json::Value MarshalJSON(const ServiceAccountPeers& peers) { return writeRecords(peers); }
// The key appears only in the error for a value that is not a list, as the array itself has no
// enclosing member. Null gives an empty list.
Error UnmarshalJSON(const json::Value& v, ServiceAccountPeers& out) { return readRecords(v, out, "peers"); }

// Written by hand because the duration is held in nanoseconds but sent as whole seconds, which no
// Field covers.
json::Value MarshalJSON(const TokenInfo& t) {
  json::Value out = json::Object();
  out.Set("access_token", json::Value(t.AccessToken));
  out.Set("token_type", json::Value(t.TokenType));
  // The cast drops the fraction: 1.9 seconds is written as 1 and -1.9 as -1.
  out.Set("expires_in",
          json::Value(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.ExpiresIn).count())));
  // Left out when empty; the read below matches this by keeping the old scope when none arrives.
  if (!t.Scope.empty()) out.Set("scope", json::Value(t.Scope));
  return out;
}

// n seconds must fit the nanosecond duration; a larger n fails the read.
Error UnmarshalJSON(const json::Value& v, TokenInfo& out) {
  TokenInfo shadow;
  // Read as a plain integer first so that the range can be checked before it becomes a duration.
  // When "expires_in" is absent or null this stays 0, and the target's old lifetime is not kept.
  int64_t seconds = 0;
  Error e = readObject(v, {text("access_token", shadow.AccessToken), text("token_type", shadow.TokenType),
                           integer("expires_in", seconds), text("scope", shadow.Scope)});
  if (e) return e;
  // Must come before the conversion below, which multiplies by a billion without a check of its
  // own. 9223372036 passes and 9223372037 is refused, and the same bound holds for negative
  // values.
  if (seconds > kMaxDurationSeconds || seconds < -kMaxDurationSeconds) {
    return errors::Errorf("json: \"expires_in\" of %d seconds is out of range", seconds);
  }
  shadow.ExpiresIn = std::chrono::seconds(seconds);
  // Has to happen before the move, which overwrites the old scope.
  keepIfEmpty(out.Scope, shadow.Scope);
  out = std::move(shadow);
  return {};
}

Error UnmarshalJSON(const json::Value& v, ECJwk& out) {
  // A key is read over the target's values: a member that is absent or null, "d" included, keeps
  // what out already held. Only a blank out gives a key made up of nothing but the input.
  ECJwk copy = out;
  Error e = readObject(v, {text("kty", copy.Kty), text("kid", copy.Kid), text("crv", copy.Crv), text("alg", copy.Alg),
                           text("x", copy.X), text("y", copy.Y), text("d", copy.D)});
  if (e) return e;
  out = std::move(copy);
  return {};
}

}  // namespace lib::tavrin::identity::trova
