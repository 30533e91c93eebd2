// Local validation of Pellix tokens: a handler that holds the key set of
// its key source (fetched once at construction, then kept fresh by a
// runtime task), validates RS256 tokens against its issuers and their
// tenant issuers, and remembers validated tokens until they expire; and
// DoValidation, which chooses between it and a remote validator.
// Thread-safe: all methods may be called concurrently; the key state has
// one read-write lock and no lock is held while fetching.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/jose/jws.h"
#include "lib/runtime/runtime.h"
#include "lib/tavrin/identity/authn/key_source.h"
#include "lib/tavrin/identity/authn/typed_ttl_cache.h"
#include "lib/tavrin/identity/runtime/model.h"

namespace lib::tavrin::identity::authn {

struct LocalValidationOptions {
  std::vector<std::string> Issuers;  // must not be empty
  std::chrono::nanoseconds FetchInterval{0};  // <= 0: DefaultFetchInterval
  std::chrono::nanoseconds RetryInterval{0};  // <= 0: DefaultRetryInterval
  // When not empty, a token's "aud" must name one of them.
  std::vector<std::string> Audiences;
};

// What the validation cache holds for one token.
struct cacheValue {
  runtime::ValidateInfo Info;
};
std::shared_ptr<const cacheValue> cloneCacheValue(const std::shared_ptr<const cacheValue>& v);

class LocalValidationHandler {
 public:
  // Runs its key fetcher task on rt, which must outlive the handler; the
  // task stops when the handler is destroyed.
  LocalValidationHandler(lib::runtime::Runtime& rt, std::shared_ptr<SigningKeySource> key_source,
                         LocalValidationOptions options);
  ~LocalValidationHandler();
  LocalValidationHandler(const LocalValidationHandler&) = delete;
  LocalValidationHandler& operator=(const LocalValidationHandler&) = delete;

  // Pre-validation: the token parses, its unverified claims decode, and it
  // names a tenant (ErrTenantMissing) and a subject (ErrSubjectMissing).
  Result<jose::Jws> validateClaims(std::string_view token) const;
  // The validation itself; its failures are the detailed reasons.
  Result<runtime::ValidateInfo> validateLocally(const Context& ctx, std::string_view token, const jose::Jws& parsed);

  // Full key-set fetch; its outcome becomes the fetch state.
  Error fetchJWKs(const Context& ctx);

  struct FetchState {
    bool absent = true;  // no key set yet
    lib::runtime::SteadyTime lastFetchAttempt{};
    Error fetchErr;
  };
  FetchState fetchState() const;

 private:
  friend Result<std::unique_ptr<LocalValidationHandler>> NewLocalValidationHandler(
      lib::runtime::Runtime&, std::shared_ptr<SigningKeySource>, LocalValidationOptions);

  std::optional<jose::Jwk> jwkForID(std::string_view kid) const;
  void storeKey(jose::Jwk key);
  // The synchronous re-fetch of a request while the last full fetch failed:
  // one at a time, at most once per retry interval.
  void refetchAfterFailure(const Context& ctx);
  void periodicKeyFetcher(const Context& ctx);
  std::vector<std::string> trustedIssuers(std::string_view tenant) const;

  lib::runtime::Runtime& rt_;
  const std::shared_ptr<SigningKeySource> keySource_;  // set once
  const std::vector<std::string> issuers_;             // set once
  const std::vector<std::string> audiences_;           // set once
  const std::chrono::nanoseconds fetch_interval_, retry_interval_;

  mutable std::shared_mutex mux_;
  std::optional<std::map<std::string, jose::Jwk, std::less<>>> jwks_;  // guarded by mux_
  Error fetchErr_;                                                     // guarded by mux_
  lib::runtime::SteadyTime lastFetchAttempt_{};                             // guarded by mux_

  std::mutex refetch_mu_;                                  // held by the one synchronous re-fetch
  std::optional<lib::runtime::SteadyTime> last_sync_refetch_;  // guarded by refetch_mu_

  typedTTLCache<std::shared_ptr<const cacheValue>> cache_;
  lib::runtime::Task fetcher_;
};

// ErrNoIssuers when options.Issuers is empty. Otherwise fetches the key set
// once (a failure stays in the fetch state), then starts the fetcher task.
Result<std::unique_ptr<LocalValidationHandler>> NewLocalValidationHandler(lib::runtime::Runtime& rt,
                                                                          std::shared_ptr<SigningKeySource> key_source,
                                                                          LocalValidationOptions options);

// Validates token in the caller's place: (context, tenant) -> info.
using RemoteValidator = std::function<Result<runtime::ValidateInfo>(const Context& ctx, std::string_view tenant)>;

struct ValidationOutcome {
  Result<runtime::ValidateInfo> info;
  bool local = false;  // the token took the local road
};

// Without a handler, or for a token without a tenant claim: the remote
// validator's answer. Otherwise local validation only, every failure
// ErrUnauthorized (the reason is logged), never a remote call.
ValidationOutcome DoValidation(const Context& ctx, const RemoteValidator& remote, LocalValidationHandler* handler,
                               std::string_view tenant, std::string_view token);

}  // namespace lib::tavrin::identity::authn
