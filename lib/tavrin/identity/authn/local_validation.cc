/*
 * Validates tokens with signing keys held in memory and leaves to a remote validator those it
 * cannot judge. DoValidation first runs validateClaims, which reads tenant and subject without
 * checking the signature, then validateLocally, which checks signature, issuer, audience and time
 * and caches the result until the token expires. The key map, last error and last attempt time are
 * shared under mux_. They are filled by the first fetch, the periodic task, requests that find the
 * last fetch failed, and lookups of an unknown kid. Key source calls run outside mux_, so a slow
 * endpoint does not hold up readers.
 */
#include "lib/tavrin/identity/authn/local_validation.h"

#include <algorithm>
#include <cctype>

#include "lib/http/headers.h"
#include "lib/jose/claims.h"
#include "lib/observability/logging/context.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/authn/algorithms.h"
#include "lib/tavrin/identity/authn/errors.h"
#include "lib/tavrin/identity/authn/signed_token.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::authn {
namespace {

namespace logging = observability::logging;

// Host and port of an issuer as written; nullopt when it is not a URL at
// all (blanks, control bytes, a bad escape); empty without a scheme.
std::optional<std::string> issuerHost(std::string_view issuer) {
  for (size_t i = 0; i < issuer.size(); ++i) {
    const auto c = static_cast<unsigned char>(issuer[i]);
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
    // A percent sign needs two hex digits after it: "a%20" passes, while "a%2" fails because the
    // text ends too early.
    if (c == '%' && (i + 2 >= issuer.size() || !std::isxdigit(static_cast<unsigned char>(issuer[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(issuer[i + 2])))) {
      return std::nullopt;
    }
  }
  const size_t sep = issuer.find("://");
  if (sep == std::string_view::npos) return std::string();
  std::string_view authority = issuer.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

int64_t unixSeconds(lib::runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Copies Info into a new object, so the two entries share nothing; a null entry stays null instead
// of being dereferenced.
std::shared_ptr<const cacheValue> cloneCacheValue(const std::shared_ptr<const cacheValue>& v) {
  if (!v) return nullptr;
  return std::make_shared<const cacheValue>(cacheValue{v->Info});
}

// An interval of zero or less selects the default. The fetch state starts out as failed, so until
// a fetch succeeds the handler counts as having no keys.
LocalValidationHandler::LocalValidationHandler(lib::runtime::Runtime& rt, std::shared_ptr<SigningKeySource> key_source,
                                               LocalValidationOptions options)
    : rt_(rt),
      keySource_(std::move(key_source)),
      issuers_(std::move(options.Issuers)),
      audiences_(std::move(options.Audiences)),
      fetch_interval_(options.FetchInterval > std::chrono::nanoseconds::zero() ? options.FetchInterval
                                                                              : DefaultFetchInterval),
      retry_interval_(options.RetryInterval > std::chrono::nanoseconds::zero() ? options.RetryInterval
                                                                              : DefaultRetryInterval),
      fetchErr_(ErrJwkNotFetched()),
      cache_(rt, defaultTypedTTLCacheCleanupInterval, cloneCacheValue) {}

// The periodic task holds a raw pointer to this handler, so it is stopped before any member is
// destroyed.
LocalValidationHandler::~LocalValidationHandler() { fetcher_.Stop(); }

Result<std::unique_ptr<LocalValidationHandler>> NewLocalValidationHandler(lib::runtime::Runtime& rt,
                                                                          std::shared_ptr<SigningKeySource> key_source,
                                                                          LocalValidationOptions options) {
  if (options.Issuers.empty()) return ErrNoIssuers();
  auto h = std::unique_ptr<LocalValidationHandler>(new LocalValidationHandler(rt, std::move(key_source), std::move(options)));
  // A failed first fetch is not the constructor's failure: it stays in the
  // fetch state, and the first request tries again.
  (void)h->fetchJWKs(Context());
  LocalValidationHandler* self = h.get();
  h->fetcher_ = rt.StartPeriodic("periodicKeyFetcher", h->retry_interval_, [self](const Context& ctx) {
    self->periodicKeyFetcher(logging::NewContext(ctx, logging::From(ctx), "component", "periodicKeyFetcher"));
  });
  return h;
}

// Fetches the full list without holding the lock, then records the outcome. On failure only the
// error and the attempt time change and the old keys stay usable. On success the map is replaced
// as a whole, so keys gone from the list are dropped; of two keys with one kid the later wins.
Error LocalValidationHandler::fetchJWKs(const Context& ctx) {
  Result<std::vector<jose::Jwk>> keys = keySource_->GetSigningKeys(ctx);
  if (!keys.ok()) logging::From(ctx).Error(keys.error(), "Failed to fetch JWKs");
  std::unique_lock lock(mux_);
  lastFetchAttempt_ = rt_.Now();
  if (!keys.ok()) {
    fetchErr_ = keys.error();
    return fetchErr_;
  }
  fetchErr_ = Error();
  auto& map = jwks_.emplace();
  for (jose::Jwk& k : *keys) map.insert_or_assign(k.kid(), std::move(k));
  return {};
}

// Copies the three values under one lock, so they belong to the same moment.
LocalValidationHandler::FetchState LocalValidationHandler::fetchState() const {
  std::shared_lock lock(mux_);
  return FetchState{!jwks_.has_value(), lastFetchAttempt_, fetchErr_};
}

// Returns a copy, which stays valid when a fetch replaces the map after the lock is released.
std::optional<jose::Jwk> LocalValidationHandler::jwkForID(std::string_view kid) const {
  std::shared_lock lock(mux_);
  if (!jwks_) return std::nullopt;
  auto it = jwks_->find(kid);
  if (it == jwks_->end()) return std::nullopt;
  return it->second;
}

// Adds one key found by its kid and keeps the others, creating the map if no full fetch has
// succeeded yet. The next full fetch replaces the map, so the key then lasts only if the list has
// it too.
void LocalValidationHandler::storeKey(jose::Jwk key) {
  std::unique_lock lock(mux_);
  if (!jwks_) jwks_.emplace();
  jwks_->insert_or_assign(key.kid(), std::move(key));
  fetchErr_ = Error();
  lastFetchAttempt_ = rt_.Now();
}

// Limits the fetches that requests trigger: one at a time, and at most one per retry interval.
// Callers that find the lock taken return at once and go on with the keys there are.
void LocalValidationHandler::refetchAfterFailure(const Context& ctx) {
  std::unique_lock lock(refetch_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another request is fetching
  const lib::runtime::SteadyTime now = rt_.Now();
  if (last_sync_refetch_ && now - *last_sync_refetch_ < retry_interval_) return;
  // Set before the fetch, so a failed attempt also starts the waiting time.
  last_sync_refetch_ = now;
  (void)fetchJWKs(ctx);
}

void LocalValidationHandler::periodicKeyFetcher(const Context& ctx) {
  const FetchState state = fetchState();
  const logging::Logger log = logging::From(ctx);
  log.Debug("Jwk retry ticker fired, evaluating state", "fetchErr", state.fetchErr, "lastFetch",
            std::chrono::duration_cast<std::chrono::milliseconds>(rt_.Now() - state.lastFetchAttempt), "fetchInterval",
            fetch_interval_);
  // Ticks come at the retry interval, but a healthy state is left alone until it is older than the
  // fetch interval. With a retry of 1 min and a fetch interval of 60, the tick at 60 min does
  // nothing and the one at 61 fetches; after a failure every tick fetches.
  if (!state.absent && !state.fetchErr && rt_.Now() - state.lastFetchAttempt <= fetch_interval_) return;
  log.Info("Attempting to re-fetch jwk");
  if (Error err = fetchJWKs(ctx)) log.Error(err, "Failed to fetch jwks from Okta");
}

std::vector<std::string> LocalValidationHandler::trustedIssuers(std::string_view tenant) const {
  std::vector<std::string> out = issuers_;
  for (const std::string& issuer : issuers_) {
    if (std::optional<std::string> host = issuerHost(issuer)) {
      out.push_back("https://" + std::string(tenant) + "." + *host);
    }
  }
  return out;
}

Result<jose::Jws> LocalValidationHandler::validateClaims(std::string_view token) const {
  Result<jose::Jws> jws = ParseSignedJWT(token);
  if (!jws.ok()) return jws.error();
  Result<runtime::ClaimsInfo> claims = runtime::DecodeClaims(jws->payload());
  if (!claims.ok()) return claims.error();
  // Tenant is checked before subject, so a token lacking both reports the missing tenant, the one
  // error that DoValidation passes on to the remote validator.
  if (claims->Tenant.empty()) return ErrTenantMissing();
  if (claims->Subject.empty()) return ErrSubjectMissing();
  return jws;
}

Result<runtime::ValidateInfo> LocalValidationHandler::validateLocally(const Context& ctx, std::string_view token,
                                                                      const jose::Jws& parsed) {
  const logging::Logger log = logging::From(ctx);
  // A hit skips signature and claims checks. The key is the whole token text, so a token with any
  // other signature misses.
  if (std::optional<std::shared_ptr<const cacheValue>> hit = cache_.Get(token); hit && *hit) return (*hit)->Info;

  // While the last full fetch failed, held keys stay in use; a request
  // waits on a fetch only when there is nothing to validate with.
  FetchState state = fetchState();
  if (state.fetchErr) {
    refetchAfterFailure(ctx);
    // The state is read again because the refetch, or another request, may have brought keys
    // meanwhile.
    if (fetchState().absent) {
      log.Error(state.fetchErr, "The jwk has not been fetched, cannot attempt local validation");
      return ErrJwkNotFetched();
    }
  }

  // The algorithm is fixed here and not left to the token's header, and an empty kid is refused
  // before it can cause a lookup.
  if (parsed.alg() != jose::Algorithm::kRS256 || parsed.kid().empty()) return ErrJwkSignAlg();
  std::optional<jose::Jwk> key = jwkForID(parsed.kid());
  if (!key) {
    // A kid not held may belong to a newly rotated key, so the source is asked for it. The caller
    // sees any failure as a bad token.
    Result<jose::Jwk> fetched = keySource_->GetSigningKey(ctx, parsed.kid());
    if (!fetched.ok()) return ErrBadJwt();
    storeKey(*fetched);
    key = std::move(*fetched);
  }
  // The signature must hold before the claims below are used to decide anything.
  if (Error err = parsed.Verify(*key)) return err;
  Result<json::Value> claims = jose::DecodeClaims(parsed.payload());
  if (!claims.ok()) return claims.error();
  Result<runtime::ClaimsInfo> info = runtime::DecodeClaims(parsed.payload());
  if (!info.ok()) return info.error();

  const lib::runtime::WallTime now = rt_.WallNow();
  // This error stands when no trusted issuer equals the token's issuer, as the loop then never
  // replaces it.
  Error claims_err = errors::New("token has invalid issuer");
  // The tenant comes from the signed token, and the issuer must match one entry character for
  // character. The first match decides, even when its claims check fails.
  for (const std::string& issuer : trustedIssuers(info->Tenant)) {
    if (issuer != info->Issuer) continue;
    jose::Expected want;
    want.issuer = issuer;
    want.time = now;
    want.audiences = audiences_;
    claims_err = jose::ValidateClaims(*claims, want, kClaimsLeeway);
    if (claims_err) {
      log.Info("Unsuccessful validation attempt", "error", claims_err, "issuer", issuer);
    } else {
      log.Debug("Successfully validated the claims of the token");
    }
    break;
  }
  if (claims_err) return httpx::NewIdentityError(401, "Unauthorized", claims_err.Message());

  runtime::ValidateInfo out;
  out.Name = lib::http::LowerAscii(info->Subject);
  out.ClientId = lib::http::LowerAscii(info->ClientID);
  out.Groups = info->Groups;
  // "exp" is required above, so every accepted token has one.
  const int64_t ttl = static_cast<int64_t>(*info->Expiry) - unixSeconds(now);
  // The leeway can let through a token that has just expired. With "exp" 1000, a time of 940
  // caches it for 60 s; at 1003 the difference is -3, so it is accepted but not cached.
  if (ttl > 0) {
    cache_.Set(std::string(token), std::make_shared<const cacheValue>(cacheValue{out}), std::chrono::seconds(ttl));
  }
  return out;
}

// The flag in the outcome is true when the local check decided and false when the remote validator
// did. The tenant argument is for the remote call and the log; the local check uses the tenant in
// the token.
ValidationOutcome DoValidation(const Context& ctx, const RemoteValidator& remote, LocalValidationHandler* handler,
                               std::string_view tenant, std::string_view token) {
  const logging::Logger log = logging::From(ctx);
  if (handler == nullptr) {
    log.Info("Skip local validation, local validator is not configured", "tenant", tenant);
    return {remote(ctx, tenant), false};
  }
  Result<jose::Jws> parsed = handler->validateClaims(token);
  if (!parsed.ok()) {
    if (parsed.error().Is(ErrTenantMissing())) {
      log.Info("Skip local validation, tenant claim is missing", "tenant", tenant, "error", parsed.error());
      return {remote(ctx, tenant), false};
    }
    // Any other defect is final and is not sent on to the remote validator. The caller gets a
    // plain unauthorized error, while the cause goes to the log.
    log.Info("Skip local validation, pre-validation failed", "error", parsed.error());
    return {runtime::ErrUnauthorized(), true};
  }
  Result<runtime::ValidateInfo> info = handler->validateLocally(ctx, token, *parsed);
  if (!info.ok()) {
    log.Info("Failed to validate token locally", "error", info.error());
    return {runtime::ErrUnauthorized(), true};
  }
  return {std::move(info), true};
}

}  // namespace lib::tavrin::identity::authn
