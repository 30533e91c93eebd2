// Principals of the in-memory identity service.
#include <mutex>
#include <shared_mutex>

#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/mocks/client.h"

namespace lib::tavrin::identity::mocks {
namespace {

// Sets the name alone, so a label given at creation does not come back in the answer.
runtime::Principal named(std::string name) {
  runtime::Principal p;
  p.Name = std::move(name);
  return p;
}

// A service principal is always named by the service.
Result<std::string> principalName(std::string_view name, std::string_view kind) {
  // Any other kind, the empty one included, keeps the name as given. For "service", "robot" is
  // refused with 400 and an empty name gets a generated one.
  if (kind != "service") return std::string(name);
  if (!name.empty()) return httpx::NewIdentityError(400, "", "Principal name must not be set for kind 'service'");
  return NewMockIdentifier();
}

}  // namespace

Result<runtime::Principal> mockAPIClient::CreatePrincipal(const Context& ctx, std::string_view principal,
                                                          std::string_view kind,
                                                          const std::optional<trova::ECJwk>& key) const {
  return CreatePrincipalWithLabel(ctx, principal, kind, "", key);
}

Result<runtime::Principal> mockAPIClient::CreatePrincipalWithLabel(const Context&, std::string_view principal,
                                                                   std::string_view kind, std::string_view label,
                                                                   const std::optional<trova::ECJwk>&) const {
  // Held from the name check to the insertion, so two callers cannot both find a name free and add
  // it.
  std::unique_lock lock(state().mux);
  Result<std::string> name = principalName(principal, kind);
  if (!name.ok()) return name.error();
  if (state().getMockPrincipal(*name) != nullptr) return ErrMockConflict();
  // No token and no kind, whatever kind was asked for: such a principal
  // never validates.
  MockPrincipal p;
  // Copied, not moved, because the name is needed once more for the answer after p has gone into
  // the table.
  p.Name = *name;
  p.Label = std::string(label);
  state().Principals.push_back(std::move(p));
  return named(std::move(*name));
}

Result<runtime::Principal> mockAPIClient::GetPrincipal(const Context&, std::string_view principal) const {
  std::shared_lock lock(state().mux);
  const MockPrincipal* p = state().getMockPrincipal(principal);
  // A different error from the one DeletePrincipal gives for a missing name; the tests tell the
  // two apart.
  if (p == nullptr) return ErrMockNotFoundTrovaError();
  return named(p->Name);
}

Error mockAPIClient::DeletePrincipal(const Context&, std::string_view principal) const {
  std::unique_lock lock(state().mux);
  const MockPrincipal* p = state().getMockPrincipal(principal);
  if (p == nullptr) return ErrMockNotFound();
  // Turns the pointer into an index: for the second entry p - data() is 1, so begin() + 1 is
  // erased. This holds only while getMockPrincipal returns a pointer into this very vector.
  state().Principals.erase(state().Principals.begin() + (p - state().Principals.data()));
  return Error();
}

}  // namespace lib::tavrin::identity::mocks
