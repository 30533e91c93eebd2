// Secret records: a user name and password kept in a secret store or
// handed out by a credentials fetcher, and their stored JSON form.
//
// A Secret's printed and logged forms never show its password: formatting
// ("%v", "%#v") and log fields write "<redacted>" in its place.
// Thread-safe: Secret is a plain value; its metadata is immutable and shared.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/format/format.h"

namespace lib::sql::secrets {

// Store-specific data kept beside a secret value (the cloud store keeps the
// version id of the value it read or wrote).
class SecretMetadata {
 public:
  virtual ~SecretMetadata() = default;
  // A source-like notation naming the type and its fields.
  virtual std::string Diagnostic() const = 0;
};

struct Secret {
  std::string Username;
  std::string Password;
  // When the stored value was created: the version's creation date (cloud
  // store) or the file's modification time (file store). Not stored.
  std::chrono::system_clock::time_point CreationTime{};
  // Not stored; absent for secrets that did not come from the cloud store.
  std::shared_ptr<const SecretMetadata> metadata;

  // True when both the user name and the password are empty.
  bool Empty() const { return Username.empty() && Password.empty(); }
};

// True when the secret is absent or empty.
inline bool Empty(const std::optional<Secret>& s) { return !s.has_value() || s->Empty(); }

// "<nil>" for no metadata, else its diagnostic notation.
std::string MetadataText(const std::shared_ptr<const SecretMetadata>& metadata);

// The stored form: {"username":...,"password":...}, compact, with "<", ">"
// and "&" inside strings written as \u003c, \u003e and \u0026.
std::string EncodeSecret(const Secret& s);

// Reads the stored form. Unknown keys are ignored, missing keys give empty
// texts and the literal null gives an empty secret; other documents than an
// object or null, and non-text values of the two keys, are refused.
lib::Result<Secret> DecodeSecret(std::string_view text);

// Formatting: "%v" gives {Username:alice Password:<redacted>}, "%#v"
// secrets.Secret{Username:"alice", Password:"<redacted>"}. An empty password
// shows as empty.
void AppendFormatted(std::string& out, const Secret& s, const lib::format::Spec& spec);
std::string_view FormatTypeName(const Secret& s);

// Log field value: {"username":"alice","password":"<redacted>"}.
void AppendLogValue(std::string& out, const Secret& s);

}  // namespace lib::sql::secrets
