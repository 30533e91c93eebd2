/*
 * Runs the client's administration calls against a scripted local peer and checks both sides: the
 * request the peer saw and the result the caller got. A test scripts answers for a path, makes a
 * client over the fixture's transport, makes the call, then reads the peer's recorded requests and
 * the captured log. The large table reduces results to strings through small helpers so that rows
 * of different types share one loop; the later tests cover retries, metrics, paging, refused names
 * and error bodies. Scripting must come before the call, and scripting a path again also restarts
 * the request count the tests read for it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "lib/observability/metrics/registry.h"
#include "lib/observability/metrics/text_format.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/trova/client.h"
#include "lib/tavrin/identity/trova/trova_peer_fixture_test.h"

namespace lib::tavrin::identity::trova {
namespace {

namespace json = lib::json;

// The text must be valid JSON, since the parse result is dereferenced with no check. Callers pass
// literals, or literals joined with a status number.
json::Value parse(std::string_view text) { return *json::Parse(text); }
// A missing key and a value that is no string both give "". A comparison with "" therefore holds
// for an absent field as well as for an empty one, which is what lets rows without query or body
// use "" for both.
std::string text(const json::Value* v) { return v && v->is_string() ? std::string(v->as_string()) : ""; }

// Tenant pages have no JSON writer of their own.
json::Value MarshalJSON(const runtime::TenantList& list) {
  // A link that is not set is written as null rather than left out, so the text can be compared
  // with an answer that spells out "nextLink":null.
  json::Value out = json::Object();
  json::Value items = json::Array();
  for (const auto& t : list.Items) items.as_array().push_back(runtime::MarshalJSON(t));
  out.Set("items", std::move(items));
  out.Set("nextLink", list.NextLink ? json::Value(*list.NextLink) : json::Value());
  return out;
}

// Bare arrays of records.
template <class T>
json::Value MarshalJSON(const std::vector<T>& list) {
  // The writer of the element is looked up when the template is instantiated, by the element's own
  // namespace, so a record type with a MarshalJSON beside it needs nothing more here. An empty
  // vector gives [], not null.
  json::Value out = json::Array();
  for (const auto& item : list) out.as_array().push_back(MarshalJSON(item));
  return out;
}

// Decoding an answer and writing the record back must give the same text, so a field that is
// dropped, renamed or reformatted shows up as a string difference. For instance a group answered
// with "memberCount":1 has to come back with "memberCount":1 in the same position.
template <class T>
Result<std::string> written(const Result<T>& r) {
  // The error is passed on unchanged, so the caller can still take the IdentityError and its
  // status code out of it.
  if (!r.ok()) return r.error();
  return json::Serialize(MarshalJSON(*r), json::Escape::kRecord);
}
// For calls that return no value. An Error converts to true when it holds a failure; success
// becomes the fixed word that those rows give as their result, so the loop needs no second kind of
// comparison.
Result<std::string> done(const Error& e) {
  if (e) return e;
  return std::string("done");
}

// Adds to the peer fixture a way to make clients bound to it and short forms for reading its log
// and scripting its answers.
struct TrovaAdminTest : TrovaPeerTest {
  // Trova and auth are given as two hosts on the peer's one port, so requests to either reach the
  // same scripts. The token can be replaced by "" to get a client without one, and options such as
  // the region settings are kept apart from the two fields set below.
  Client client(std::string token = "tok", ServerOptions o = {}) {
    // Overrides whatever the given options hold. The transport is the fixture's own, so a retry
    // setting made on it, as the retry test does, takes effect for the clients made here.
    o.Via = http.get();
    o.Requests = requests.get();
    return newClientFromServerConfig(token, {"https", "trova.localhost", port(), "auth.localhost", port()}, {o});
  }
  // Names come in log order, one for each completion entry; an entry without the field still gives
  // an "". Callers that use back() need at least one completed request first.
  std::vector<std::string> completedOperations() const {
    std::vector<std::string> out;
    for (const auto& e : log.withMessage("Tavrin request completed")) out.push_back(text(e.Find("clientOperation")));
    return out;
  }
  // For answers written as literal text. Tests that build the answers as JSON values call the peer
  // directly.
  void script(std::string_view path, std::string_view answers) { peer.Script(path, parse(answers)); }
};

// This record and the ones below serve as the peer's answer and as the expected result, so they
// must be spelled exactly as the writers spell them: same key order, all keys present, times with
// three decimals, and year 1 for a time that is not set. Adding a field to a record's writer means
// adding it here too.
constexpr const char* kGroup = R"({"tenant":"acme","name":"g","createdAt":"2024-03-05T10:00:00.123Z","createdBy":"me","memberCount":1,"roleCount":0})";
constexpr const char* kGroupMember = R"({"tenant":"acme","group":"g","principal":"p","addedAt":"0001-01-01T00:00:00.000Z","addedBy":"me"})";
constexpr const char* kRole = R"({"tenant":"acme","name":"r","createdAt":"0001-01-01T00:00:00.000Z","createdBy":"","permissions":["acme:a:b.c"]})";
constexpr const char* kGroupRole = R"({"tenant":"acme","group":"g","role":"r","addedAt":"0001-01-01T00:00:00.000Z","addedBy":"me"})";
constexpr const char* kRolePermission = R"({"tenant":"acme","role":"r","permission":"acme:a:b.c","addedAt":"0001-01-01T00:00:00.000Z","addedBy":"me"})";
// The name stands under "rg" here but under "rgId" in the member record below; the two keys are
// not interchangeable.
constexpr const char* kResourceGroup = R"({"tenant":"acme","rg":"rg1","createdAt":"0001-01-01T00:00:00.000Z","createdBy":"me"})";
constexpr const char* kResourceGroupMember = R"({"tenant":"acme","rgId":"rg1","principal":"p","addedAt":"0001-01-01T00:00:00.000Z","addedBy":"me"})";
// Two kinds of absence side by side: missing metadata is null, while a deletion time that is not
// set is the year 1 time and its author an empty string.
constexpr const char* kTenant = R"({"name":"t1","status":"active","qoMetadata":null,"createdAt":"0001-01-01T00:00:00.000Z","createdBy":"me","deletedAt":"0001-01-01T00:00:00.000Z","deletedBy":""})";
// No items but a link, so a row can show that the link itself survives decoding and comes back in
// the result.
constexpr const char* kTenantList = R"({"items":[],"nextLink":"/system/x?page_token=2"})";
constexpr const char* kApp = R"({"tenant":"acme","name":"a","principal":"p","redirectUris":["https://x"],"createdAt":"0001-01-01T00:00:00.000Z","createdBy":"me","title":"","description":"","kind":"web","grantTypes":null,"clientId":"c","clientSecret":"","clientSecretId":"","clientSecretExpiresAt":"0001-01-01T00:00:00.000Z"})";
// An app with no field set, as the writer spells it: lists are null, strings empty, times year 1.
// It is the expected result when an accepted answer has no body, as in the UpdateAppAsAdmin row.
constexpr const char* kEmptyApp = R"({"tenant":"","name":"","principal":"","redirectUris":null,"createdAt":"0001-01-01T00:00:00.000Z","createdBy":"","title":"","description":"","kind":"","grantTypes":null,"clientId":"","clientSecret":"","clientSecretId":"","clientSecretExpiresAt":"0001-01-01T00:00:00.000Z"})";
constexpr const char* kSecret = R"({"appName":"a","createdAt":"0001-01-01T00:00:00.000Z","expiresAt":"2030-01-01T00:00:00.000Z","plainSecret":"s3","secretId":"s1","tenant":"acme"})";
// One permission list is filled and the other null, so the round trip also shows that null is not
// turned into an empty list.
constexpr const char* kSubscription = R"({"tenant":"acme","app":"a","principal":"p","appPermissions":["x"],"userPermissions":null,"createdAt":"0001-01-01T00:00:00.000Z","createdBy":"me"})";
// A bare array without "items" or "nextLink", which goes through the vector writer above.
constexpr const char* kPeers = R"([{"principal":"p","permissions":["x"],"tenant":"acme"}])";
constexpr const char* kPrincipal = R"({"name":"p","kind":"user","createdAt":"0001-01-01T00:00:00.000Z","createdBy":"","profile":{"qoProfile":{"qoUsername":""},"email":"","firstName":"","lastName":"","fullName":""},"tenants":null,"revokedAt":"0001-01-01T00:00:00.000Z"})";
// The key has no "alg": an empty algorithm is left out when a key is written, not sent as "".
constexpr const char* kPrincipalKey = R"({"key":{"kty":"EC","kid":"k1","crv":"P-256","x":"X","y":"Y"},"status":"active","createdBy":"","createdAt":"0001-01-01T00:00:00.000Z","updatedBy":"","updatedAt":"0001-01-01T00:00:00.000Z"})";
constexpr const char* kApiKey = R"({"name":"k","tenant":"acme","clientId":"c","id":"k1","permissions":["x"],"expiresAt":"2030-01-02T03:04:05.000Z","createdBy":"me","createdAt":"0001-01-01T00:00:00.000Z","rotatedAt":"0001-01-01T00:00:00.000Z"})";
// The same key as above with "token" added. Creation is the row that expects the token; reading
// and updating a key expect the form without it.
constexpr const char* kApiKeySecret = R"({"name":"k","tenant":"acme","clientId":"c","id":"k1","permissions":["x"],"expiresAt":"2030-01-02T03:04:05.000Z","createdBy":"me","createdAt":"0001-01-01T00:00:00.000Z","rotatedAt":"0001-01-01T00:00:00.000Z","token":"t0k"})";
constexpr const char* kProvider = R"({"config":null,"createdAt":"0001-01-01T00:00:00.000Z","id":"idp1","kind":"saml","title":null})";
constexpr const char* kMember = R"({"tenant":"acme","name":"p","addedAt":"0001-01-01T00:00:00.000Z","addedBy":"me","revokedAt":"0001-01-01T00:00:00.000Z","profile":null})";

// Each operation as the peer receives it, with the one status it accepts
// and one it refuses.
TEST_F(TrovaAdminTest, Operations) {
  using Call = std::function<Result<std::string>(Client&, const Context&)>;
  using Q = Client::Query;
  // Rows are filled by position, so a new field must be added at the same place in every row. The
  // strings are borrowed pointers: what they point to has to live until the loop ends.
  struct Row {
    // The operation name expected in the completion log. It is not unique, since several client
    // methods can run under one operation: CreateTenant, for example, has three rows.
    const char* name;
    Call call;
    const char* method;
    // The path as sent, escapes included. It is also the key under which the peer is scripted and
    // its requests are looked up, so it must not contain the query.
    const char* path;
    // The encoded query as sent, in the order of the keys. "" stands for none.
    const char* query;
    const char* sent;  // the body as sent, "" for none
    // Must differ from the refused status, because the loop chooses the body of each answer by
    // comparing with this one.
    int accepted;
    // Often another 2xx, such as 201 for a read, to show that success alone is not enough. It must
    // not be a status that is sent again, such as 503, or the loop's second call would not end
    // with this answer.
    int refused;
    const char* answer;
    const char* result;  // the result as written back, "done" for none
    // The tenant held by the client's core after the call. The client starts out without one being
    // passed, so this shows which tenant the operation chose: the caller's, or "system".
    // AdminInvite is the mixed case, where "acme" is only a part of the path and the request runs
    // under "system".
    const char* tenant_after;
  };
  // These strings are locals declared before the rows because the rows keep their c_str(). Moving
  // them into the initializer as temporaries would leave the rows with dangling pointers.
  const std::string groupList = std::string(R"({"items":[)") + kGroup + R"(],"nextLink":"/acme/x?page_token=2"})";
  // Principal keys, like the identity providers on the next line, are listed as a bare array with
  // no "items" around it.
  const std::string keyList = std::string("[") + kPrincipalKey + "]";
  const std::string providerList = std::string("[") + kProvider + "]";
  const Row rows[] = {
      {"CreateGroup",
       [](Client& c, const Context& ctx) {
         return written(c.CreateGroup(ctx, "acme", "g",
                                      std::vector<std::map<std::string, std::string>>{
                                          {{"displayName", "G <1>"}, {"description", "d"}, {"other", "x"}},
                                          {{"displayName", "ignored"}}}));
       },
       "POST", "/acme/identity/v3/groups", "", R"({"description":"d","displayName":"G \u003c1\u003e","name":"g"})", 201, 200,
       kGroup, kGroup, "acme"},
      {"GetGroup", [](Client& c, const Context& ctx) { return written(c.GetGroup(ctx, "acme", "g 1/x")); }, "GET",
       "/acme/identity/v3/groups/g%201%2Fx", "", "", 200, 201, kGroup, kGroup, "acme"},
      {"ListGroups",
       [](Client& c, const Context& ctx) {
         // The caller's page_size=5 takes the place of the default 1000. A space in the query
         // becomes "+", whereas in the path of the row above it becomes %20. The answer's next
         // link is handed back and not followed, which the count of one request confirms.
         return written(c.ListGroups(ctx, "acme", Q{{{{"page_size", {"5"}}, {"q", {"a b"}}}}}));
       },
       "GET", "/acme/identity/v3/groups", "page_size=5&q=a+b", "", 200, 204, groupList.c_str(), groupList.c_str(),
       "acme"},
      {"UpdateGroup",
       [](Client& c, const Context& ctx) { return done(c.UpdateGroup(ctx, "acme", "g", std::nullopt, "")); },
       "PATCH", "/acme/identity/v3/groups/g", "", R"({"description":""})", 200, 204, "{}", "done", "acme"},
      {"DeleteGroup", [](Client& c, const Context& ctx) { return done(c.DeleteGroup(ctx, "acme", "g")); }, "DELETE",
       "/acme/identity/v3/groups/g", "", "", 204, 200, "", "done", "acme"},
      {"AddGroupMember",
       [](Client& c, const Context& ctx) { return written(c.AddGroupMember(ctx, "acme", "g", "p")); }, "POST",
       "/acme/identity/v3/groups/g/members", "", R"({"name":"p"})", 201, 200, kGroupMember, kGroupMember, "acme"},
      {"AdminInvite", [](Client& c, const Context& ctx) { return written(c.AdminInvite(ctx, "acme", "g", "p")); },
       "POST", "/system/identity/v3/admin/tenants/acme/invites", "", R"({"group":"g","member":"p"})", 201, 200,
       kGroupMember, kGroupMember, "system"},
      {"GetGroupMember",
       [](Client& c, const Context& ctx) { return written(c.GetGroupMember(ctx, "acme", "g", "p")); }, "GET",
       "/acme/identity/v3/groups/g/members/p", "", "", 200, 201, kGroupMember, kGroupMember, "acme"},
      {"ListGroupMembers",
       [](Client& c, const Context& ctx) { return written(c.ListGroupMembers(ctx, "acme", "g", Q(std::vector<httpx::Params>{}))); }, "GET",
       "/acme/identity/v3/groups/g/members", "page_size=1000", "", 200, 201,
       R"({"items":[],"nextLink":"/acme/x?page_token=2"})", R"({"items":[],"nextLink":"/acme/x?page_token=2"})",
       "acme"},
      // A name is one segment: it cannot climb to the group's roles.
      {"RemoveGroupMember",
       [](Client& c, const Context& ctx) { return done(c.RemoveGroupMember(ctx, "acme", "g", "x/../../roles/r")); },
       "DELETE", "/acme/identity/v3/groups/g/members/x%2F..%2F..%2Froles%2Fr", "", "", 204, 200, "", "done", "acme"},
      {"AddMember", [](Client& c, const Context& ctx) { return written(c.AddMember(ctx, "acme", "p")); }, "POST",
       "/acme/identity/v3/members", "", R"({"name":"p"})", 201, 200, kMember, kMember, "acme"},
      {"GetMember", [](Client& c, const Context& ctx) { return written(c.GetMember(ctx, "acme", "p?x#y")); }, "GET",
       "/acme/identity/v3/members/p%3Fx%23y", "", "", 200, 201, kMember, kMember, "acme"},
      {"ListMembers",
       [](Client& c, const Context& ctx) { return written(c.ListMembers(ctx, "acme", Q{{{{"name", {"p"}}}}})); },
       "GET", "/acme/identity/v3/members", "name=p", "", 200, 201, R"({"items":[],"nextLink":null})",
       R"({"items":[],"nextLink":null})", "acme"},
      {"RemoveMember", [](Client& c, const Context& ctx) { return done(c.RemoveMember(ctx, "acme", "p%2F")); },
       "DELETE", "/acme/identity/v3/members/p%252F", "", "", 204, 202, "", "done", "acme"},
      {"ListMemberGroups",
       [](Client& c, const Context& ctx) { return written(c.ListMemberGroups(ctx, "acme", "p", Q(std::vector<httpx::Params>{}))); }, "GET",
       "/acme/identity/v3/members/p/groups", "page_size=1000", "", 200, 201, groupList.c_str(), groupList.c_str(),
       "acme"},
      {"ListMemberRoles",
       [](Client& c, const Context& ctx) { return written(c.ListMemberRoles(ctx, "acme", "p", Q(std::vector<httpx::Params>{}))); }, "GET",
       "/acme/identity/v3/members/p/roles", "page_size=1000", "", 200, 201, R"({"items":null,"nextLink":null})",
       R"({"items":[],"nextLink":null})", "acme"},
      {"CreateRole",
       [](Client& c, const Context& ctx) {
         // The role's name and the description from the option map end up in one object, in the
         // same way as for a group.
         return written(c.CreateRole(ctx, "acme", "r",
                                     std::vector<std::map<std::string, std::string>>{{{"description", "d"}}}));
       },
       "POST", "/acme/identity/v3/roles", "", R"({"description":"d","name":"r"})", 201, 200, kRole, kRole, "acme"},
      // Named "CreateRole" too.
      {"CreateRole",
       [](Client& c, const Context& ctx) {
         // Permissions keep the caller's order and go out as a JSON array next to the name. The
         // path and operation name are those of a plain role creation; the body alone tells the
         // two apart.
         return written(c.CreateRoleWithPermissions(ctx, "acme", "r", {"acme:a:b.c", "acme:x:y.z"}));
       },
       "POST", "/acme/identity/v3/roles", "", R"({"name":"r","permissions":["acme:a:b.c","acme:x:y.z"]})", 201, 200,
       kRole, kRole, "acme"},
      {"GetRole", [](Client& c, const Context& ctx) { return written(c.GetRole(ctx, "acme", "r")); }, "GET",
       "/acme/identity/v3/roles/r", "", "", 200, 201, kRole, kRole, "acme"},
      {"ListRoles", [](Client& c, const Context& ctx) { return written(c.ListRoles(ctx, "acme", Q(std::vector<httpx::Params>{}))); },
       "GET", "/acme/identity/v3/roles", "page_size=1000", "", 200, 201, R"({"items":[],"nextLink":null})",
       R"({"items":[],"nextLink":null})", "acme"},
      {"UpdateRole",
       [](Client& c, const Context& ctx) { return done(c.UpdateRole(ctx, "acme", "r", std::nullopt, std::nullopt)); },
       "PATCH", "/acme/identity/v3/roles/r", "", "{}", 200, 202, "{}", "done", "acme"},
      {"DeleteRole", [](Client& c, const Context& ctx) { return done(c.DeleteRole(ctx, "acme", "r")); }, "DELETE",
       "/acme/identity/v3/roles/r", "", "", 204, 200, "", "done", "acme"},
      {"ListRoleGroups",
       [](Client& c, const Context& ctx) { return written(c.ListRoleGroups(ctx, "acme", "r", Q(std::vector<httpx::Params>{}))); }, "GET",
       "/acme/identity/v3/roles/r/groups", "page_size=1000", "", 200, 201, groupList.c_str(), groupList.c_str(),
       "acme"},
      {"AddGroupRole", [](Client& c, const Context& ctx) { return written(c.AddGroupRole(ctx, "acme", "g", "r")); },
       "POST", "/acme/identity/v3/groups/g/roles", "", R"({"name":"r"})", 201, 200, kGroupRole, kGroupRole, "acme"},
      {"GetGroupRole", [](Client& c, const Context& ctx) { return written(c.GetGroupRole(ctx, "acme", "g", "r")); },
       "GET", "/acme/identity/v3/groups/g/roles/r", "", "", 200, 201, kGroupRole, kGroupRole, "acme"},
      {"ListGroupRoles",
       [](Client& c, const Context& ctx) { return written(c.ListGroupRoles(ctx, "acme", "g", Q(std::vector<httpx::Params>{}))); }, "GET",
       "/acme/identity/v3/groups/g/roles", "page_size=1000", "", 200, 201, R"({"items":[],"nextLink":null})",
       R"({"items":[],"nextLink":null})", "acme"},
      {"RemoveGroupRole", [](Client& c, const Context& ctx) { return done(c.RemoveGroupRole(ctx, "acme", "g", "r")); },
       "DELETE", "/acme/identity/v3/groups/g/roles/r", "", "", 204, 200, "", "done", "acme"},
      // The one creation answered 200, not 201.
      {"AddRolePermission",
       [](Client& c, const Context& ctx) { return written(c.AddRolePermission(ctx, "acme", "r", "acme:a:b.c")); },
       "POST", "/acme/identity/v3/roles/r/permissions", "", R"({"permission":"acme:a:b.c"})", 200, 201,
       kRolePermission, kRolePermission, "acme"},
      {"GetRolePermission",
       [](Client& c, const Context& ctx) { return written(c.GetRolePermission(ctx, "acme", "r", "acme:a:b.c")); },
       "GET", "/acme/identity/v3/roles/r/permissions/acme:a:b.c", "", "", 200, 201, kRolePermission, kRolePermission,
       "acme"},
      {"ListRolePermissions",
       [](Client& c, const Context& ctx) { return written(c.ListRolePermissions(ctx, "acme", "r", Q(std::vector<httpx::Params>{}))); },
       "GET", "/acme/identity/v3/roles/r/permissions", "page_size=1000", "", 200, 201,
       R"({"items":[],"nextLink":null})", R"({"items":[],"nextLink":null})", "acme"},
      {"RemoveRolePermission",
       [](Client& c, const Context& ctx) { return done(c.RemoveRolePermission(ctx, "acme", "r", "acme:a:b.c")); },
       "DELETE", "/acme/identity/v3/roles/r/permissions/acme:a:b.c", "", "", 204, 200, "", "done", "acme"},
      {"CreateTrovaResourceGroup",
       [](Client& c, const Context& ctx) { return written(c.CreateTrovaResourceGroup(ctx, "acme", "rg1")); }, "POST",
       "/acme/identity/v3/rg", "", R"({"rg":"rg1"})", 201, 200, kResourceGroup, kResourceGroup, "acme"},
      {"GetTrovaResourceGroup",
       [](Client& c, const Context& ctx) { return written(c.GetTrovaResourceGroup(ctx, "acme", "rg1")); }, "GET",
       "/acme/identity/v3/rg/rg1", "", "", 200, 201, kResourceGroup, kResourceGroup, "acme"},
      {"ListTrovaResourceGroups",
       [](Client& c, const Context& ctx) {
         // The query is present but empty, which is not the same as leaving the argument out, as
         // the paging test does. The request then carries the default page_size=1000. Where a row
         // of this kind has an answer with a link, such as ListGroupMembers, the link is returned
         // unfollowed.
         return written(c.ListTrovaResourceGroups(ctx, "acme", Q(std::vector<httpx::Params>{})));
       },
       "GET", "/acme/identity/v3/rg", "page_size=1000", "", 200, 201, R"({"items":[],"nextLink":null})",
       R"({"items":[],"nextLink":null})", "acme"},
      {"DeleteTrovaResourceGroup",
       [](Client& c, const Context& ctx) { return done(c.DeleteTrovaResourceGroup(ctx, "acme", "rg1")); }, "DELETE",
       "/acme/identity/v3/rg/rg1", "", "", 204, 200, "", "done", "acme"},
      {"AddTrovaResourceGroupMember",
       [](Client& c, const Context& ctx) { return written(c.AddTrovaResourceGroupMember(ctx, "acme", "rg1", "p")); },
       "POST", "/acme/identity/v3/rg/rg1/members", "", R"({"name":"p"})", 201, 200, kResourceGroupMember,
       kResourceGroupMember, "acme"},
      {"GetTrovaResourceGroupMember",
       [](Client& c, const Context& ctx) { return written(c.GetTrovaResourceGroupMember(ctx, "acme", "rg1", "p")); },
       "GET", "/acme/identity/v3/rg/rg1/members/p", "", "", 200, 201, kResourceGroupMember, kResourceGroupMember,
       "acme"},
      {"ListTrovaResourceGroupMembers",
       [](Client& c, const Context& ctx) {
         return written(c.ListTrovaResourceGroupMembers(ctx, "acme", "rg1", Q(std::vector<httpx::Params>{})));
       },
       "GET", "/acme/identity/v3/rg/rg1/members", "page_size=1000", "", 200, 201, R"({"items":[],"nextLink":null})",
       R"({"items":[],"nextLink":null})", "acme"},
      {"RemoveTrovaResourceGroupMember",
       [](Client& c, const Context& ctx) { return done(c.RemoveTrovaResourceGroupMember(ctx, "acme", "rg1", "p")); },
       "DELETE", "/acme/identity/v3/rg/rg1/members/p", "", "", 204, 200, "", "done", "acme"},
      {"CreateTenant", [](Client& c, const Context& ctx) { return written(c.CreateTenant(ctx, "t1")); }, "POST",
       "/system/identity/v3/tenants", "", R"({"name":"t1"})", 201, 200, kTenant, kTenant, "system"},
      {"CreateTenant",
       [](Client& c, const Context& ctx) { return written(c.CreateTenant(ctx, "t1", "me", false)); }, "POST",
       "/system/identity/v3/tenants", "isLightweight=false", R"({"createdBy":"me","name":"t1"})", 201, 200, kTenant,
       kTenant, "system"},
      {"CreateTenant",
       [](Client& c, const Context& ctx) {
         // A creator that is not given is left out of the body. The flag travels in the query as
         // isLightweight=true, not in the body, unlike in UpdateTenant, where it is a body field.
         // The pair "s" and its URL become a stack object with "name" and "idp_url".
         return written(c.CreateTenantWithQoMetadata(ctx, "t1", std::nullopt, true,
                                                     runtime::QoMetadata{{{"s", "https://idp"}}}));
       },
       "POST", "/system/identity/v3/tenants", "isLightweight=true",
       R"({"name":"t1","qoMetadata":{"stacks":[{"name":"s","idp_url":"https://idp"}]}})", 201, 200, kTenant, kTenant,
       "system"},
      {"GetTenant", [](Client& c, const Context& ctx) { return written(c.GetTenant(ctx, "t1")); }, "GET",
       "/system/identity/v3/tenants/t1", "", "", 200, 201, kTenant, kTenant, "system"},
      {"ListTenants",
       [](Client& c, const Context& ctx) { return written(c.ListTenants(ctx, Q(std::vector<httpx::Params>{}))); },
       "GET", "/system/identity/v3/tenants", "page_size=1000", "", 200, 201, kTenantList, kTenantList, "system"},
      {"ListTenants",
       [](Client& c, const Context& ctx) {
         // The creator is added to the caller's created_by values instead of replacing them: "q"
         // stays first and "p 1" follows as p+1. Since the caller gave a page_size, the default is
         // not added.
         return written(c.ListTenantsByCreator(ctx, "p 1", Q{{{{"created_by", {"q"}}, {"page_size", {"5"}}}}}));
       },
       "GET", "/system/identity/v3/tenants", "created_by=q&created_by=p+1&page_size=5", "", 200, 201, kTenantList,
       kTenantList, "system"},
      {"DeleteTenant", [](Client& c, const Context& ctx) { return done(c.DeleteTenant(ctx, "t1")); }, "DELETE",
       "/system/identity/v3/tenants/t1", "", "", 202, 200, "", "done", "system"},
      {"DeleteTenant", [](Client& c, const Context& ctx) { return done(c.DeleteTenant(ctx, "t1")); }, "DELETE",
       "/system/identity/v3/tenants/t1", "", "", 204, 201, "", "done", "system"},
      {"UpdateTenant",
       [](Client& c, const Context& ctx) { return done(c.UpdateTenant(ctx, "t1", "suspended", false)); }, "PATCH",
       "/system/identity/v3/tenants/t1", "", R"({"isLightweight":false,"status":"suspended"})", 202, 300, "", "done",
       "system"},
      {"UpdateTenant",
       [](Client& c, const Context& ctx) {
         // Metadata without stacks is sent as {"stacks":null}, so the key is present even when
         // there is nothing in it. Together with the row above this shows two different 2xx
         // statuses, 202 and 204, accepted for a tenant update, and 300 and 404 refused.
         return done(c.UpdateTenantQoMetadata(ctx, "t1", runtime::QoMetadata{}));
       },
       "PATCH", "/system/identity/v3/tenants/t1", "", R"({"qoMetadata":{"stacks":null}})", 204, 404, "", "done",
       "system"},
      {"CreateApp",
       [](Client& c, const Context& ctx) { return written(c.CreateApp(ctx, "acme", CreateAppBody{"a", "", {}, "", "", ""})); },
       "POST", "/acme/identity/v3/apps", "",
       R"({"description":"","kind":"","name":"a","principal":"","redirectUris":null,"title":""})", 201, 200, kApp,
       kApp, "acme"},
      {"CreateAppAsAdmin",
       [](Client& c, const Context& ctx) {
         // The admin variant keeps the caller's tenant as prefix and differs from CreateApp by the
         // "admin" part of the path. GetAppAsAdmin further down takes no tenant and runs under
         // "system". In the CreateApp row above, fields left empty are still sent, as "" or null.
         return written(c.CreateAppAsAdmin(
             ctx, "acme", CreateAppBody{"a", "p", std::vector<std::string>{"https://x"}, "T", "D", "web"}));
       },
       "POST", "/acme/identity/v3/admin/apps", "",
       R"({"description":"D","kind":"web","name":"a","principal":"p","redirectUris":["https://x"],"title":"T"})", 201,
       200, kApp, kApp, "acme"},
      {"GetApp", [](Client& c, const Context& ctx) { return written(c.GetApp(ctx, "acme", "a")); }, "GET",
       "/acme/identity/v3/apps/a", "", "", 200, 201, kApp, kApp, "acme"},
      {"GetAppAsAdmin", [](Client& c, const Context& ctx) { return written(c.GetAppAsAdmin(ctx, "a")); }, "GET",
       "/system/identity/v3/admin/apps/a", "", "", 200, 201, kApp, kApp, "system"},
      {"ListApps",
       [](Client& c, const Context& ctx) { return written(c.ListApps(ctx, "acme", Q(std::vector<httpx::Params>{}))); },
       "GET", "/acme/identity/v3/apps", "page_size=1000", "", 200, 201, R"({"items":[],"nextLink":null})",
       R"({"items":[],"nextLink":null})", "acme"},
      {"DeleteApp", [](Client& c, const Context& ctx) { return done(c.DeleteApp(ctx, "acme", "a")); }, "DELETE",
       "/acme/identity/v3/apps/a", "", "", 204, 200, "", "done", "acme"},
      {"UpdateApp",
       [](Client& c, const Context& ctx) {
         // The body holds the redirect list and nothing else. The next row passes no list, which
         // is sent as null, and has a 204 with an empty body accepted: the call then succeeds with
         // an app that has no field set.
         return written(c.UpdateApp(ctx, "acme", "a", std::vector<std::string>{"https://x"}));
       },
       "PUT", "/acme/identity/v3/apps/a", "", R"({"redirectUris":["https://x"]})", 200, 201, kApp, kApp, "acme"},
      {"UpdateAppAsAdmin",
       [](Client& c, const Context& ctx) { return written(c.UpdateAppAsAdmin(ctx, "acme", "a", std::nullopt)); },
       "PUT", "/acme/identity/v3/admin/apps/a", "", R"({"redirectUris":null})", 204, 202, "", kEmptyApp, "acme"},
      {"CreateAppSecret", [](Client& c, const Context& ctx) { return written(c.CreateAppSecret(ctx, "acme", "a")); },
       "POST", "/acme/identity/v3/apps/a/secrets", "", "null", 201, 200, kSecret, kSecret, "acme"},
      {"ListAppSecrets", [](Client& c, const Context& ctx) { return written(c.ListAppSecrets(ctx, "acme", "a")); },
       "GET", "/acme/identity/v3/apps/a/secrets", "", "", 200, 201,
       R"({"items":[{"createdAt":"0001-01-01T00:00:00.000Z","expiresAt":"0001-01-01T00:00:00.000Z","secretId":"s1"}]})",
       R"({"items":[{"createdAt":"0001-01-01T00:00:00.000Z","expiresAt":"0001-01-01T00:00:00.000Z","secretId":"s1"}]})",
       "acme"},
      {"DeleteAppSecret",
       [](Client& c, const Context& ctx) { return done(c.DeleteAppSecret(ctx, "acme", "a", "s1")); }, "DELETE",
       "/acme/identity/v3/apps/a/secrets/s1", "", "", 204, 200, "", "done", "acme"},
      {"CreateSubscription",
       [](Client& c, const Context& ctx) {
         // Both permission keys are sent whatever the caller gives: a list that is not given goes
         // out as null and is not omitted.
         return written(c.CreateSubscription(ctx, "acme", "a", std::vector<std::string>{"x"}, std::nullopt));
       },
       "POST", "/acme/identity/v3/subscriptions", "", R"({"app":"a","appPermissions":["x"],"userPermissions":null})",
       201, 200, kSubscription, kSubscription, "acme"},
      {"GetSubscription", [](Client& c, const Context& ctx) { return written(c.GetSubscription(ctx, "acme", "a")); },
       "GET", "/acme/identity/v3/subscriptions/a", "", "", 200, 201, kSubscription, kSubscription, "acme"},
      {"ListSubscriptions",
       [](Client& c, const Context& ctx) {
         return written(c.ListSubscriptions(ctx, "acme", Q(std::vector<httpx::Params>{})));
       },
       "GET", "/acme/identity/v3/subscriptions", "page_size=1000", "", 200, 201, R"({"items":[],"nextLink":null})",
       R"({"items":[],"nextLink":null})", "acme"},
      {"ListAppSubscriptions",
       [](Client& c, const Context& ctx) {
         // The returned link begins with another tenant than the one called for. It is handed back
         // as the peer wrote it, since this call does not follow it.
         return written(c.ListAppSubscriptions(ctx, "acme", "a", Q(std::vector<httpx::Params>{})));
       },
       "GET", "/acme/identity/v3/apps/a/subscriptions", "page_size=1000", "", 200, 201, kTenantList, kTenantList,
       "acme"},
      {"DeleteSubscription", [](Client& c, const Context& ctx) { return done(c.DeleteSubscription(ctx, "acme", "a")); },
       "DELETE", "/acme/identity/v3/subscriptions/a", "", "", 204, 200, "", "done", "acme"},
      {"ListImmutableApps", [](Client& c, const Context& ctx) { return written(c.ListImmutableApps(ctx)); }, "GET",
       "/system/identity/v3/admin/audit/immutableapps", "", "", 200, 201,
       R"({"items":[{"appPermissions":["x"],"systemApp":true,"userPermissions":null}]})",
       R"({"items":[{"appPermissions":["x"],"systemApp":true,"userPermissions":null}]})", "system"},
      {"ListImmutableAppPeers",
       [](Client& c, const Context& ctx) { return written(c.ListImmutableAppPeers(ctx, "svc")); }, "GET",
       "/system/identity/v3/admin/audit/immutableapps/svc", "", "", 200, 201, kPeers, kPeers, "system"},
      {"ListServiceAccounts",
       [](Client& c, const Context& ctx) {
         return written(c.ListServiceAccounts(ctx, Q(std::vector<httpx::Params>{})));
       },
       "GET", "/system/identity/v3/admin/audit/svcaccounts", "page_size=1000", "", 200, 201,
       R"({"items":[],"nextLink":null})", R"({"items":[],"nextLink":null})", "system"},
      {"ListServiceAccountPeers",
       [](Client& c, const Context& ctx) { return written(c.ListServiceAccountPeers(ctx, "svc")); }, "GET",
       "/system/identity/v3/admin/audit/svcaccounts/svc", "", "", 200, 201, kPeers, kPeers, "system"},
      {"CreatePrincipal",
       [](Client& c, const Context& ctx) { return written(c.CreatePrincipal(ctx, "p", "user", std::nullopt)); },
       "POST", "/system/identity/v3/principals", "", R"({"key":null,"kind":"user","name":"p"})", 201, 200,
       kPrincipal, kPrincipal, "system"},
      {"CreatePrincipal",
       [](Client& c, const Context& ctx) {
         // Inside the key, fields follow the key's own order, kty to y, while the keys of the
         // outer object are sorted. The last, empty field of the struct is not sent. The row above
         // gives no key at all, and there "key" is sent as null.
         return written(c.CreatePrincipalWithLabel(ctx, "p", "user", "L",
                                                   ECJwk{"EC", "k1", "P-256", "ES256", "X", "Y", ""}));
       },
       "POST", "/system/identity/v3/principals", "",
       R"({"key":{"kty":"EC","kid":"k1","crv":"P-256","alg":"ES256","x":"X","y":"Y"},"kind":"user","label":"L","name":"p"})",
       201, 200, kPrincipal, kPrincipal, "system"},
      {"GetPrincipal", [](Client& c, const Context& ctx) { return written(c.GetPrincipal(ctx, "p")); }, "GET",
       "/system/identity/v3/principals/p", "", "", 200, 201, kPrincipal, kPrincipal, "system"},
      {"ListPrincipals",
       [](Client& c, const Context& ctx) {
         // The answer names just the principal, so instead of writing out whole records the row
         // compares a short summary: the number of items, a space, and the link or "-". One item
         // and a null link give "1 -".
         auto got = c.ListPrincipals(ctx, Q(std::vector<httpx::Params>{}));
         // Both returns name the type explicitly because the lambda's return type is deduced, and
         // deduction needs the same type from each return statement.
         if (!got.ok()) return Result<std::string>(got.error());
         return Result<std::string>(std::to_string(got->Items.size()) + " " + got->NextLink.value_or("-"));
       },
       "GET", "/system/identity/v3/principals", "page_size=1000", "", 200, 201,
       R"({"items":[{"name":"p"}],"nextLink":null})", "1 -", "system"},
      {"DeletePrincipal", [](Client& c, const Context& ctx) { return done(c.DeletePrincipal(ctx, "p")); }, "DELETE",
       "/system/identity/v3/principals/p", "", "", 204, 200, "", "done", "system"},
      {"UpdatePassword",
       [](Client& c, const Context& ctx) { return done(c.UpdatePassword(ctx, "p", "old pw", "")); }, "PATCH",
       "/system/identity/v3/principals/p/password", "", R"({"current_password":"old pw","password":""})", 204, 200,
       "", "done", "system"},
      {"AddPrincipalPublicKey",
       [](Client& c, const Context& ctx) {
         // The key is the whole body here, not nested under "key" as when a principal is created.
         // The empty algorithm is left out. The accepted status is 200, and a 201 is refused.
         return written(c.AddPrincipalPublicKey(ctx, "p", ECJwk{"EC", "k1", "P-256", "", "X", "Y", ""}));
       },
       "POST", "/system/identity/v3/principals/p/keys", "", R"({"kty":"EC","kid":"k1","crv":"P-256","x":"X","y":"Y"})",
       200, 201, kPrincipalKey, kPrincipalKey, "system"},
      {"GetPrincipalPublicKeys",
       [](Client& c, const Context& ctx) { return written(c.GetPrincipalPublicKeys(ctx, "p")); }, "GET",
       "/system/identity/v3/principals/p/keys", "", "", 200, 201, keyList.c_str(),
       keyList.c_str(), "system"},
      {"GetPrincipalPublicKey",
       [](Client& c, const Context& ctx) { return written(c.GetPrincipalPublicKey(ctx, "p", "k1")); }, "GET",
       "/system/identity/v3/principals/p/keys/k1", "", "", 200, 201, kPrincipalKey, kPrincipalKey, "system"},
      {"UpdatePrincipalPublicKey",
       [](Client& c, const Context& ctx) { return written(c.UpdatePrincipalPublicKey(ctx, "p", "k1", "revoked")); },
       "PUT", "/system/identity/v3/principals/p/keys/k1", "", R"({"status":"revoked"})", 200, 201, kPrincipalKey,
       kPrincipalKey, "system"},
      {"DeletePrincipalPublicKey",
       [](Client& c, const Context& ctx) { return done(c.DeletePrincipalPublicKey(ctx, "p", "k1")); }, "DELETE",
       "/system/identity/v3/principals/p/keys/k1", "", "", 204, 200, "", "done", "system"},
      {"CreateKey",
       [](Client& c, const Context& ctx) {
         // 2030-01-02T02:04:05.5Z, written at its own +01:00.
         return written(c.CreateKey(ctx, "acme", "k", std::vector<std::string>{"x"},
                                    DateTime{1893549845, 500000000, 3600}));
       },
       "POST", "/acme/identity/v2alpha1/keys", "",
       R"({"expiresAt":"2030-01-02T03:04:05.5+01:00","name":"k","permissions":["x"]})", 201, 200, kApiKeySecret,
       kApiKeySecret, "acme"},
      {"GetKey", [](Client& c, const Context& ctx) { return written(c.GetKey(ctx, "acme", "k1")); }, "GET",
       "/acme/identity/v2alpha1/keys/k1", "", "", 200, 201, kApiKey, kApiKey, "acme"},
      {"ListKeys",
       [](Client& c, const Context& ctx) { return written(c.ListKeys(ctx, "acme", Q(std::vector<httpx::Params>{}))); },
       "GET", "/acme/identity/v2alpha1/keys", "page_size=1000", "", 200, 201, R"({"items":[],"nextLink":null})",
       R"({"items":[],"nextLink":null})", "acme"},
      {"DeleteKey", [](Client& c, const Context& ctx) { return done(c.DeleteKey(ctx, "acme", "k1")); }, "DELETE",
       "/acme/identity/v2alpha1/keys/k1", "", "", 204, 200, "", "done", "acme"},
      {"UpdateKey",
       [](Client& c, const Context& ctx) { return written(c.UpdateKey(ctx, "acme", "k1", std::nullopt)); }, "PUT",
       "/acme/identity/v2alpha1/keys/k1", "", R"({"permissions":null})", 200, 201, kApiKey, kApiKey, "acme"},
      {"CreateIdentityProvider",
       [](Client& c, const Context& ctx) {
         // With just the kind set, the other fields still go out: id, title and config as null and
         // the creation time as year 1.
         IdentityProviderBody b;
         b.Kind = "saml";
         return written(c.CreateIdentityProvider(ctx, "acme", b));
       },
       "POST", "/acme/identity/v3/identityproviders", "",
       R"({"config":null,"createdAt":"0001-01-01T00:00:00.000Z","id":null,"kind":"saml","title":null})", 201, 200,
       kProvider, kProvider, "acme"},
      {"GetIdentityProvider",
       [](Client& c, const Context& ctx) { return written(c.GetIdentityProvider(ctx, "acme", "idp1")); }, "GET",
       "/acme/identity/v3/identityproviders/idp1", "", "", 200, 201, kProvider, kProvider, "acme"},
      {"ListIdentityProvider",
       [](Client& c, const Context& ctx) { return written(c.ListIdentityProvider(ctx, "acme")); }, "GET",
       "/acme/identity/v3/identityproviders", "page_size=1000", "", 200, 201,
       providerList.c_str(), providerList.c_str(), "acme"},
      {"DeleteIdentityProvider",
       [](Client& c, const Context& ctx) { return done(c.DeleteIdentityProvider(ctx, "acme", "idp1")); }, "DELETE",
       "/acme/identity/v3/identityproviders/idp1", "", "", 204, 200, "", "done", "acme"},
      {"UpdateIdentityProvider",
       [](Client& c, const Context& ctx) {
         IdentityProviderBody b;
         // The id is used twice, as the last part of the path and as "id" in the body. Without it
         // the call is refused before sending, which a later test checks.
         b.ID = "idp1";
         b.Kind = "saml";
         return written(c.UpdateIdentityProvider(ctx, "acme", b));
       },
       "PUT", "/acme/identity/v3/identityproviders/idp1", "",
       R"({"config":null,"createdAt":"0001-01-01T00:00:00.000Z","id":"idp1","kind":"saml","title":null})", 200, 201,
       kProvider, kProvider, "acme"},
  };
  // Each row gets its own script and client, but the captured log is shared by all rows. That is
  // why the checks on the log look at the last entry and not at a count.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value answer = json::Object();
    json::Value answers = json::Array();
    // Builds one scripted answer. The body is set as a string rather than parsed, so a row can
    // give an empty one. Any status other than the accepted one gets a small error message as its
    // body.
    auto add = [&](int status) {
      json::Value a = json::Object();
      a.Set("status", json::Value(status));
      a.Set("headers", parse(R"({"content-type":"application/json"})"));
      a.Set("body", json::Value(status == row.accepted ? row.answer : R"({"message":"not so"})"));
      answers.as_array().push_back(std::move(a));
    };
    // The order matters: the peer gives the answers in turn, the first call below gets the
    // accepted status and the second the refused one.
    add(row.accepted);
    add(row.refused);
    peer.Script(row.path, answers);
    Client c = client();
    Context ctx = log.context();
    auto got = row.call(c, ctx);
    // The result is dereferenced on the next line, so a failure has to stop here. It ends the
    // whole test, and the rows after this one are not run.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, row.result);
    EXPECT_EQ(c.core()->Tenant, row.tenant_after);
    // Read before the second call, which would otherwise add to the log.
    EXPECT_EQ(completedOperations().back(), row.name);
    auto seen = peer.Requests(row.path);
    // One request means that nothing was sent again and that no next link was followed, even in
    // the rows whose answer contains one.
    ASSERT_EQ(seen.size(), 1u);
    const json::Value& r = seen[0];
    EXPECT_EQ(text(r.Find("method")), row.method);
    EXPECT_EQ(text(r.Find("query")), row.query);
    EXPECT_EQ(text(r.Find("body")), row.sent);
    // "tok" is the default token of the fixture's client function.
    EXPECT_EQ(text(r.Find("headers")->Find("authorization")), "Bearer tok");
    // The request is logged by method and URL, never with its body.
    const json::Value request_log = log.withMessage("Request").back();
    EXPECT_EQ(text(request_log.Find("method")), row.method);
    EXPECT_NE(text(request_log.Find("url")).find(row.path), std::string::npos);
    // Find gives a null pointer when the key is absent. This matters for rows such as
    // UpdatePassword, whose body carries the old and the new password.
    EXPECT_EQ(request_log.Find("body"), nullptr);
    // The content type is checked where something is sent. CreateAppSecret counts as well: its
    // body is the four characters "null", not an empty body.
    if (*row.sent != 0) {
      EXPECT_EQ(text(r.Find("headers")->Find("content-type")), "application/json");
    }

    // The same client is used again, now meeting the second scripted answer.
    auto refused = row.call(c, ctx);
    ASSERT_FALSE(refused.ok());
    const auto* ie = httpx::AsIdentityError(refused.error());
    ASSERT_NE(ie, nullptr) << refused.error().Message();
    // The error carries the status as received, even a 2xx one: GetGroup answered with 201 fails
    // with StatusCode 201.
    EXPECT_EQ(ie->StatusCode, row.refused);
  }
}

// Retries: every verb after 503s; a creation not after an answer that may
// follow its being carried out.
TEST_F(TrovaAdminTest, Retries) {
  // Configure reports a failure by a value that converts to true. Waits of one to two milliseconds
  // keep the repeated requests from slowing the test down.
  ASSERT_FALSE(http->retrying().Configure([](httpx::RetrySettings& s) {
    s.wait_min = std::chrono::milliseconds(1);
    s.wait_max = std::chrono::milliseconds(2);
  }));
  Client c = client();
  const char* get = "/acme/identity/v3/groups/g";
  // Two 503 answers and then a 200 make three requests, the first attempt included; the caller
  // sees just the final answer.
  script(get, R"([{"status":503,"body":{}},{"status":503,"body":{}},{"status":200,"body":{"name":"g"}}])");
  auto got = c.GetGroup(log.context(), "acme", "g");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Name, "g");
  EXPECT_EQ(peer.Requests(get).size(), 3u);

  const char* create = "/acme/identity/v3/apps/a/secrets";
  struct Case {
    int first;
    // Counts the first attempt too. After 503 or 429 the creation is sent a second time and gets
    // the 201, so 2. After 500 or 504 the secret may already exist, and sending again could create
    // another one, so it stays at 1 and the call fails.
    size_t requests;
    bool ok;
  } cases[] = {{503, 2, true}, {429, 2, true}, {500, 1, false}, {504, 1, false}};
  for (const Case& k : cases) {
    // The second answer is a success, so an unwanted retry after 500 or 504 would show twice: as a
    // call that succeeds and as a second request.
    script(create, R"([{"status":)" + std::to_string(k.first) +
                       R"(,"body":{"message":"lost"}},{"status":201,"body":{"secretId":"s1"}}])");
    auto secret = c.CreateAppSecret(log.context(), "acme", "a");
    EXPECT_EQ(secret.ok(), k.ok) << k.first;
    EXPECT_EQ(peer.Requests(create).size(), k.requests) << k.first;
    if (!k.ok) {
      ASSERT_NE(httpx::AsIdentityError(secret.error()), nullptr) << secret.error().Message();
      EXPECT_EQ(httpx::AsIdentityError(secret.error())->StatusCode, k.first);
    }
  }

  // Deletions keep the layer's rule.
  const char* remove = "/acme/identity/v3/groups/g";
  // The same 500 that ends a creation is retried here, since deleting again leaves the same state.
  // The path is the one read earlier in the test, but scripting it anew restarts its count, so 2
  // covers the deletions alone.
  script(remove, R"([{"status":500,"body":{}},{"status":204}])");
  EXPECT_FALSE(c.DeleteGroup(log.context(), "acme", "g"));
  EXPECT_EQ(peer.Requests(remove).size(), 2u);
}

// The duration metric counts a call under its operation name.
TEST_F(TrovaAdminTest, MetricNamesTheOperation) {
  // Reads the metric from its text form and adds up the samples of one operation over all their
  // other labels.
  auto count = [](std::string_view operation) -> long {
    auto text = observability::metrics::GatherText(observability::metrics::DefaultRegistry());
    // A negative value cannot pass for a real count: if gathering failed both times, the
    // comparison below would be -1 with 0 and fail.
    if (!text.ok()) return -1;
    // Ending the prefix with "{" leaves out the comment lines and the sum and bucket series of the
    // same histogram.
    const std::string prefix = "tavrin_v11_client_request_duration_seconds_count{";
    std::istringstream lines(*text);
    long total = 0;
    for (std::string line; std::getline(lines, line);) {
      // The quotes are part of the match. Without the closing one, CreateRole would also match
      // CreateRoleWithPermissions, and the test could not tell the two names apart.
      if (line.starts_with(prefix) && line.find("operation=\"" + std::string(operation) + "\"") != std::string::npos) {
        // The sample's value is what follows the last space: a line ending in "} 3" adds 3.
        total += std::stol(line.substr(line.rfind(' ') + 1));
      }
    }
    return total;
  };
  script("/acme/identity/v3/roles", R"([{"status":201,"body":{"name":"r"}}])");
  // The default registry is shared by the whole process, so other tests may already have counted
  // role creations. The test compares the difference and not an absolute number.
  const long before = count("CreateRole");
  Client c = client();
  ASSERT_TRUE(c.CreateRoleWithPermissions(log.context(), "acme", "r", {"p"}).ok());
  EXPECT_EQ(count("CreateRole"), before + 1);
  // An absolute zero is right here: the method's own name must not occur as an operation anywhere
  // in the process.
  EXPECT_EQ(count("CreateRoleWithPermissions"), 0);
}

// The get, then a create only on 404; a create refused with 409 succeeds.
TEST_F(TrovaAdminTest, EnsureTrovaResourceGroupExists) {
  const char* get = "/acme/identity/v3/rg/rg1";
  const char* create = "/acme/identity/v3/rg";
  struct Case {
    int get_status, create_status;  // create_status 0: no create
    // Worked through: 200 ends after the get. 404 leads to a create, where 201 means created and
    // 409 means that it exists already, so both succeed, while 400 is passed on. A 403 on the get
    // says nothing about existence, so no create is tried and the call fails.
    bool ok;
  } cases[] = {{200, 0, true}, {404, 201, true}, {404, 409, true}, {404, 400, false}, {403, 0, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.get_status) + "/" + std::to_string(k.create_status));
    peer.Script(get, parse(R"([{"status":)" + std::to_string(k.get_status) + R"(,"body":{"rg":"rg1"}}])"));
    // Where no create is expected, the path is still scripted, with a 418 that no case expects. A
    // stray create would thus be recorded and show up in the request count.
    peer.Script(create, parse(R"([{"status":)" + std::to_string(k.create_status ? k.create_status : 418) +
                              R"(,"body":{"rg":"rg1"}}])"));
    Client c = client();
    Error e = c.EnsureTrovaResourceGroupExists(log.context(), "acme", "rg1");
    EXPECT_EQ(!e, k.ok) << (e ? e.Message() : "");
    if (!k.ok) {
      const auto* ie = httpx::AsIdentityError(e);
      ASSERT_NE(ie, nullptr);
      // The error comes from the last request made: 404 then 400 reports 400, and 403 without a
      // create reports 403.
      EXPECT_EQ(ie->StatusCode, k.create_status ? k.create_status : k.get_status);
    }
    EXPECT_EQ(peer.Requests(get).size(), 1u);
    EXPECT_EQ(peer.Requests(create).size(), k.create_status ? 1u : 0u);
  }
}

// The caller's query sets are left as given.
TEST_F(TrovaAdminTest, ListTenantsByCreatorLeavesTheCallersQuery) {
  const char* path = "/system/identity/v3/tenants";
  script(path, R"([{"status":200,"body":{"items":[],"nextLink":null}}])");
  Client c = client();
  // Held as a constant and given without a page_size, so the test can see both whether the creator
  // is written into it and what is sent for it.
  const Client::Query query = std::vector<httpx::Params>{{{"q", {"x"}}}};
  ASSERT_TRUE(c.ListTenantsByCreator(log.context(), "me", query).ok());
  EXPECT_EQ(query->front(), (httpx::Params{{"q", {"x"}}}));
  // There is one scripted answer for two calls: the peer goes on giving the last one.
  ASSERT_TRUE(c.ListTenantsByCreator(log.context(), "me").ok());
  auto seen = peer.Requests(path);
  ASSERT_EQ(seen.size(), 2u);
  // The creator is added on the way out, but no page_size, because the caller gave values of its
  // own. The second call gave none and gets the default 1000.
  EXPECT_EQ(text(seen[0].Find("query")), "created_by=me&q=x");
  EXPECT_EQ(text(seen[1].Find("query")), "created_by=me&page_size=1000");
}

// Without query values a listing follows every next link, each page asked
// for by its page_token alone; with values it returns the first page.
TEST_F(TrovaAdminTest, Paging) {
  const char* path = "/acme/identity/v3/groups";
  // The links carry more than the token on purpose: page_size=1000 in the first and x=1 in the
  // second. Neither may appear in the request for the next page.
  script(path, R"([{"status":200,"body":{"items":[{"name":"a"}],"nextLink":"/acme/identity/v3/groups?page_size=1000&page_token=p%2B2"}},
                  {"status":200,"body":{"items":[{"name":"b"},{"name":"c"}],"nextLink":"/acme/identity/v3/groups?page_token=p3&x=1"}},
                  {"status":200,"body":{"items":[{"name":"d"}],"nextLink":null}}])");
  Client c = client();
  auto all = c.ListGroups(log.context(), "acme");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  std::string names;
  for (const Group& g : all->Items) names += g.Name;
  // Items are joined in page order: "a", then "b" and "c", then "d".
  EXPECT_EQ(names, "abcd");
  // A listing that was followed to its end has nothing left to fetch, so no link remains in the
  // result.
  EXPECT_EQ(all->NextLink, std::nullopt);
  auto seen = peer.Requests(path);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(text(seen[0].Find("query")), "page_size=1000");
  // %2B stands for a plus sign and must still be %2B when sent on. Decoded and not encoded again,
  // the token p+2 would be read as "p 2".
  EXPECT_EQ(text(seen[1].Find("query")), "page_token=p%2B2");
  EXPECT_EQ(text(seen[2].Find("query")), "page_token=p3");
  // Links are given as paths, and the pages after the first must go to the same host and port as
  // the first.
  for (const auto& r : seen) EXPECT_EQ(text(r.Find("authority")), "trova.localhost:" + port());

  // One page with a null link costs one request.
  script(path, R"([{"status":200,"body":{"items":[{"name":"a"}],"nextLink":null}}])");
  all = c.ListGroups(log.context(), "acme");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Items.size(), 1u);
  EXPECT_EQ(peer.Requests(path).size(), 1u);

  // A failing page fails the listing; no partial list.
  script(path, R"([{"status":200,"body":{"items":[{"name":"a"}],"nextLink":"/acme/identity/v3/groups?page_token=2"}},
                  {"status":403,"body":{"message":"forbidden","details":{"why":"no"},"moreInfo":"see"}}])");
  // The first page arrives with an item, yet the caller gets just the error of the second, so a
  // shortened list cannot be taken for a complete one.
  all = c.ListGroups(log.context(), "acme");
  ASSERT_FALSE(all.ok());
  const auto* ie = httpx::AsIdentityError(all.error());
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->StatusCode, 403);
  EXPECT_EQ(ie->Message_, "forbidden");
  EXPECT_EQ(ie->MoreInfo, "see");

  // Links that leave the service, or carry no page_token, fail after the first page.
  for (const char* link : {"@evil.example/x?page_token=1", "//evil.example/x?page_token=1", "/acme/x", "/acme/x?y=1"}) {
    json::Value answers = parse(R"([{"status":200,"body":{"items":[{"name":"a"}]}}])");
    // The link is set into the parsed answer instead of being joined into the JSON text, so it
    // needs no escaping.
    answers.as_array()[0].Find("body")->Set("nextLink", json::Value(link));
    peer.Script(path, answers);
    EXPECT_FALSE(c.ListGroups(log.context(), "acme").ok()) << link;
    // One request means that the link was rejected before use. The first two would name another
    // host: after a host name, "@" turns what precedes it into user information, and a leading
    // "//" starts a new authority. The other two stay on the service but have no token to ask
    // with.
    EXPECT_EQ(peer.Requests(path).size(), 1u) << link;
  }
}

// Names that are no path segment, and tenants that are no tenant name, are
// refused with 400 before anything is sent.
TEST_F(TrovaAdminTest, RefusedNamesSendNothing) {
  // The scripted answer is a 200, so a 400 seen below cannot come from the peer.
  script("/acme/identity/v3/groups", R"([{"status":200,"body":{}}])");
  ServerOptions multi;
  multi.EnableMultiRegion = true;
  multi.Region = "r";
  struct Case {
    // An empty group would leave no last segment, and "." and ".." are removed when a URL is
    // normalized, so the deletion would address a parent path. A slash in the tenant would split
    // it into two parts; the tenant that ends in one is tried with and without a region.
    const char* tenant;
    const char* group;
    bool multi_region;
  } cases[] = {
      {"acme", "", false},      {"acme", ".", false},          {"acme", "..", false},
      {"evil.example/", "g", true}, {"evil.example/", "g", false}, {"a/b", "g", false},
  };
  for (const Case& k : cases) {
    Client c = client("tok", k.multi_region ? multi : ServerOptions{});
    Error e = c.DeleteGroup(log.context(), k.tenant, k.group);
    ASSERT_TRUE(e) << k.tenant << " " << k.group;
    const auto* ie = httpx::AsIdentityError(e);
    ASSERT_NE(ie, nullptr) << e.Message();
    // The client makes this status itself, in the same error type as a peer's answer, so callers
    // handle both in one way.
    EXPECT_EQ(ie->StatusCode, 400) << k.tenant << " " << k.group;
  }
  // An identity provider is updated at its id; without one nothing is sent.
  auto update = client().UpdateIdentityProvider(log.context(), "acme", IdentityProviderBody{});
  ASSERT_FALSE(update.ok());
  ASSERT_NE(httpx::AsIdentityError(update.error()), nullptr);
  // A body without an ID has no path to be sent to, and it is refused with the same status as an
  // unusable name.
  EXPECT_EQ(httpx::AsIdentityError(update.error())->StatusCode, 400);
  // The cached permission read needs a token.
  auto permissions = client("").ListMemberPermissions(log.context(), "acme", "p");
  ASSERT_FALSE(permissions.ok());
  ASSERT_NE(httpx::AsIdentityError(permissions.error()), nullptr);
  // A missing token gives 422, which sets it apart from the 400 for names.
  EXPECT_EQ(httpx::AsIdentityError(permissions.error())->StatusCode, 422);
  // Covers all the calls of this test, since they share one log: none of them got as far as a
  // completed request.
  EXPECT_EQ(log.count("Tavrin request completed"), 0u);
}

// Error answers become IdentityError fields, from JSON or as plain text.
TEST_F(TrovaAdminTest, ErrorBodies) {
  const char* path = "/acme/identity/v3/groups/g";
  // Two answers in turn for the same path, so the two calls below meet first the JSON error and
  // then the plain one.
  script(path, R"([{"status":409,"headers":{"content-type":"application/json"},"body":{"message":"taken","details":{"x":1},"moreInfo":"m"}},
                  {"status":400,"headers":{"content-type":"text/plain"},"body":"plain words"}])");
  Client c = client();
  auto first = c.GetGroup(log.context(), "acme", "g");
  ASSERT_FALSE(first.ok());
  const auto* ie = httpx::AsIdentityError(first.error());
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->StatusCode, 409);
  EXPECT_EQ(ie->Message_, "taken");
  // The details are kept as a JSON value, not flattened into text, so nested content can be read
  // from the error.
  EXPECT_EQ(json::Serialize(ie->Details), R"({"x":1})");
  EXPECT_EQ(ie->MoreInfo, "m");
  auto second = c.GetGroup(log.context(), "acme", "g");
  ASSERT_FALSE(second.ok());
  ie = httpx::AsIdentityError(second.error());
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->StatusCode, 400);
  // An answer that is not JSON becomes the message as a whole, and the status is still kept.
  EXPECT_EQ(ie->Message_, "plain words");

  // An accepted status whose answer is no record is a decoding failure.
  script(path, R"([{"status":200,"body":""}])");
  auto empty = c.GetGroup(log.context(), "acme", "g");
  ASSERT_FALSE(empty.ok());
  // A null pointer here means another kind of error: the status was accepted, so there is no
  // refusal by the service to report. Callers that look for an IdentityError must expect not to
  // find one. Compare UpdateAppAsAdmin in the table, where a 204 with no body succeeds.
  EXPECT_EQ(httpx::AsIdentityError(empty.error()), nullptr);
}

}  // namespace
}  // namespace lib::tavrin::identity::trova
