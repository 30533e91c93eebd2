// The records of the tenant event stream: an announced tenant operation as
// read, and the acknowledgement written back for its sender.
// Thread-safe: plain values and pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/result.h"

namespace ambry {

inline constexpr std::string_view kTenantDelete = "tenant_delete";
inline constexpr std::string_view kTenantDeleteDone = "tenant_delete_done";

// "deleteTenant" for both deletion actions, the action itself otherwise.
std::string_view OperationString(std::string_view action);

struct TenantMessage {
  std::string TenantID;
  std::string Action;
  std::string RequestID;
  std::optional<std::string> Time;  // as sent, RFC 3339
  std::optional<std::chrono::system_clock::time_point> ParsedTime;
};

// A JSON object (or null) whose keys match the fields without regard to
// case, an exact match first; unknown keys are ignored, null leaves a field
// empty. Any other JSON type, or a "Time" that is not RFC 3339 text, fails.
lib::Result<TenantMessage> parseMessage(std::string_view body);

// The acknowledgement's JSON bytes, keys in a fixed order, "<", ">" and "&"
// escaped.
std::string NotificationJSON(const TenantMessage& m, std::string_view serviceID, std::string_view status);

}  // namespace ambry
