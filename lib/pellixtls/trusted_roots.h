// The fixed bundle of public root authorities that the identity library's
// HTTP client trusts: each root's subject, decimal serial number and PEM
// text, checked once (a root that does not parse ends the process).
// Thread-safe: immutable data, built before first use.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lib::pellixtls {

struct TrustedRoot {
  std::string_view subject;  // "CN=ISRG Root X1,O=Internet Security Research Group,C=US"
  std::string_view serial;   // decimal
  std::string_view pem;
};

// The roots of the bundle, in their fixed order.
std::span<const TrustedRoot> TrustedRoots();

// Every root's PEM text, one after the other: the root set for TLS clients.
const std::string& TrustedRootsPEM();

}  // namespace lib::pellixtls
