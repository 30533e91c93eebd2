/*
 * Looks up identity entries in a context and defines the shared error values. Entries form a
 * linked list whose head sits in the context under one key; WithValue in the header puts a new
 * entry in front and Find walks back through the parents. Missing entries are reported with code
 * 422, authorization and token type failures with 401.
 */
#include "lib/tavrin/identity/runtime/context.h"

#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/httpx/status_text.h"

namespace lib::tavrin::identity::runtime {

// The newest entry wins and hides older ones with the same key, even when its type differs from
// the one ValueFrom wants. The pointer refers into the entry, so it must not outlive the contexts
// that hold it.
const std::any* detail::Find(const Context& ctx, std::string_view key) {
  const std::shared_ptr<const Entry>* head = ctx.Value(kEntries);
  for (const Entry* e = head ? head->get() : nullptr; e != nullptr; e = e->parent.get()) {
    if (e->key == key) return &e->value;
  }
  return nullptr;
}

namespace {
Error identityError(int code, const char* message) {
  return httpx::NewIdentityError(code, std::string(httpx::StatusText(code)), message);
}
}  // namespace

// A function-local static is built on the first call, which is thread-safe and independent of
// initialization order between source files.
#define IDENTITY_ERROR(name, code, message)       \
  const Error& name() {                           \
    static const Error e = identityError(code, message); \
    return e;                                     \
  }

IDENTITY_ERROR(ErrNoTokenSet, 422, "no token set")
IDENTITY_ERROR(ErrNoClientSet, 422, "no api client set on the context")
IDENTITY_ERROR(ErrNoCacheControlSet, 422, "no cache control value set on the context")
IDENTITY_ERROR(ErrNoClientIDSet, 422, "no client id set on the context")
IDENTITY_ERROR(ErrNoPrincipalNameSet, 422, "no principal name set on the context")
IDENTITY_ERROR(ErrNoKindSet, 422, "no auth kind set on the context")
IDENTITY_ERROR(ErrNoPrincipalPermissionsSet, 422, "no principal permissions set on the context")
IDENTITY_ERROR(ErrNoTokenPermissionsSet, 422, "no token permissions set on the context")
IDENTITY_ERROR(ErrNoGroupsSet, 422, "no groups set on the context")
IDENTITY_ERROR(ErrNoCapabilitiesSet, 422, "no capabilities set on the context")
IDENTITY_ERROR(ErrNoTenantSet, 422, "no tenant set on the context")
IDENTITY_ERROR(ErrUnauthorized, 401, "unauthorized")
IDENTITY_ERROR(ErrInvalidTokenType, 401, "no token type available or invalid")
IDENTITY_ERROR(ErrInvalidTokenTypeDetail, 401, "no token_type available or invalid")

#undef IDENTITY_ERROR

}  // namespace lib::tavrin::identity::runtime
