/*
 * Picks the policy object for a token in up to two steps: the token type first, then, where the
 * type alone does not settle it, the detail read from the same token. PolicyForToken is the entry
 * for a raw token and hands the detail to TokenPolicyFor. A failure of either step is returned as
 * it came.
 */
#include "lib/tavrin/identity/tokens/selection.h"

#include "lib/tavrin/identity/runtime/context.h"
#include "lib/tavrin/identity/tokens/dorra_policy.h"
#include "lib/tavrin/identity/tokens/ostrel_policy.h"
#include "lib/tavrin/identity/tokens/pellix_policy.h"

namespace lib::tavrin::identity::tokens {

Result<TokenPolicyPtr> TokenPolicyFor(const runtime::TokenTypeDetail& detail, const ValidationOptions& options) {
  const std::string& d = detail.value;
  // Not reached through PolicyForToken, since ParseTokenTypeDetailFromToken does not yield
  // "pellix".
  if (d == "pellix") return TokenPolicyPtr(std::make_shared<pellixTokenPolicy>(options.LocalValidationHandler));
  if (d == "dorra") return TokenPolicyPtr(std::make_shared<dorraTokenPolicy>(options));
  if (d == "ostrel.vu" || d == "ostrel.qo" || d == "ostrel.zurn") {
    return TokenPolicyPtr(std::make_shared<ostrelTokenPolicy>(options));
  }
  return runtime::ErrInvalidTokenTypeDetail();
}

Result<TokenPolicyPtr> PolicyForToken(std::string_view token, const ValidationOptions& options) {
  Result<runtime::TokenType> type = TokenTypeFrom(token, options);
  if (!type.ok()) return type.error();
  if (type->value == "JWT") return TokenPolicyPtr(std::make_shared<pellixTokenPolicy>(options.LocalValidationHandler));
  if (type->value == "at+jwt" || type->value == "Ostrel.interactive") {
    Result<runtime::TokenTypeDetail> detail = ParseTokenTypeDetailFromToken(token);
    if (!detail.ok()) return detail.error();
    // A copy, as options is const and belongs to the caller. The type is settled by now, so the
    // resolver is dropped too.
    ValidationOptions rest = options;
    rest.LocalValidationHandler = nullptr;
    rest.TokenResolver = nullptr;
    return TokenPolicyFor(*detail, rest);
  }
  return runtime::ErrInvalidTokenType();
}

}  // namespace lib::tavrin::identity::tokens
