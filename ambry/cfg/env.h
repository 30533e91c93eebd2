// Environment access of the configuration loader. The loader reads through
// an EnvSource so that start-up reads the process environment and tests a
// map. Failures name the variable; the caller ends start-up with them.
// Not thread-safe: used on the start-up path only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/error.h"
#include "lib/errors/result.h"

namespace ambry::cfg {

// The name of an environment variable.
using EnvKey = std::string_view;

class EnvSource {
 public:
  virtual ~EnvSource() = default;
  // The variable's value (possibly empty), nullopt when unset.
  virtual std::optional<std::string> Lookup(EnvKey key) const = 0;
  virtual void Set(EnvKey key, std::string_view value) = 0;
};

// The process environment under an in-memory overlay: Set writes only the
// overlay (setenv would race with getenv on other threads) and Lookup sees
// the overlay first. Thread-safe.
EnvSource& ProcessEnv();

using EnvVars = std::map<std::string, std::string, std::less<>>;

// A fixed set of variables.
class MapEnv : public EnvSource {
 public:
  MapEnv() = default;
  explicit MapEnv(EnvVars vars) : vars_(std::move(vars)) {}
  std::optional<std::string> Lookup(EnvKey key) const override;
  void Set(EnvKey key, std::string_view value) override { vars_.insert_or_assign(std::string(key), value); }

 private:
  EnvVars vars_;
};

// A variable that is missing or does not parse. Its message names the
// variable: "Missing required environment variable AMBRYSERVICE_X: configuration error".
class EnvFailure : public lib::errors::Failure {
 public:
  EnvFailure(std::string what, std::string variable, std::string reason)
      : what_(std::move(what)), variable_(std::move(variable)), reason_(std::move(reason)) {}
  std::string Message() const override { return what_ + " " + variable_ + ": " + reason_; }
  // "Missing required environment variable", "Environment variable can't be parsed into int64".
  const std::string& What() const { return what_; }
  const std::string& Variable() const { return variable_; }
  // "configuration error" or the parser's error.
  const std::string& Reason() const { return reason_; }

 private:
  std::string what_;
  std::string variable_;
  std::string reason_;
};

inline constexpr std::string_view kMissingVariable = "Missing required environment variable";
inline constexpr std::string_view kNotAnInt64 = "Environment variable can't be parsed into int64";

// A base-10 signed 64-bit integer (optional sign); the error says why not.
lib::Result<int64_t> ParseInt64(std::string_view text);
// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
lib::Result<bool> ParseBool(std::string_view text);

// The variable's value, also when empty; missing is a failure.
lib::Result<std::string> GetenvRequired(const EnvSource& env, EnvKey key);
lib::Result<int64_t> GetenvRequiredInt64(const EnvSource& env, EnvKey key);
// The variable's value when set (also empty), else def.
std::string GetenvOptional(const EnvSource& env, EnvKey key, std::string_view def);
// def when unset; otherwise the value parsed (empty text does not parse).
lib::Result<int64_t> GetenvOptionalInt64(const EnvSource& env, EnvKey key, int64_t def);

}  // namespace ambry::cfg
