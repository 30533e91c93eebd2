// ErrorResponse: the body of every error answer of the API.
// Not thread-safe for mutation; const access may be shared.
#pragma once

#include <optional>
#include <string>

#include "models/model.h"

namespace models {

struct ErrorResponse {
  std::optional<std::string> Code{};     // "code", required
  std::optional<std::string> Message{};  // "message", required

  AMBRY_MODEL_OPERATIONS(ErrorResponse);
};

}  // namespace models
