// Validation failures of the API models and the failure list that collects
// them. The REST layer's binders produce the same kinds for parameters.
// Thread-safe: failures are immutable values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/error.h"

namespace models {

// Validation codes of the API runtime.
inline constexpr int kCodeRequired = 602;
inline constexpr int kCodeTooLong = 603;
inline constexpr int kCodeTooShort = 604;
inline constexpr int kCodeEnumFail = 606;
inline constexpr int kCodeTooManyItems = 611;
inline constexpr int kCodeTooFewItems = 612;
inline constexpr int kCodeCompositeList = 422;

// One failed check of a value: a code, the value's name (a path joined by
// "."), where it was ("body", "query", ...) and the message.
class ValidationFailure : public lib::errors::Failure {
 public:
  ValidationFailure(int code, std::string name, std::string in, std::string message)
      : code_(code), name_(std::move(name)), in_(std::move(in)), message_(std::move(message)) {}

  std::string Message() const override { return message_; }
  int Code() const { return code_; }
  const std::string& Name() const { return name_; }
  const std::string& In() const { return in_; }

 private:
  int code_;
  std::string name_;
  std::string in_;
  std::string message_;
};

// A list of failures (code 422, "validation failure list"); members may be
// failure lists themselves.
class CompositeFailure : public lib::errors::Failure {
 public:
  explicit CompositeFailure(std::vector<lib::Error> members, int code = kCodeCompositeList,
                            std::string message = "validation failure list")
      : code_(code), message_(std::move(message)), members_(std::move(members)) {}

  // The list's message followed by one line per member.
  std::string Message() const override;
  int Code() const { return code_; }
  const std::string& ListMessage() const { return message_; }
  const std::vector<lib::Error>& Members() const { return members_; }

 private:
  int code_;
  std::string message_;
  std::vector<lib::Error> members_;
};

// Constructors of the model checks' failures; `in` is "body" for models.
lib::Error Required(std::string_view name, std::string_view in);
lib::Error TooShort(std::string_view name, std::string_view in, int64_t min);
lib::Error EnumFail(std::string_view name, std::string_view in, const std::vector<std::string>& allowed);
lib::Error TooFewItems(std::string_view name, std::string_view in, int64_t min);

// Nothing when `failures` is empty, else one CompositeFailure of them.
lib::Error CompositeValidation(std::vector<lib::Error> failures);

// A copy of `failure` with `prefix` and "." put in front of its name and of
// its message; failure lists get the prefix on each member.
lib::Error WithNamePrefix(const lib::Error& failure, std::string_view prefix);

}  // namespace models
