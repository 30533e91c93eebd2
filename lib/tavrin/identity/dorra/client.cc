/*
 * Implements a client for Dorra resource groups and their public keys, SAML clients and Okta
 * administration, plus signing key lookup. Each API method picks a row of kOperations and passes
 * it to send, which builds the URL, makes the HTTP call with the token and lets a decoder fill the
 * method's local result; call then joins error and result. Signing keys take another path: they
 * are fetched through transport_ and a cache shared by the whole process.
 */
#include "lib/tavrin/identity/dorra/client.h"

#include <array>

#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/requestx/requestx.h"

namespace lib::tavrin::identity::dorra {

namespace json = lib::json;

namespace {

using ID = OperationID;

// OperationOf uses the enumerator's value as an index, so rows must stand in the order of
// OperationID; a row out of place would send another method's request. Each %s in a path takes one
// argument, in order. A 0 among the accepted codes fills an unused slot, and the first code must
// be a real one because send reads accepted[0] for POST.
constexpr std::array kOperations{
    Operation{ID::kCreateDorraResourceGroup, "CreateDorraResourceGroup", "POST", "/%s/dorra/v1/rg", {201, 0}, true,
              "DorraRg"},
    Operation{ID::kGetDorraResourceGroup, "GetDorraResourceGroup", "GET", "/%s/dorra/v1/rg/%s", {200, 0}, false,
              "DorraRg"},
    Operation{ID::kListDorraResourceGroups, "ListDorraResourceGroups", "GET", "/%s/dorra/v1/rg", {200, 0}, false,
              "[]DorraRg"},
    Operation{ID::kDeleteDorraResourceGroup, "DeleteDorraResourceGroup", "DELETE", "/%s/dorra/v1/rg/%s", {204, 200},
              false, ""},
    Operation{ID::kAddDorraResourceGroupPublicKey, "AddDorraResourceGroupPublicKey", "POST",
              "/%s/dorra/v1/rg/%s/.well-known/jwks.json", {201, 0}, true, "Jwk"},
    Operation{ID::kListDorraResourceGroupPublicKeys, "ListDorraResourceGroupPublicKeys", "GET",
              "/%s/dorra/v1/rg/%s/.well-known/jwks.json", {200, 0}, false, "Jwks"},
    Operation{ID::kGetDorraResourceGroupPublicKey, "GetDorraResourceGroupPublicKey", "GET",
              "/%s/dorra/v1/rg/%s/.well-known/jwks.json/%s", {200, 0}, false, "Jwk"},
    Operation{ID::kDeleteDorraResourceGroupPublicKey, "DeleteDorraResourceGroupPublicKey", "DELETE",
              "/%s/dorra/v1/rg/%s/.well-known/jwks.json/%s", {204, 0}, false, ""},
    Operation{ID::kDeleteDorraResourceGroupPublicKeys, "DeleteDorraResourceGroupPublicKeys", "DELETE",
              "/%s/dorra/v1/rg/%s/.well-known/jwks.json", {204, 0}, false, ""},
    Operation{ID::kCreateSamlClient, "CreateSamlClient", "POST", "/%s/identity/v3/clients/saml", {201, 0}, true,
              "SamlClientInfo"},
    Operation{ID::kListSamlClients, "ListSamlClients", "GET", "/%s/identity/v3/clients/saml", {200, 0}, false,
              "[]string"},
    Operation{ID::kGetSamlClient, "GetSamlClient", "GET", "/%s/identity/v3/clients/saml/%s", {200, 0}, false,
              "SamlClientInfo"},
    Operation{ID::kUpdateSamlClient, "UpdateSamlClient", "PUT", "/%s/identity/v3/clients/saml/%s", {200, 0}, true,
              "SamlClientInfo"},
    Operation{ID::kDeleteSamlClient, "DeleteSamlClient", "DELETE", "/%s/identity/v3/clients/saml/%s", {204, 0}, false,
              ""},
    Operation{ID::kListOktaAppsAsAdmin, "ListOktaAppsAsAdmin", "GET", "/system/identity/v3/admin/okta/apps", {200, 0},
              false, "OktaAppList"},
    Operation{ID::kGetOktaAppAsAdmin, "GetOktaAppAsAdmin", "GET", "/system/identity/v3/admin/okta/apps/%s", {200, 0},
              false, "OktaApp"},
    Operation{ID::kUpdateOktaAppAsAdmin, "UpdateOktaAppAsAdmin", "PUT", "/system/identity/v3/admin/okta/apps/%s",
              {200, 0}, true, "OktaApp"},
    Operation{ID::kGetOktaClientAsAdmin, "GetOktaClientAsAdmin", "GET", "/system/identity/v3/admin/okta/clients/%s",
              {200, 0}, false, "OIDCClient"},
    Operation{ID::kUpdateOktaClientAsAdmin, "UpdateOktaClientAsAdmin", "PUT",
              "/system/identity/v3/admin/okta/clients/%s", {200, 0}, true, "OIDCClient"},
    Operation{ID::kDeleteOktaClientAsAdmin, "DeleteOktaClientAsAdmin", "DELETE",
              "/system/identity/v3/admin/okta/clients/%s", {204, 0}, false, ""},
    Operation{ID::kRegisterOktaClientAsAdmin, "RegisterOktaClientAsAdmin", "POST",
              "/system/identity/v3/admin/okta/clients", {201, 0}, true, "OIDCClient"},
};

// The decoder holds out by reference, so the target must outlive the send call; the methods below
// pass a local variable for this. The type of out selects the UnmarshalJSON overload, which lets
// one helper serve structs and lists alike.
httpx::Decoder decoderFor(auto& out) {
  return [&out](std::string_view body) -> Error {
    auto v = json::Parse(body);
    if (!v.ok()) return v.error();
    return UnmarshalJSON(*v, out);
  };
}

// Drops the unused slots: {204, 200} stays as it is, while {201, 0} becomes just 201.
std::vector<int> acceptedOf(const Operation& op) {
  std::vector<int> out;
  for (int s : op.accepted) {
    if (s != 0) out.push_back(s);
  }
  return out;
}

// Yields 0 when err gives no identity error, which matches neither the 404 nor the 409 that
// EnsureDorraResourceGroupExists looks for.
int statusOf(const Error& err) {
  const httpx::IdentityError* e = httpx::AsIdentityError(httpx::IdentityErrorFrom(err));
  return e ? e->StatusCode : 0;
}

// An error wins over the value, so a result that was only partly decoded does not reach the
// caller.
template <class T>
Result<T> call(const Client& c, Error err, T value) {
  (void)c;
  if (err) return err;
  return value;
}

}  // namespace

// One cache serves every Client in the process. It is allocated once and not deleted, so it stays
// usable while other static objects are being destroyed at exit.
authn::ResponseCache& jwkCache() {
  static authn::ResponseCache* cache = new authn::ResponseCache();
  return *cache;
}

// Accepts either a single key or an object with a "keys" list, because keyURL can name one key or
// the whole set. The url serves only the error message. Success means at least one key.
Result<std::vector<jose::Jwk>> decodeSigningKeys(std::string_view body, std::string_view url) {
  // The single-key reading comes first; when it fails, its error is dropped and the body is parsed
  // again as a set.
  if (auto one = jose::ParseJwk(body); one.ok()) return std::vector<jose::Jwk>{std::move(*one)};
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return errors::Errorf("jwks: cannot read %s as a key set", json::TypeName(doc->type()));
  std::vector<jose::Jwk> out;
  // A missing or null "keys" is not an error at this point; it leaves out empty and ends in the
  // "no signing keys" error below.
  if (const json::Value* keys = doc->Find("keys"); keys && !keys->is_null()) {
    if (!keys->is_array()) return errors::Errorf("jwks: cannot read %s as a list of keys", json::TypeName(keys->type()));
    for (const json::Value& k : keys->as_array()) {
      auto jwk = jose::JwkFromJSON(k);
      // One unreadable key fails the whole set; the keys read before it are not returned.
      if (!jwk.ok()) return jwk.error();
      out.push_back(std::move(*jwk));
    }
  }
  if (out.empty()) return errors::Errorf("jwks: no signing keys returned from %s", url);
  return out;
}

std::span<const Operation> Operations() { return kOperations; }
const Operation& OperationOf(OperationID id) { return kOperations[static_cast<size_t>(id)]; }

// Only stores settings and builds the transport; no request is sent here. Options is taken by
// value, so its strings can be moved out.
Client NewClient(std::string token, ServerOptions options) {
  Client c;
  c.token_ = std::move(token);
  // Copied rather than moved, because the transport built below still needs the scheme.
  c.scheme_ = options.Scheme;
  // An explicit HttpClient comes first, then Via, then the shared client, the last two in their
  // OneAttempt form. The choice goes into transport_, which fetches signing keys and builds URLs;
  // the calls made by send are given via_ instead.
  lib::http::RoundTripperPtr http =
      options.HttpClient ? options.HttpClient : (options.Via ? *options.Via : httpx::SharedClient()).OneAttempt();
  c.transport_ = httpx::NewHTTPTransport(options.Scheme, options.Host, options.Port, http);
  c.via_ = options.Via;
  c.issuer_ = std::move(options.Issuer);
  c.tenant_ = std::move(options.Tenant);
  c.rgid_ = std::move(options.RGID);
  c.keyID_ = std::move(options.KeyID);
  return c;
}

Result<std::string> Client::RequestURL(std::string_view path, const std::vector<std::string>& args) const {
  return transport_.BuildURL(path, args);
}

// With tenant "t1" and group "g1" the path is /t1/dorra/v1/rg/g1/.well-known/jwks.json/, ending in
// a slash when no key ID is set; with key ID "k1" it ends in jwks.json/k1.
Result<std::string> Client::keyURL() const {
  if (keyID_.empty()) return RequestURL("/%s/dorra/v1/rg/%s/.well-known/jwks.json/", {tenant_, rgid_});
  return RequestURL("/%s/dorra/v1/rg/%s/.well-known/jwks.json/%s", {tenant_, rgid_, keyID_});
}

// A configured issuer takes precedence: the keys are then found through its OpenID configuration,
// and the tenant, group and key ID options play no part. Otherwise the URL comes from keyURL, and
// a failure to build it is returned before any fetch.
Result<std::vector<jose::Jwk>> Client::GetSigningKeys(const Context& ctx) {
  if (!issuer_.empty()) return authn::FetchSigningKeysViaOpenIDConfig(ctx, jwkCache(), transport_, issuer_);
  auto url = keyURL();
  if (!url.ok()) return url.error();
  return authn::FetchSigningKeys(ctx, jwkCache(), transport_, *url, nullptr, decodeSigningKeys);
}

// Chooses between issuer and key URL just as GetSigningKeys does and uses the same cache, but
// passes kid on so that a single key comes back.
Result<jose::Jwk> Client::GetSigningKey(const Context& ctx, std::string_view kid) {
  if (!issuer_.empty()) return authn::FetchSigningKeyViaOpenIDConfig(ctx, jwkCache(), transport_, issuer_, kid);
  auto url = keyURL();
  if (!url.ok()) return url.error();
  return authn::FetchSigningKey(ctx, jwkCache(), transport_, *url, nullptr, decodeSigningKeys, kid);
}

// Common path of the API methods. The number of args must match the placeholders in op.path. body,
// query and out may be null when the operation has no use for them, and what they point to has to
// live only until this returns.
Error Client::send(const Context& ctx, const Operation& op, const std::vector<std::string>& args,
                   const json::Value* body, const httpx::Params* query, const httpx::Decoder& out) const {
  Context c = requestx::WithClientOperationContext(ctx, kDorraComponent, op.name);
  // Checked before the URL is built and the token is passed on, so any scheme other than exactly
  // "https" ends the call with no request made.
  if (scheme_ != "https") return errors::Errorf("dorra: refusing to send a token over %q", scheme_);
  auto url = RequestURL(op.path, args);
  if (!url.ok()) return url.error();
  const std::vector<int> accepted = acceptedOf(op);
  const json::Value none;
  // The helpers take different inputs. GET is not given the accepted codes from the table, so
  // changing them in a GET row does not alter the call.
  if (op.method == "GET") return httpx::GetJSON(c, token_, *url, query, out, via_);
  // POST expects a single status, the first in the row, which is 201 for each POST in the table.
  if (op.method == "POST") return httpx::PostJSON(c, token_, *url, body ? *body : none, out, query, accepted[0], via_);
  // PUT passes on the full list of accepted codes but no query, so a query given for a PUT
  // operation would be ignored.
  if (op.method == "PUT") return httpx::PutJSON(c, token_, *url, body ? *body : none, out, accepted, via_);
  // Any other method ends up here as a DELETE, without body, query or decoder. A new kind of
  // method in the table needs its own branch above.
  return httpx::DeleteExpect(c, token_, *url, accepted, via_);
}

// Looks the group up first and creates it only on a 404, so repeated calls succeed once the group
// exists. An existing group is accepted as it is; its service URL is not compared with
// service_url.
Error Client::EnsureDorraResourceGroupExists(const Context& ctx, std::string_view tenant, std::string_view rg,
                                             std::string_view service_url) const {
  if (tenant.empty()) return errors::New("ensure Dorra RG exists: missing tenant");
  if (rg.empty()) return errors::Errorf("ensure Dorra RG exists: missing rg (tenant=%q)", tenant);
  Context c = requestx::WithClientOperationContext(ctx, kDorraComponent, "EnsureDorraResourceGroupExists");
  auto got = GetDorraResourceGroup(c, tenant, rg);
  if (got.ok()) return {};
  // Only a 404 means the group is absent. Any other failure, such as a 403 or an error without a
  // status, is returned rather than answered with a create.
  if (statusOf(got.error()) != 404) return got.error();
  // Tested only now, so a caller may leave service_url empty when the group already exists.
  if (service_url.empty()) {
    return errors::Errorf(
        "ensure Dorra RG exists: missing serviceUrl (tenant=%q, resourceGroup=%q); required to create resource group",
        tenant, rg);
  }
  auto created = CreateDorraResourceGroup(c, tenant, rg, service_url);
  // A 409 means the group appeared between the lookup and the create, for instance through a
  // concurrent caller, so the goal is met.
  if (created.ok() || statusOf(created.error()) == 409) return {};
  return created.error();
}

// The path holds only the tenant; the group name and service URL travel in the body. Empty
// arguments are refused before anything is sent, with a message naming the values already known.
Result<DorraRg> Client::CreateDorraResourceGroup(const Context& ctx, std::string_view tenant, std::string_view rg,
                                                 std::string_view service_url) const {
  if (tenant.empty()) return errors::New("create Dorra RG: missing tenant");
  if (rg.empty()) return errors::Errorf("create Dorra RG: missing rg (tenant=%q)", tenant);
  if (service_url.empty()) return errors::Errorf("create Dorra RG: missing serviceUrl (tenant=%q, rg=%q)", tenant, rg);
  json::Value body = json::Object();
  body.Set("rg", json::Value(rg));
  body.Set("service_url", json::Value(service_url));
  DorraRg out;
  Error e = send(ctx, OperationOf(ID::kCreateDorraResourceGroup), {std::string(tenant)}, &body, nullptr,
                 decoderFor(out));
  return call(*this, e, out);
}

// EnsureDorraResourceGroupExists relies on the error from send coming back unchanged, since it
// reads the 404 from it.
Result<DorraRg> Client::GetDorraResourceGroup(const Context& ctx, std::string_view tenant, std::string_view rg) const {
  if (tenant.empty()) return errors::New("get Dorra RG: missing tenant");
  if (rg.empty()) return errors::Errorf("get Dorra RG: missing rg (tenant=%q)", tenant);
  DorraRg out;
  Error e = send(ctx, OperationOf(ID::kGetDorraResourceGroup), {std::string(tenant), std::string(rg)}, nullptr,
                 nullptr, decoderFor(out));
  return call(*this, e, out);
}

Result<std::vector<DorraRg>> Client::ListDorraResourceGroups(const Context& ctx, std::string_view tenant) const {
  if (tenant.empty()) return errors::New("list Dorra RGs: missing tenant");
  std::vector<DorraRg> out;
  Error e = send(ctx, OperationOf(ID::kListDorraResourceGroups), {std::string(tenant)}, nullptr, nullptr,
                 decoderFor(out));
  return call(*this, e, out);
}

// Both 204 and 200 count as success, as the table row lists them. There is no result to decode, so
// the error from send is the whole answer.
Error Client::DeleteDorraResourceGroup(const Context& ctx, std::string_view tenant, std::string_view rg) const {
  if (tenant.empty()) return errors::New("delete Dorra RG: missing tenant");
  if (rg.empty()) return errors::Errorf("delete Dorra RG: missing rg (tenant=%q)", tenant);
  return send(ctx, OperationOf(ID::kDeleteDorraResourceGroup), {std::string(tenant), std::string(rg)}, nullptr,
              nullptr, nullptr);
}

Result<Jwk> Client::AddDorraResourceGroupPublicKey(const Context& ctx, std::string_view tenant, std::string_view rg,
                                                   const Jwk& key) const {
  json::Value body = MarshalJSON(key);
  Jwk out;
  Error e = send(ctx, OperationOf(ID::kAddDorraResourceGroupPublicKey), {std::string(tenant), std::string(rg)}, &body,
                 nullptr, decoderFor(out));
  return call(*this, e, out);
}

// The reply is an object wrapping the keys; it is decoded as Jwks and only the list inside is
// returned.
Result<std::vector<Jwk>> Client::ListDorraResourceGroupPublicKeys(const Context& ctx, std::string_view tenant,
                                                                  std::string_view rg) const {
  Jwks out;
  Error e = send(ctx, OperationOf(ID::kListDorraResourceGroupPublicKeys), {std::string(tenant), std::string(rg)},
                 nullptr, nullptr, decoderFor(out));
  return call(*this, e, out.Keys);
}

Result<Jwk> Client::GetDorraResourceGroupPublicKey(const Context& ctx, std::string_view tenant, std::string_view rg,
                                                   std::string_view kid) const {
  Jwk out;
  Error e = send(ctx, OperationOf(ID::kGetDorraResourceGroupPublicKey),
                 {std::string(tenant), std::string(rg), std::string(kid)}, nullptr, nullptr, decoderFor(out));
  return call(*this, e, out);
}

Error Client::DeleteDorraResourceGroupPublicKey(const Context& ctx, std::string_view tenant, std::string_view rg,
                                                std::string_view kid) const {
  return send(ctx, OperationOf(ID::kDeleteDorraResourceGroupPublicKey),
              {std::string(tenant), std::string(rg), std::string(kid)}, nullptr, nullptr, nullptr);
}

// Uses the path without a key ID, so a single request addresses the key set of the group rather
// than one key.
Error Client::DeleteDorraResourceGroupPublicKeys(const Context& ctx, std::string_view tenant,
                                                 std::string_view rg) const {
  return send(ctx, OperationOf(ID::kDeleteDorraResourceGroupPublicKeys), {std::string(tenant), std::string(rg)},
              nullptr, nullptr, nullptr);
}

Result<SamlClientInfo> Client::CreateSamlClient(const Context& ctx, std::string_view tenant,
                                                const SamlClientInfo& client) const {
  json::Value body = MarshalJSON(client);
  SamlClientInfo out;
  Error e = send(ctx, OperationOf(ID::kCreateSamlClient), {std::string(tenant)}, &body, nullptr, decoderFor(out));
  return call(*this, e, out);
}

// The reply is a plain JSON list of strings, not a list of SamlClientInfo; details need a
// GetSamlClient call for each name.
Result<std::vector<std::string>> Client::ListSamlClients(const Context& ctx, std::string_view tenant) const {
  std::vector<std::string> out;
  Error e = send(ctx, OperationOf(ID::kListSamlClients), {std::string(tenant)}, nullptr, nullptr, decoderFor(out));
  return call(*this, e, out);
}

Result<SamlClientInfo> Client::GetSamlClient(const Context& ctx, std::string_view tenant,
                                             std::string_view name) const {
  SamlClientInfo out;
  Error e = send(ctx, OperationOf(ID::kGetSamlClient), {std::string(tenant), std::string(name)}, nullptr, nullptr,
                 decoderFor(out));
  return call(*this, e, out);
}

// name fills the path and client the body. The reply is decoded into a fresh value, so the caller
// gets what the server returned and not a copy of client.
Result<SamlClientInfo> Client::UpdateSamlClient(const Context& ctx, std::string_view tenant, std::string_view name,
                                                const SamlClientInfo& client) const {
  json::Value body = MarshalJSON(client);
  SamlClientInfo out;
  Error e = send(ctx, OperationOf(ID::kUpdateSamlClient), {std::string(tenant), std::string(name)}, &body, nullptr,
                 decoderFor(out));
  return call(*this, e, out);
}

Error Client::DeleteSamlClient(const Context& ctx, std::string_view tenant, std::string_view name) const {
  return send(ctx, OperationOf(ID::kDeleteSamlClient), {std::string(tenant), std::string(name)}, nullptr, nullptr,
              nullptr);
}

Result<OktaAppList> Client::ListOktaAppsAsAdmin(const Context& ctx, const std::optional<httpx::Params>& query) const {
  // Kept in a local because send takes the query by pointer; it has to stay alive until the call
  // returns.
  const httpx::Params q = requestx::DefaultParameters(query);
  OktaAppList out;
  Error e = send(ctx, OperationOf(ID::kListOktaAppsAsAdmin), {}, nullptr, &q, decoderFor(out));
  return call(*this, e, out);
}

Result<OktaApp> Client::GetOktaAppAsAdmin(const Context& ctx, std::string_view name) const {
  // An app is kept as raw JSON, so httpx::Into stores the reply directly where the typed methods
  // use decoderFor.
  json::Value out;
  Error e = send(ctx, OperationOf(ID::kGetOktaAppAsAdmin), {std::string(name)}, nullptr, nullptr, httpx::Into(out));
  return call(*this, e, out);
}

// The path argument comes from the app's own "id", which must be a non-empty string: an app with
// the number 7 as its id is refused before any request. The is_object test comes before Find, so
// other JSON kinds end in the same error.
Result<OktaApp> Client::UpdateOktaAppAsAdmin(const Context& ctx, const OktaApp& app) const {
  const json::Value* id = app.is_object() ? app.Find("id") : nullptr;
  if (id == nullptr || !id->is_string() || id->as_string().empty()) {
    return errors::New("update Okta app: the app has no text \"id\"");
  }
  // Starts as a copy of app, so that is what the caller gets if the call succeeds without the
  // decoder writing anything.
  json::Value out = app;
  Error e = send(ctx, OperationOf(ID::kUpdateOktaAppAsAdmin), {std::string(id->as_string())}, &app, nullptr,
                 httpx::Into(out));
  return call(*this, e, out);
}

Result<OIDCClient> Client::GetOktaClientAsAdmin(const Context& ctx, std::string_view name) const {
  OIDCClient out;
  Error e = send(ctx, OperationOf(ID::kGetOktaClientAsAdmin), {std::string(name)}, nullptr, nullptr, decoderFor(out));
  return call(*this, e, out);
}

// client_id is optional in the type but required here, since it becomes the last path segment. The
// check covers both an absent and an empty value and must precede the dereference below.
Result<OIDCClient> Client::UpdateOktaClientAsAdmin(const Context& ctx, const OIDCClient& client) const {
  if (!client.ClientId || client.ClientId->empty()) return errors::New("update Okta client: missing client_id");
  json::Value body = MarshalJSON(client);
  OIDCClient out;
  Error e = send(ctx, OperationOf(ID::kUpdateOktaClientAsAdmin), {*client.ClientId}, &body, nullptr,
                 decoderFor(out));
  return call(*this, e, out);
}

Error Client::DeleteOktaClientAsAdmin(const Context& ctx, std::string_view client_id) const {
  return send(ctx, OperationOf(ID::kDeleteOktaClientAsAdmin), {std::string(client_id)}, nullptr, nullptr, nullptr);
}

// Needs no client_id, unlike the update: the path has no placeholder, hence the empty argument
// list. The returned value is decoded from the reply, so it can hold fields that the caller did
// not set.
Result<OIDCClient> Client::RegisterOktaClientAsAdmin(const Context& ctx, const OIDCClient& client) const {
  json::Value body = MarshalJSON(client);
  OIDCClient out;
  Error e = send(ctx, OperationOf(ID::kRegisterOktaClientAsAdmin), {}, &body, nullptr, decoderFor(out));
  return call(*this, e, out);
}

}  // namespace lib::tavrin::identity::dorra
