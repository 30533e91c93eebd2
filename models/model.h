// The operations every API model has: Validate (its rules; nothing or one
// failure list), ContextValidate (nothing context-dependent: always succeeds),
// ToJSON/FromJSON over lib::json values, and MarshalBinary/UnmarshalBinary
// over JSON text. UnmarshalBinary leaves the model unchanged on failure.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"

#define AMBRY_MODEL_OPERATIONS(Type)                            \
  lib::Error Validate() const;                                  \
  lib::Error ContextValidate() const { return {}; }             \
  lib::json::Value ToJSON() const;                              \
  static lib::Result<Type> FromJSON(const lib::json::Value& v); \
  std::string MarshalBinary() const;                            \
  lib::Error UnmarshalBinary(std::string_view text);            \
  bool operator==(const Type&) const = default
