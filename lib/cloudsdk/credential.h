// A secret text that never shows in its printed form.
// Thread-safe: immutable once built.
#pragma once

#include <ostream>
#include <string>
#include <utility>

namespace lib::cloudsdk {

class Credential {
 public:
  Credential() = default;
  explicit Credential(std::string secret) : secret_(std::move(secret)) {}

  std::string String() const { return "XXXXX"; }
  const std::string& ClearText() const { return secret_; }

  friend std::ostream& operator<<(std::ostream& os, const Credential& c) { return os << c.String(); }

 private:
  std::string secret_;
};

}  // namespace lib::cloudsdk
