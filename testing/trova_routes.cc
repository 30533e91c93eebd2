/*
 * Serves the identity service's HTTP routes from a mock client, so that code speaking HTTP can be
 * tested against it. Each request is split into path segments, its body is read and parsed, and
 * the first route that matches method and path calls the mock. The result goes back as JSON, with
 * errors turned into a status and a body by one shared path. The handler keeps no state of its own
 * between requests; what lasts lives in the mock.
 */
#include "testing/trova_routes.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/canonical_path.h"
#include "lib/json/value.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/requestx/requestx.h"
#include "lib/tavrin/identity/trova/permission_list.h"
#include "lib/tavrin/identity/trova/records.h"

namespace ambry::testing {
namespace {

namespace json = lib::json;
namespace mocks = lib::tavrin::identity::mocks;
namespace trova = lib::tavrin::identity::trova;
namespace runtime = lib::tavrin::identity::runtime;

// Splits first and decodes each piece afterwards, so a slash that comes out of decoding stays
// inside its segment. "/acme/identity/v3" gives "acme", "identity", "v3". The result is never
// empty: "" and "/" both give one empty segment, which lets the handler read s[0] unchecked.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(lib::http::DecodeSegment(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A request without a body gives "", and a read error ends the loop like the end of the body,
// keeping what had arrived.
std::string readBody(lib::http::Request& r) {
  std::string body;
  char buf[4096];
  while (r.body) {
    lib::Result<size_t> n = r.body->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

// The order matters: headers are sent with the status, so the content type must be set before
// WriteHeader, and the body follows.
void reply(lib::http::ResponseWriter& w, int status, const json::Value& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(json::Serialize(body, json::Escape::kRecord));
}

// An identity error brings its own status and JSON form; any other error becomes a 500 with just
// its message.
void replyError(lib::http::ResponseWriter& w, const lib::Error& err) {
  if (const auto* e = lib::tavrin::httpx::AsIdentityError(err)) {
    reply(w, e->StatusCode, e->ToJSON());
    return;
  }
  json::Value body = json::Object();
  body.Set("message", json::Value(err.Message()));
  reply(w, 500, body);
}

// MarshalJSON is picked by the type of the result, so a new route's result type needs an overload
// in its own namespace.
template <class T>
void answer(lib::http::ResponseWriter& w, int status, const lib::Result<T>& result) {
  if (!result.ok()) return replyError(w, result.error());
  reply(w, status, MarshalJSON(*result));
}

// A missing body, a body that is no object, a missing member and a member that is no string all
// read as "", so the mock is the one to judge an empty name.
std::string text(const json::Value* body, std::string_view member) {
  if (body == nullptr || !body->is_object()) return {};
  const json::Value* v = body->Find(member);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Unlike text, this keeps an absent member apart from an empty string: {"createdBy":""} gives "",
// while {} gives nullopt.
std::optional<std::string> optionalText(const json::Value* body, std::string_view member) {
  if (body == nullptr || !body->is_object()) return std::nullopt;
  const json::Value* v = body->Find(member);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

// The handler holds a share of service, so the mock lives at least as long as the handler does.
lib::http::HandlerFunc TrovaRoutes(std::shared_ptr<mocks::mockAPIClient> service) {
  return [service](lib::http::ResponseWriter& w, lib::http::Request& r) {
    const std::vector<std::string> s = segments(r.Path());
    const std::string raw = readBody(r);
    // An empty body counts as a JSON null and an unparsable one as no body; both then read as
    // having no members, so neither is answered with an error here.
    lib::Result<json::Value> parsed = raw.empty() ? lib::Result<json::Value>(json::Value()) : json::Parse(raw);
    const json::Value* body = parsed.ok() ? &*parsed : nullptr;
    // Every request works on its own clone carrying the request's token, or an empty token when
    // there is none. The cast is unchecked and relies on CloneWithToken returning the mock's own
    // type.
    const auto clone = std::static_pointer_cast<mocks::mockAPIClient>(
        service->CloneWithToken(lib::tavrin::identity::requestx::AuthorizationTokenFromRequest(r).value_or("")));
    const lib::Context& ctx = r.context;
    const bool post = r.method == "POST", get = r.method == "GET";
    // Matches the segments after the tenant, with "*" standing for any one segment. The length
    // test comes first and keeps s[i] in range: {"identity", "v3", "groups", "*"} needs five
    // segments, and s[4] is then the group.
    auto is = [&](std::initializer_list<const char*> want) {
      if (s.size() != want.size() + 1) return false;
      size_t i = 1;
      for (const char* part : want) {
        if (part[0] != '*' && s[i] != part) return false;
        ++i;
      }
      return true;
    };
    const std::string& tenant = s[0];

    // Tenants are created only under the tenant "system"; the same path under another name matches
    // nothing below and ends in the 404.
    if (post && tenant == "system" && is({"identity", "v3", "tenants"})) {
      return answer(w, 201, clone->CreateTenant(ctx, text(body, "name"), optionalText(body, "createdBy")));
    }
    if (post && is({"identity", "v3", "members"})) {
      return answer(w, 201, clone->AddMember(ctx, tenant, text(body, "name")));
    }
    if (post && is({"identity", "v3", "roles"})) {
      std::vector<std::string> permissions;
      // Without a permissions array the role is created with an empty list.
      if (body != nullptr && body->is_object()) {
        if (const json::Value* p = body->Find("permissions"); p != nullptr && p->is_array()) {
          (void)trova::UnmarshalJSON(*p, permissions);
        }
      }
      return answer(w, 201, clone->CreateRoleWithPermissions(ctx, tenant, text(body, "name"), permissions));
    }
    if (post && is({"identity", "v3", "roles", "*", "permissions"})) {
      return answer(w, 200, clone->AddRolePermission(ctx, tenant, s[4], text(body, "permission")));
    }
    if (post && is({"identity", "v3", "groups"})) {
      std::map<std::string, std::string> attributes;
      for (const char* key : {"displayName", "description"}) {
        // Only members that are present as strings are passed on, so the mock can tell an
        // attribute left out from one set to "".
        if (auto v = optionalText(body, key)) attributes[key] = *v;
      }
      return answer(w, 201,
                    clone->CreateGroup(ctx, tenant, text(body, "name"),
                                       std::vector<std::map<std::string, std::string>>{attributes}));
    }
    if (post && is({"identity", "v3", "groups", "*", "members"})) {
      return answer(w, 201, clone->AddGroupMember(ctx, tenant, s[4], text(body, "name")));
    }
    if (post && is({"identity", "v3", "groups", "*", "roles"})) {
      return answer(w, 201, clone->AddGroupRole(ctx, tenant, s[4], text(body, "name")));
    }
    if (get && is({"identity", "v3", "groups", "*"})) {
      return answer(w, 200, clone->GetGroup(ctx, tenant, s[4]));
    }
    // The two versions differ in shape: v2beta1 answers with the bare array of items, v3 below
    // with the whole list object.
    if (get && is({"identity", "v2beta1", "members", "*", "permissions"})) {
      lib::Result<trova::PermissionList> list = clone->ListMemberPermissions(ctx, tenant, s[4]);
      if (!list.ok()) return replyError(w, list.error());
      return reply(w, 200, trova::MarshalJSON(list->Items));
    }
    if (get && is({"identity", "v3", "members", "*", "permissions"})) {
      return answer(w, 200, clone->ListMemberPermissions(ctx, tenant, s[4]));
    }
    // Reached also when the path is known but the method is not, since each route tests both
    // together.
    json::Value missing = json::Object();
    missing.Set("message", json::Value("no route"));
    reply(w, 404, missing);
  };
}

}  // namespace ambry::testing
