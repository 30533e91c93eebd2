// The export cursor registry: the open backup-export cursors, one per
// (tenant, collection, cursor id), each with the owner and key of the last
// record handed out and a sliding 600 s expiry on the runtime clock.
// Thread-safe: the map is locked; an entry's mutex serialises its fetches
// and its close, so close and expire wait for a running fetch. Each entry
// holds a place in the cursor budget (cursor_slots.h) until it closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ambry/cursor.h"
#include "ambry/handlers/cursor_registry.h"
#include "ambry/handlers/cursor_slots.h"
#include "ambry/handlers/one_shot_timer.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/clock.h"

namespace ambry::handlers {

inline constexpr std::chrono::seconds exportCursorLifetime{600};
inline constexpr int64_t exportCursorDefaultCount = 50000;
inline constexpr int64_t exportCursorBatchSizeMB = 16;

// The values themselves, not a joined text: a "/" inside one of them cannot
// name another tenant's cursor.
struct ExportCursorKey {
  std::string tenant;
  std::string collection;
  std::string cursorId;
  auto operator<=>(const ExportCursorKey&) const = default;
};
ExportCursorKey exportCursorKey(std::string tenant, std::string collection, std::string cursorId);

// What fetch gives for an entry closed meanwhile (replaced by a concurrent
// request, or expired): not the end of the export.
const lib::Error& ErrExportCursorClosed();

// The owner and key of the last record handed out; both empty before the
// first record of a cursor that started at the beginning.
struct ExportCursorMarker {
  std::string lastUser;
  std::string lastKey;
  bool empty() const { return lastUser.empty() && lastKey.empty(); }
};

class exportCursorEntry;
using ExportCursorRegistry = CursorRegistry<ExportCursorKey, exportCursorEntry>;

class exportCursorEntry : public std::enable_shared_from_this<exportCursorEntry> {
 public:
  exportCursorEntry(ExportCursorRegistry& registry, ExportCursorKey key, std::shared_ptr<Cursor> cursor,
                    std::string lastUser, std::string lastKey, CursorSlot slot);
  ~exportCursorEntry();

  // The next records; the marker and the expiry move on success. A closed
  // entry gives ErrExportCursorClosed.
  lib::Result<std::vector<Record>> fetch(const lib::Context& ctx, int64_t count);
  // fetch handing each record to sink as it arrives; gives the number
  // handed out. The marker follows every record handed out, also when sink
  // fails; the expiry moves unless the cursor failed.
  lib::Result<int64_t> fetchTo(const lib::Context& ctx, int64_t count, const CursorSink& sink);
  ExportCursorMarker marker();
  // Closes once; later calls do nothing.
  lib::Error close(const lib::Context& ctx);
  // Whether a request with this marker (none: both empty and !sent) may go on.
  bool mayContinue(bool markerSent, std::string_view lastUser, std::string_view lastKey);

  const ExportCursorKey& key() const { return key_; }

 private:
  friend std::shared_ptr<exportCursorEntry> newExportCursorEntry(ExportCursorRegistry&, ExportCursorKey,
                                                                  std::shared_ptr<Cursor>, std::string, std::string,
                                                                  CursorSlot);
  std::optional<lib::runtime::SteadyTime> expire();

  ExportCursorRegistry& registry_;
  const ExportCursorKey key_;
  std::mutex mu_;
  std::shared_ptr<Cursor> cursor_;
  std::string lastUser_;
  std::string lastKey_;
  lib::runtime::SteadyTime expiresAt_;
  std::unique_ptr<OneShotTimer> timer_;
  bool closed_ = false;
  CursorSlot slot_;  // given back by whoever closes the entry, after the cursor
};

// Builds the entry with its expiry armed; it is not stored.
std::shared_ptr<exportCursorEntry> newExportCursorEntry(ExportCursorRegistry& registry, ExportCursorKey key,
                                                        std::shared_ptr<Cursor> cursor, std::string lastUser,
                                                        std::string lastKey, CursorSlot slot = {});

// The process's registry (system clock), for handlers given none.
ExportCursorRegistry& DefaultExportCursors();

}  // namespace ambry::handlers
