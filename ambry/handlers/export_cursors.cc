/*
 * Keeps a database cursor open between export requests, together with the position it has reached
 * and its deadline. A fetch passes records to a sink under the entry's mutex, then moves the
 * marker and the deadline. An entry ends through close or expire: whichever sets closed_ first
 * takes it out of the registry, closes the cursor and releases the slot, in that order and with
 * the mutex already free.
 */
#include "ambry/handlers/export_cursors.h"

#include <optional>
#include <utility>

#include "ambry/errors/ambry_error.h"
#include "lib/format/format.h"
#include "lib/json/value.h"

namespace ambry::handlers {
namespace {

// The JSON string value of the first carried member named name.
lib::Result<std::optional<std::string>> markerField(const Record& r, std::string_view name) {
  // Stops at the shorter of the two lists, so a key without a value counts as absent. Absence is a
  // success with no value, apart from the errors for bad JSON or a non-string.
  for (size_t i = 0; i < r.Keys.size() && i < r.Values.size(); ++i) {
    if (r.Keys[i] != name) continue;
    lib::Result<lib::json::Value> v = lib::json::Parse(r.Values[i]);
    if (!v.ok()) return v.error();
    if (!v->is_string()) return lib::errors::Errorf("json: cannot unmarshal %s into string",
                                                    lib::json::TypeName(v->type()));
    return std::optional<std::string>(std::string(v->as_string()));
  }
  return std::optional<std::string>();
}

// The owner and key of a record handed out.
lib::Result<ExportCursorMarker> markerOf(const Record& r) {
  lib::Result<std::optional<std::string>> key = markerField(r, "_key");
  if (!key.ok()) return key.error();
  lib::Result<std::optional<std::string>> user = markerField(r, "_user");
  if (!user.ok()) return user.error();
  // Only absent fields fail here; an empty string is present and passes.
  if (!*key || !*user) {
    return errors::New("ServerError", lib::format::Sprintf("backup cursor response missing %s/%s marker fields",
                                                           "_user", "_key"));
  }
  return ExportCursorMarker{std::move(**user), std::move(**key)};
}

}  // namespace

ExportCursorKey exportCursorKey(std::string tenant, std::string collection, std::string cursorId) {
  return ExportCursorKey{std::move(tenant), std::move(collection), std::move(cursorId)};
}

const lib::Error& ErrExportCursorClosed() {
  static const lib::Error err = errors::New("ServerUnavailable", "backup cursor was closed while this request continued it");
  return err;
}

// The registry is held by reference and must outlive the entry. The timer is not armed here;
// newExportCursorEntry does that.
exportCursorEntry::exportCursorEntry(ExportCursorRegistry& registry, ExportCursorKey key,
                                     std::shared_ptr<Cursor> cursor, std::string lastUser, std::string lastKey,
                                     CursorSlot slot)
    : registry_(registry),
      key_(std::move(key)),
      cursor_(std::move(cursor)),
      lastUser_(std::move(lastUser)),
      lastKey_(std::move(lastKey)),
      slot_(std::move(slot)) {}

exportCursorEntry::~exportCursorEntry() = default;

std::shared_ptr<exportCursorEntry> newExportCursorEntry(ExportCursorRegistry& registry, ExportCursorKey key,
                                                        std::shared_ptr<Cursor> cursor, std::string lastUser,
                                                        std::string lastKey, CursorSlot slot) {
  auto e = std::make_shared<exportCursorEntry>(registry, std::move(key), std::move(cursor), std::move(lastUser),
                                               std::move(lastKey), std::move(slot));
  const lib::runtime::SteadyTime at = lib::runtime::AddSaturating(registry.clock().Now(), exportCursorLifetime);
  // Held while deadline and timer are set, so an expire call from another thread waits until both
  // are in place.
  std::lock_guard lock(e->mu_);
  e->expiresAt_ = at;
  e->timer_ = ExpiryTimer(registry.clockPtr(), at, e, &exportCursorEntry::expire);
  return e;
}

// Without a marker the request goes on from wherever the cursor stands. With one, both parts must
// match: at ("u1","k5") a request naming ("u1","k4") gets false, and CursorStep closes the entry
// and declares a new cursor after k4.
bool exportCursorEntry::mayContinue(bool markerSent, std::string_view lastUser, std::string_view lastKey) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  return !markerSent || (lastUser == lastUser_ && lastKey == lastKey_);
}

lib::Result<std::vector<Record>> exportCursorEntry::fetch(const lib::Context& ctx, int64_t count) {
  std::vector<Record> records;
  lib::Result<int64_t> n = fetchTo(ctx, count, [&records](Record& r) {
    // Copied, not moved: fetchTo still needs the record's fields for the marker.
    records.push_back(r);
    return lib::Error();
  });
  if (!n.ok()) return n.error();
  return records;
}

lib::Result<int64_t> exportCursorEntry::fetchTo(const lib::Context& ctx, int64_t count, const CursorSink& sink) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrExportCursorClosed();
  std::optional<Record> last;
  bool sinkFailed = false;
  lib::Result<int64_t> n = cursor_->FetchTo(ctx, count, [&](Record& r) -> lib::Error {
    // Records without the marker fail before the first one is written.
    if (!last) {
      if (lib::Result<ExportCursorMarker> m = markerOf(r); !m.ok()) return m.error();
    }
    lib::Error err = sink(r);
    // Sink and cursor failures both come back through n; this flag tells them apart for the
    // deadline below.
    sinkFailed = static_cast<bool>(err);
    last = std::move(r);
    return err;
  });
  // Runs also when the fetch failed, so the marker follows the records already handed out. A fetch
  // without records leaves it unchanged.
  if (last) {
    lib::Result<ExportCursorMarker> m = markerOf(*last);
    if (!m.ok()) return m.error();
    lastUser_ = std::move(m->lastUser);
    lastKey_ = std::move(m->lastKey);
  }
  // Only the deadline moves; the timer stays as armed, and expire picks up the later time.
  if (n.ok() || sinkFailed) expiresAt_ = lib::runtime::AddSaturating(registry_.clock().Now(), exportCursorLifetime);
  return n;
}

ExportCursorMarker exportCursorEntry::marker() {
  std::lock_guard lock(mu_);
  return ExportCursorMarker{lastUser_, lastKey_};
}

lib::Error exportCursorEntry::close(const lib::Context& ctx) {
  // Declared outside the locked block so that the timer is destroyed after mu_ is released; expire
  // takes the same mutex.
  std::unique_ptr<OneShotTimer> timer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return lib::Error();
    closed_ = true;
    if (timer_) timer_->Stop();
    timer = std::move(timer_);
  }
  registry_.CompareAndDelete(key_, this);
  // Needs no lock: closed_ is set, so no later fetch reaches the cursor. The slot is released even
  // if this fails.
  lib::Error err = cursor_ ? cursor_->Close(ctx) : lib::Error();
  slot_.Release();
  return err;
}

// Returns the time to try again, or nothing when done. Armed for second 600, with a fetch ending
// at 500, it finds the deadline at 1100 and returns that; at the deadline itself it closes.
std::optional<lib::runtime::SteadyTime> exportCursorEntry::expire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    if (expiresAt_ > registry_.clock().Now()) return expiresAt_;
    closed_ = true;
  }
  registry_.CompareAndDelete(key_, this);
  // No request is waiting here, so the call gets a fresh context and its error is dropped.
  if (cursor_) (void)cursor_->Close(lib::Context());
  slot_.Release();
  return std::nullopt;
}

ExportCursorRegistry& DefaultExportCursors() {
  static ExportCursorRegistry* registry = new ExportCursorRegistry();  // lives as long as the process
  return *registry;
}

}  // namespace ambry::handlers
