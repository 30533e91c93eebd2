// The answers of the Trova client that the identity model does not hold: a
// page of permission strings and Trova's signing-key document, with their
// JSON forms, and the JSON forms of the lists the cached GET answers with.
// Thread-safe: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "lib/json/value.h"
#include "lib/tavrin/identity/runtime/model.h"

namespace lib::tavrin::identity::trova {

struct PermissionList {
  std::vector<std::string> Items;       // "items"
  std::optional<std::string> NextLink;  // "nextLink", null on the last page
  bool operator==(const PermissionList&) const = default;
};

struct TrovaPublicKeys {
  std::vector<lib::json::Value> Keys;  // "keys", each a JSON Web Key
};

lib::json::Value MarshalJSON(const PermissionList& p);
Error UnmarshalJSON(const lib::json::Value& v, PermissionList& out);
lib::json::Value MarshalJSON(const std::vector<std::string>& list);
Error UnmarshalJSON(const lib::json::Value& v, std::vector<std::string>& out);
lib::json::Value MarshalJSON(const std::vector<runtime::PermissionSet>& list);
Error UnmarshalJSON(const lib::json::Value& v, std::vector<runtime::PermissionSet>& out);

}  // namespace lib::tavrin::identity::trova
