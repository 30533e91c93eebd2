// The budget of open server-side cursors. Every cursor kept across requests
// (backup export, input lookup) holds one reader connection in a
// transaction of its own until it closes, so their number is bounded per
// tenant and in all; the rest of the database's connections stay with
// ordinary requests. The limits are cfg::Db.MaxOpenCursors and
// cfg::Db.MaxOpenCursorsPerTenant, read at each Acquire; 0 or less means
// no limit.
// Thread-safe: the counts are locked; a CursorSlot is owned by one entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/errors/result.h"

namespace ambry::handlers {

class CursorSlots;

// One counted cursor; gives its place back when released or destroyed.
class CursorSlot {
 public:
  CursorSlot() = default;
  CursorSlot(CursorSlot&& other) noexcept;
  CursorSlot& operator=(CursorSlot&& other) noexcept;
  CursorSlot(const CursorSlot&) = delete;
  CursorSlot& operator=(const CursorSlot&) = delete;
  ~CursorSlot();

  void Release();

 private:
  friend class CursorSlots;
  CursorSlot(std::shared_ptr<CursorSlots> owner, std::string tenant);

  std::shared_ptr<CursorSlots> owner_;
  std::string tenant_;
};

class CursorSlots : public std::enable_shared_from_this<CursorSlots> {
 public:
  // A place for one more cursor of the tenant, or ExceededQueryLimit (429)
  // when the tenant or the process already holds its limit.
  lib::Result<CursorSlot> Acquire(std::string_view tenant);

  int64_t Open() const;
  int64_t OpenFor(std::string_view tenant) const;

 private:
  friend class CursorSlot;
  void release(const std::string& tenant);

  mutable std::mutex mu_;
  int64_t open_ = 0;                                       // guarded by mu_
  std::map<std::string, int64_t, std::less<>> perTenant_;  // guarded by mu_; no zero counts
};

// The process's budget, shared by both cursor registries.
std::shared_ptr<CursorSlots> DefaultCursorSlots();

}  // namespace ambry::handlers
