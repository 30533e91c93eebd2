// The identity entries of a request context: values stored under text keys
// (two keys with the same text are the same key) and read back by type, so
// an entry of one type is not found as another (a TokenTypeDetail is not
// plain text). Also the library's common error values.
// Thread-safe: contexts and the error values are immutable.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"

namespace lib::tavrin::identity::runtime {

struct ContextKey {
  std::string Key;
  bool operator==(const ContextKey&) const = default;
};

inline const ContextKey IdentityClientContextKey{"identityClient"};
inline const ContextKey IdentityClientIDContextKey{"identityClientId"};
inline const ContextKey IdentityPrincipalNameContextKey{"identityPrincipalName"};
inline const ContextKey IdentityPrincipalPermissionsContextKey{"identityPrincipalPermissions"};
inline const ContextKey IdentityCacheControlKey{"identityCacheControl"};
inline const ContextKey IdentityKindContextKey{"identityKind"};
inline const ContextKey IdentityGroupsContextKey{"identityGroups"};
inline const ContextKey IdentityCapabilitiesContextKey{"identityCapabilities"};
inline const ContextKey IdentityTenantContextKey{"identityTenant"};
inline const ContextKey IdentityTokenTypeDetailContextKey{"identityTokenTypeDetail"};
inline const ContextKey IdentityAuthorizationSourceContextKey{"identityAuthorizationSource"};
inline const ContextKey IdentityOstrelClientContextKey{"identityAuthorizationSource"};
inline const ContextKey IdentitySubjectTypeContextKey{"identitySubjectType"};
inline const ContextKey IdentityUsernameContextKey{"identityUsername"};
inline const ContextKey IdentityIssuerContextKey{"identityIssuer"};

namespace detail {
struct Entry {
  std::string key;
  std::any value;
  std::shared_ptr<const Entry> parent;
};
inline const lib::ContextKey<std::shared_ptr<const Entry>> kEntries;
const std::any* Find(const Context& ctx, std::string_view key);
}  // namespace detail

// A child of ctx holding value under key; the value is stored as the type
// given (an interface is stored as its shared_ptr).
template <class T>
Context WithValue(const Context& ctx, const ContextKey& key, T value) {
  const std::shared_ptr<const detail::Entry>* head = ctx.Value(detail::kEntries);
  auto entry = std::make_shared<const detail::Entry>(
      detail::Entry{key.Key, std::any(std::move(value)), head ? *head : nullptr});
  return ctx.WithValue(detail::kEntries, std::shared_ptr<const detail::Entry>(std::move(entry)));
}

// The value stored under key when it has exactly type T; otherwise
// err_if_absent.
template <class T>
Result<T> ValueFrom(const Context& ctx, const ContextKey& key, const Error& err_if_absent) {
  if (const std::any* v = detail::Find(ctx, key.Key)) {
    if (const T* t = std::any_cast<T>(v)) return *t;
  }
  return err_if_absent;
}

const Error& ErrNoTokenSet();
const Error& ErrNoClientSet();
const Error& ErrNoCacheControlSet();
const Error& ErrNoClientIDSet();
const Error& ErrNoPrincipalNameSet();
const Error& ErrNoKindSet();
const Error& ErrNoPrincipalPermissionsSet();
const Error& ErrNoTokenPermissionsSet();
const Error& ErrNoGroupsSet();
const Error& ErrNoCapabilitiesSet();
const Error& ErrNoTenantSet();
const Error& ErrUnauthorized();
const Error& ErrInvalidTokenType();
const Error& ErrInvalidTokenTypeDetail();

}  // namespace lib::tavrin::identity::runtime
