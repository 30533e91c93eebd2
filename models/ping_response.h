// PingResponse: the answer of the ping operation, also read by the sidecar
// frame's own health check.
// Not thread-safe for mutation; const access may be shared.
#pragma once

#include <optional>
#include <string>

#include "models/model.h"

namespace models {

struct PingResponse {
  std::string ErrorMessage{};           // "errorMessage", omitted when empty
  std::optional<std::string> Status{};  // "status", required: "healthy", "unhealthy", "unknown"

  AMBRY_MODEL_OPERATIONS(PingResponse);
};

}  // namespace models
