// The failures that the request cycle raises while it checks and binds a
// request: validation failures of request values (codes 601-612, 415, 406)
// and parse failures (400). The error writer answers them by kind and code.
// Thread-safe: failures are immutable values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/json/value.h"
#include "models/validation.h"

namespace restapi::operations {

inline constexpr int kCodeInvalidType = 601;
inline constexpr int kCodePattern = 605;
inline constexpr int kCodeBelowMinimum = 609;
inline constexpr int kCodeUnsupportedMediaType = 415;
inline constexpr int kCodeNotAcceptable = 406;

// A validation failure of one request value: besides code, name, location
// and message it keeps the offending value and, for media-type failures, the
// allowed media types.
class RequestValueFailure : public models::ValidationFailure {
 public:
  RequestValueFailure(int code, std::string name, std::string in, lib::json::Value value, std::string message,
                      std::vector<std::string> allowed = {})
      : models::ValidationFailure(code, std::move(name), std::move(in), std::move(message)),
        value_(std::move(value)),
        allowed_(std::move(allowed)) {}

  const lib::json::Value& Value() const { return value_; }
  const std::vector<std::string>& Allowed() const { return allowed_; }

 private:
  lib::json::Value value_;
  std::vector<std::string> allowed_;
};

// Each message starts with the name and, when `in` is not empty, " in " and
// the location.
lib::Error InvalidType(std::string_view name, std::string_view in, std::string_view type, std::string_view raw);
lib::Error Required(std::string_view name, std::string_view in, lib::json::Value value);
lib::Error TooLong(std::string_view name, std::string_view in, int64_t max, std::string_view value);
lib::Error TooShort(std::string_view name, std::string_view in, int64_t min, std::string_view value);
lib::Error PatternMismatch(std::string_view name, std::string_view in, std::string_view pattern,
                           std::string_view value);
lib::Error BelowMinimum(std::string_view name, std::string_view in, int64_t min, int64_t value);
lib::Error TooManyItems(std::string_view name, std::string_view in, int64_t max, int64_t count);
lib::Error TooFewItems(std::string_view name, std::string_view in, int64_t min, int64_t count);
lib::Error UnsupportedMediaType(std::string_view media_type, std::span<const std::string> allowed);
lib::Error NotAcceptable(std::string_view accept, std::span<const std::string> available);
// A request value that could not be read: "parsing <name> <in> from <value
// quoted> failed, because <reason>".
lib::Error ParseError(std::string_view name, std::string_view in, std::string_view value, const lib::Error& reason);

// "[a b]": media types as failure messages list them.
std::string MediaTypeList(std::span<const std::string> types);

}  // namespace restapi::operations
