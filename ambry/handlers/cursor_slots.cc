/*
 * Counts open cursors under one mutex, in all and per tenant, and hands out a move-only slot for
 * each counted place. Acquire checks both limits before it touches a count, so a refusal changes
 * nothing. The slot carries the counter and the tenant name, and gives its place back when it is
 * released, overwritten or destroyed.
 */
#include "ambry/handlers/cursor_slots.h"

#include <utility>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"

namespace ambry::handlers {

CursorSlot::CursorSlot(std::shared_ptr<CursorSlots> owner, std::string tenant)
    : owner_(std::move(owner)), tenant_(std::move(tenant)) {}

CursorSlot::CursorSlot(CursorSlot&& other) noexcept
    : owner_(std::move(other.owner_)), tenant_(std::move(other.tenant_)) {
  other.owner_.reset();
}

CursorSlot& CursorSlot::operator=(CursorSlot&& other) noexcept {
  if (this != &other) {
    // The place already held goes back first; overwriting owner_ without this would leave it
    // counted for good.
    Release();
    owner_ = std::move(other.owner_);
    tenant_ = std::move(other.tenant_);
    other.owner_.reset();
  }
  return *this;
}

CursorSlot::~CursorSlot() { Release(); }

void CursorSlot::Release() {
  // Emptying owner_ before the call makes a second Release, or the destructor after one, do
  // nothing.
  if (std::shared_ptr<CursorSlots> owner = std::exchange(owner_, nullptr)) owner->release(tenant_);
}

lib::Result<CursorSlot> CursorSlots::Acquire(std::string_view tenant) {
  const int64_t limit = cfg::Db.MaxOpenCursors;
  const int64_t tenantLimit = cfg::Db.MaxOpenCursorsPerTenant;
  std::lock_guard lock(mu_);
  auto it = perTenant_.find(tenant);
  const int64_t tenantOpen = it == perTenant_.end() ? 0 : it->second;
  if (tenantLimit > 0 && tenantOpen >= tenantLimit) {
    return errors::New("ExceededQueryLimit", "too many open cursors for tenant");
  }
  if (limit > 0 && open_ >= limit) return errors::New("ExceededQueryLimit", "too many open cursors");
  ++open_;
  if (it == perTenant_.end()) it = perTenant_.emplace(std::string(tenant), 0).first;
  ++it->second;
  return CursorSlot(shared_from_this(), std::string(tenant));
}

void CursorSlots::release(const std::string& tenant) {
  std::lock_guard lock(mu_);
  --open_;
  auto it = perTenant_.find(tenant);
  // A tenant's last cursor removes its entry, so the map does not grow with tenants that hold
  // nothing.
  if (it != perTenant_.end() && --it->second <= 0) perTenant_.erase(it);
}

int64_t CursorSlots::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

int64_t CursorSlots::OpenFor(std::string_view tenant) const {
  std::lock_guard lock(mu_);
  auto it = perTenant_.find(tenant);
  return it == perTenant_.end() ? 0 : it->second;
}

std::shared_ptr<CursorSlots> DefaultCursorSlots() {
  static const std::shared_ptr<CursorSlots> slots = std::make_shared<CursorSlots>();
  return slots;
}

}  // namespace ambry::handlers
