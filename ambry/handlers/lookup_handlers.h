// The handlers of the lookup commands: lookup (records matching rows of key
// values), inputLookup (one query's records, written as they arrive) and
// inputLookupCursor (numbered batches from a cursor in the input-lookup
// registry), with the factory that declares, and after a standby conflict
// re-declares, such a cursor.
// Thread-safe: handlers keep no state besides the registry; a factory's
// captured inputs are never changed after it is built.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ambry/handlers/frame.h"
#include "ambry/handlers/input_lookup_cursors.h"
#include "lib/json/value.h"
#include "restapi/operations/input_lookups.h"
#include "restapi/operations/lookups.h"

namespace ambry::handlers {

namespace ops = restapi::operations;

inline constexpr int64_t inputLookupCursorDefaultBatchSize = 50000;

struct LookupServices {
  // Empty: the process's registry.
  std::shared_ptr<InputLookupCursorRegistry> cursors;
  InputLookupCursorRegistry& registry() const { return cursors ? *cursors : DefaultInputLookupCursors(); }
};

ops::ResponderPtr LookupHandler(const Services& s, ops::LookupParams p);
ops::ResponderPtr InputLookupHandler(const Services& s, ops::InputLookupParams p);
ops::ResponderPtr InputLookupCursorHandler(const Services& s, const LookupServices& l, ops::InputLookupCursorParams p);

lib::json::Value cloneInputLookupQueryValue(const lib::json::Value& v);
inline lib::json::Value cloneInputLookupQuery(const lib::json::Value& q) { return cloneInputLookupQueryValue(q); }

// The cursor's field parameters and the names the answers must lose: with
// recovery on, "_user" and "_key" are asked for so a replacement cursor
// can resume after the last record.
std::pair<std::vector<std::string>, std::unordered_set<std::string>> inputLookupCursorFields(
    const std::vector<std::string>& fields, bool recoveryEnabled);
std::optional<std::string> inputLookupRecordField(const Record& r, std::string_view name);
std::optional<cursorPosition> inputLookupCursorPosition(const std::vector<Record>& records,
                                                        const std::optional<std::string>& fallbackOwner);
inline bool inputLookupCursorLargeBatchOptEnabled(bool largeBatchOn, const cursorPosition& p) {
  return largeBatchOn && !p.valid;
}
void stripInputLookupCursorFields(std::vector<Record>& records, const std::unordered_set<std::string>& names);

}  // namespace ambry::handlers
