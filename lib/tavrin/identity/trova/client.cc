/*
 * Carries out the Trova operations from their descriptions: a method picks an OperationID, and
 * send turns that entry into a URL, a body kind, a status and a log text, then calls the matching
 * verb of apiClient. The token methods build a form and go through sendToken, while
 * ListMemberPermissions and GetTrovaSigningKeys use apiClient's own reads. Plain copies of a
 * Client share one apiClient, so CloneWithTenant and CloneWithToken give the clone its own before
 * they change it.
 */
#include "lib/tavrin/identity/trova/client.h"

#include "lib/observability/logging/context.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/pellix_api/urls.h"
#include "lib/tavrin/identity/requestx/requestx.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::trova {

namespace json = lib::json;
namespace logging = lib::observability::logging;
using runtime::PermissionSet;
using runtime::ValidateInfo;

namespace {

// Picks the UnmarshalJSON overload by the type of out, so a further result type needs only an
// overload of its own.
Error decodeInto(const json::Value& v, auto& out) { return UnmarshalJSON(v, out); }

// The decoder keeps a reference to out, so out must outlive the request it is passed to. The
// callers here hold it in a local variable across the whole send. A body that does not parse
// leaves out untouched.
httpx::Decoder decoderFor(auto& out) {
  return [&out](std::string_view body) -> Error {
    auto v = json::Parse(body);
    if (!v.ok()) return v.error();
    return decodeInto(*v, out);
  };
}

// Null clears the member, which differs from a member that is absent and keeps its earlier value.
Error textMember(const json::Value& v, std::string_view name, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return errors::Errorf("json: cannot read %s as a text for %q", json::TypeName(v.type()), name);
  out = std::string(v.as_string());
  return {};
}

}  // namespace

// A JSON null changes nothing. The fields are read into a copy that replaces out only at the end,
// so an error in one member does not leave out half filled.
Error UnmarshalJSON(const json::Value& v, UserCodeValidateInfo& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return errors::Errorf("json: cannot read %s as a user code", json::TypeName(v.type()));
  UserCodeValidateInfo got = out;
  // The slots point into got and must be used before it is moved from.
  const std::pair<std::string_view, std::optional<std::string>*> fields[] = {
      {"country", &got.Country}, {"device", &got.Device},     {"ip_address", &got.IPAddress},
      {"principal", &got.Principal}, {"scope", &got.Scope}, {"tenant", &got.Tenant},
      {"user_code", &got.UserCode}};
  // Names match without regard to case, and unknown ones are skipped. If "Scope" and "scope" both
  // occur, the one visited later wins.
  for (const auto& [name, value] : v.as_object()) {
    for (const auto& [field, slot] : fields) {
      if (lib::http::EqualFold(name, field)) {
        if (Error e = textMember(value, field, *slot)) return e;
        break;
      }
    }
  }
  out = std::move(got);
  return {};
}

// Only the first option counts, and only part of it: its tenant and region when not empty, and its
// multi-region flag and hooks as they are. Scheme, hosts and ports come from config even if the
// option sets them.
Client newClientFromServerConfig(std::string_view token, const cfg::IdentityServerConfig& config,
                                 const std::vector<ServerOptions>& options) {
  ServerOptions o{config.Scheme, config.Host, config.Port, config.AuthHost, config.AuthPort, "", "", false};
  if (!options.empty()) {
    const ServerOptions& first = options.front();
    if (!first.Tenant.empty()) o.Tenant = first.Tenant;
    if (!first.Region.empty()) o.Region = first.Region;
    o.EnableMultiRegion = first.EnableMultiRegion;
    o.Via = first.Via;
    o.Requests = first.Requests;
  }
  // The values are positional and must follow the order of clientConfig's fields. The two nullptr
  // entries are HttpClient and JwkCache, so the core gets its default client and a key cache of
  // its own.
  clientConfig core{o.Scheme, o.Host, o.Port, o.AuthHost, o.AuthPort, std::string(token), o.Tenant, o.Region,
                    o.EnableMultiRegion, nullptr, nullptr, o.Via, o.Requests};
  Client c;
  c.apiClient_ = std::make_shared<apiClient>(newAPIClient(std::move(core)));
  // Keeps the values as configured, not the core's. With no auth host in config the core reports
  // the API host, while authHost_ stays empty and goes to pellix_api that way.
  c.scheme_ = o.Scheme;
  c.host_ = o.Host;
  c.port_ = o.Port;
  c.authHost_ = o.AuthHost;
  c.authPort_ = o.AuthPort;
  c.region_ = o.Region;
  c.multiRegion_ = o.EnableMultiRegion;
  return c;
}

Client NewDefaultClient(std::string_view token, const std::vector<ServerOptions>& options) {
  return newClientFromServerConfig(token, cfg::IdentityServerConfigOf(utils::CurrentEnvironment()), options);
}

Client NewInternalClient(const Context& ctx, std::string_view token, const cfg::IdentityServerConfig& config,
                         const std::vector<ServerOptions>& options) {
  if (config.Scheme != "https") {
    logging::From(ctx).Warn("Identity services reached without TLS: bearer tokens and signing keys travel in clear",
                            "scheme", config.Scheme, "host", config.Host, "authHost", config.AuthHost);
  }
  // Only the two hooks pass through. A tenant, region or multi-region flag in the options is
  // dropped, so this client is addressed by config alone.
  std::vector<ServerOptions> hooks;
  if (!options.empty()) {
    ServerOptions h;
    h.Via = options.front().Via;
    h.Requests = options.front().Requests;
    hooks.push_back(h);
  }
  return newClientFromServerConfig(token, config, hooks);
}

// The clone gets a core of its own, because setting Tenant on the shared one would redirect this
// client and its other copies. Token, transports and the key cache carry over. Without a core the
// clone has none either.
std::shared_ptr<RuntimeClient> Client::CloneWithTenant(std::string_view tenant) const {
  auto c = std::make_shared<Client>(*this);
  if (apiClient_) {
    c->apiClient_ = std::make_shared<apiClient>(*apiClient_);
    c->apiClient_->Tenant = std::string(tenant);
  }
  return c;
}

// Works like CloneWithTenant, but replaces the token and keeps the tenant. Cached reads of the two
// clients stay apart, since the token is part of the request key.
std::shared_ptr<RuntimeClient> Client::CloneWithToken(std::string_view token) const {
  auto c = std::make_shared<Client>(*this);
  if (apiClient_) {
    c->apiClient_ = std::make_shared<apiClient>(*apiClient_);
    c->apiClient_->Token = std::string(token);
  }
  return c;
}

// Copies the client but not its core, which both go on sharing; only the audience list is
// separate.
Client Client::CloneWithAudience(const std::vector<std::string>& audience) const {
  Client c = *this;
  c.authAudience_ = audience;
  return c;
}

// A configured audience wins whatever the tenant. Otherwise the list holds one entry, the token
// URL of the auth service: its path is "/token" without a tenant and "/acme/token" for "acme".
Result<std::vector<std::string>> Client::Audience(std::string_view tenant) const {
  if (!authAudience_.empty()) return authAudience_;
  Result<std::string> url =
      tenant.empty()
          ? pellix_api::BuildAuthURL(scheme_, authHost_, authPort_, "/token", false, multiRegion_, region_)
          : pellix_api::BuildAuthURL(scheme_, authHost_, authPort_, "/%s/token", false, multiRegion_, region_,
                                     {std::string(tenant)});
  if (!url.ok()) return url.error();
  return std::vector<std::string>{*url};
}

// The tenant parameter has no effect on an auth address. An auth path that names the tenant must
// get it through args, which is why the tenant token methods pass it twice.
Result<std::string> Client::OperationURL(const Operation& op, std::string_view tenant,
                                         const std::vector<std::string>& args) const {
  if (op.address == Address::kAuth) {
    return pellix_api::BuildAuthURL(scheme_, authHost_, authPort_, op.path, true, multiRegion_, region_, args);
  }
  return pellix_api::BuildTenantURL(scheme_, host_, port_, tenant, op.path, multiRegion_, region_, args);
}

// The shared route of the described operations. A missing core returns at once and is not logged;
// a URL that cannot be built goes through err, so it is logged like a failed request when the
// operation has an error_log.
Error Client::send(const Context& ctx, const Operation& op, std::string_view tenant,
                   const std::vector<std::string>& args, const httpx::Params* form,
                   const httpx::Decoder& out) const {
  Context c = op.mark.empty() ? ctx : requestx::WithClientOperationContext(ctx, kTrovaComponent, op.mark);
  if (!apiClient_) return errors::New("trova: client has no HTTP core");
  auto url = OperationURL(op, tenant, args);
  Error err;
  if (!url.ok()) {
    err = url.error();
  } else if (op.body == BodyKind::kForm) {
    // A null form is sent as an empty one, since FormPostJSON takes a reference.
    err = apiClient_->FormPostJSON(c, *url, form ? *form : httpx::Params{}, out, op.status);
  } else if (op.body == BodyKind::kJSONNull) {
    // Posts a JSON null as the body and ignores form.
    err = apiClient_->PostJSON(c, *url, json::Value(), out, nullptr, op.status);
  } else {
    // For a read, form serves as the query and may be null; op.status plays no part.
    err = apiClient_->GetJSON(c, *url, form, out);
  }
  if (err && !op.error_log.empty()) logging::From(c).Error(err, op.error_log);
  return err;
}

Result<TokenInfo> Client::sendToken(const Context& ctx, OperationID id, std::string_view tenant,
                                    const std::vector<std::string>& args, const httpx::Params& form) const {
  TokenInfo out;
  // The decoder writes into out, which is returned only if send succeeds, so a caller never sees a
  // partly decoded token.
  if (Error e = send(ctx, OperationOf(id), tenant, args, &form, decoderFor(out))) return e;
  return out;
}

Result<TokenInfo> Client::CreateToken(const Context& ctx, std::string_view client_id, std::string_view client_secret,
                                      std::string_view grant_type) const {
  httpx::Params form{{"client_id", {std::string(client_id)}},
                     {"client_secret", {std::string(client_secret)}},
                     {"grant_type", {std::string(grant_type)}}};
  return sendToken(ctx, OperationID::kCreateToken, "", {}, form);
}

Result<TokenInfo> Client::CreateTenantToken(const Context& ctx, std::string_view tenant, std::string_view client_id,
                                            std::string_view client_secret, std::string_view grant_type) const {
  httpx::Params form{{"client_id", {std::string(client_id)}},
                     {"client_secret", {std::string(client_secret)}},
                     {"grant_type", {std::string(grant_type)}}};
  return sendToken(ctx, OperationID::kCreateTenantToken, tenant, {std::string(tenant)}, form);
}

// Signs a short-lived assertion about principal and trades it for a token. No client id or secret
// is sent: the signed claims name the principal, and the kid in the token's header names the key.
Result<TokenInfo> Client::createTokenFromClientAssertion(const Context& ctx, OperationID id, std::string_view tenant,
                                                         const ClaimsSigner& signer,
                                                         std::string_view principal) const {
  // The audience follows the tenant unless one was set with CloneWithAudience, so the assertion is
  // normally bound to the URL of the token endpoint.
  auto audience = Audience(tenant);
  if (!audience.ok()) return audience.error();
  json::Array aud;
  for (const auto& a : *audience) aud.push_back(json::Value(a));
  // Five minutes from now in whole seconds, with the fraction cut off: at 1000.7 the claim is
  // 1300. It depends on this machine's clock.
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       (std::chrono::system_clock::now() + std::chrono::seconds(300)).time_since_epoch())
                       .count();
  json::Value claims = json::Object();
  // Issuer and subject are the same, as RFC 7523 asks of a client that authenticates itself.
  claims.Set("iss", json::Value(principal));
  claims.Set("sub", json::Value(principal));
  claims.Set("aud", json::Value(std::move(aud)));
  claims.Set("exp", json::Value(static_cast<int64_t>(exp)));
  // A fresh id per call keeps two assertions made within the same second distinct.
  claims.Set("jti", json::Value(NewUniqueID()));
  auto signed_token = signer.Sign(claims);
  if (!signed_token.ok()) return signed_token.error();
  httpx::Params form{{"client_assertion", {*signed_token}},
                     {"client_assertion_type", {"urn:ietf:params:oauth:client-assertion-type:jwt-bearer"}},
                     {"grant_type", {"client_credentials"}}};
  // The tenant becomes a path argument only when there is one, so the call without a tenant
  // formats its path with no arguments.
  std::vector<std::string> args;
  if (!tenant.empty()) args.emplace_back(tenant);
  return sendToken(ctx, id, tenant, args, form);
}

Result<TokenInfo> Client::CreateTokenFromClientAssertion(const Context& ctx, const ClaimsSigner& signer,
                                                         std::string_view principal) const {
  return createTokenFromClientAssertion(ctx, OperationID::kCreateTokenFromClientAssertion, "", signer, principal);
}

Result<TokenInfo> Client::CreateTenantTokenFromClientAssertion(const Context& ctx, std::string_view tenant,
                                                               const ClaimsSigner& signer,
                                                               std::string_view principal) const {
  return createTokenFromClientAssertion(ctx, OperationID::kCreateTenantTokenFromClientAssertion, tenant, signer,
                                        principal);
}

// Only the grant type is fixed, to the token exchange of RFC 8693. Both tokens come from the
// caller and travel in the form, not as this client's bearer token.
Result<TokenInfo> Client::TokenExchange(const Context& ctx, std::string_view tenant, std::string_view subject_token,
                                        std::string_view actor_token) const {
  httpx::Params form{{"actor_token", {std::string(actor_token)}},
                     {"grant_type", {"urn:ietf:params:oauth:grant-type:token-exchange"}},
                     {"subject_token", {std::string(subject_token)}}};
  return sendToken(ctx, OperationID::kTokenExchange, tenant, {std::string(tenant)}, form);
}

Result<UserCodeValidateInfo> Client::ValidateUserCode(const Context& ctx, std::string_view tenant,
                                                      std::string_view code) const {
  UserCodeValidateInfo out;
  // The code is the path argument, while the tenant is handed on separately for the URL. No form
  // is given, and send takes a null one for every body kind.
  if (Error e = send(ctx, OperationOf(OperationID::kValidateUserCode), tenant, {std::string(code)}, nullptr,
                     decoderFor(out))) {
    return e;
  }
  return out;
}

Error Client::ConsentUserCode(const Context& ctx, std::string_view tenant, std::string_view code,
                              bool consent) const {
  // The choice is sent as the text "true" or "false", since form values are strings. No decoder is
  // passed, so the caller learns only success or failure.
  httpx::Params form{{"consent", {consent ? "true" : "false"}}};
  return send(ctx, OperationOf(OperationID::kConsentUserCode), tenant, {std::string(code)}, &form, nullptr);
}

// The tenant goes into the URL of this one call and leaves the core's Tenant alone. The read goes
// through send, not through apiClient's cached GET.
Result<std::vector<PermissionSet>> Client::GetTokenPermissions(const Context& ctx, std::string_view tenant) {
  std::vector<PermissionSet> out;
  if (Error e = send(ctx, OperationOf(OperationID::kGetTokenPermissions), tenant, {}, nullptr, decoderFor(out))) {
    return e;
  }
  return out;
}

Result<ValidateInfo> Client::ValidateToken(const Context& ctx, std::string_view tenant,
                                           const std::optional<std::vector<std::string>>& include) {
  const Operation& op = OperationOf(OperationID::kValidateToken);
  Context c = requestx::WithClientOperationContext(ctx, kTrovaComponent, op.mark);
  // Checked before anything is sent. A missing core gives the same error as an empty token here,
  // unlike in the other methods.
  if (!apiClient_ || apiClient_->Token.empty()) return runtime::ErrNoTokenSet();
  const std::optional<httpx::Params> query = validateTokenQuery(include);
  ValidateInfo out;
  // The query pointer refers to the local optional, which lives until send has returned; without
  // include names it is null and the URL gets no query.
  if (Error e = send(c, op, tenant, {}, query ? &*query : nullptr, decoderFor(out))) return e;
  return out;
}

Result<PermissionList> Client::ListMemberPermissions(const Context& ctx, std::string_view tenant,
                                                     std::string_view member,
                                                     const std::optional<std::vector<httpx::Params>>& query) {
  if (!apiClient_) return errors::New("trova: client has no HTTP core");
  // Changes the core that plain copies of this client share, because apiClient takes the tenant
  // from its own member. Concurrent calls for different tenants therefore each need a client from
  // CloneWithTenant or CloneWithToken.
  apiClient_->Tenant = std::string(tenant);
  Context c = requestx::WithClientOperationContext(ctx, kTrovaComponent,
                                                   OperationOf(OperationID::kListMemberPermissions).mark);
  return apiClient_->ListMemberPermissions(c, member, query);
}

Result<TrovaPublicKeys> Client::GetTrovaSigningKeys(const Context& ctx) {
  if (!apiClient_) return errors::New("trova: client has no HTTP core");
  auto keys = apiClient_->GetSigningKeys(ctx);
  if (!keys.ok()) return keys.error();
  TrovaPublicKeys out;
  // Only the public JSON of a key is handed on, in the order the core returned the keys.
  for (const auto& k : *keys) out.Keys.push_back(k.PublicJSON());
  return out;
}

// Checks token, not the one this client holds. Only the first option is read; without options the
// tenant is empty and there is no local handler.
Result<ValidateInfo> Client::Validate(const Context& ctx, std::string_view token,
                                      const std::vector<ValidateOptions>& options) const {
  std::string tenant;
  authn::LocalValidationHandler* local = nullptr;
  if (!options.empty()) {
    tenant = options.front().Tenant;
    local = options.front().LocalValidationHandler;
  }
  const Client self = *this;
  // Holds its own copies of the client and the token, so it does not depend on the caller's
  // string_view. Each call makes a clone carrying the token, which leaves this client's token as
  // it was. The cast holds because CloneWithToken creates a Client behind the RuntimeClient
  // pointer.
  authn::RemoteValidator remote = [self, token = std::string(token)](const Context& c, std::string_view t) {
    return std::static_pointer_cast<Client>(self.CloneWithToken(token))->ValidateToken(c, t);
  };
  return authn::DoValidation(ctx, remote, local, tenant, token).info;
}

}  // namespace lib::tavrin::identity::trova
