// Secret stores: named secrets with a rotation protocol (begin writes a
// pending value; finish makes it current and keeps the old one as previous).
// The service reads its client credentials from one at start; the rotation
// operations are for operators' tools.
//
// Implementations: the cloud store (aws_secrets_manager.h) and the file
// store in the home directory (plaintext_store.h).
// Thread-safe: implementations hold no lock and may be called concurrently;
// the file store gives no protection against two writers of one key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/secrets/secret.h"

namespace lib::sql::secrets {

// The three reads give no secret and no error when the key does not exist;
// callers test the answer with Empty().
class Store {
 public:
  virtual ~Store() = default;

  // Writes secret as the pending value of key; may record store metadata in
  // secret for FinishRotation.
  virtual lib::Error BeginRotation(const lib::Context& ctx, std::string_view key, Secret& secret) = 0;
  virtual lib::Error CreateSecret(const lib::Context& ctx, std::string_view key, const Secret& secret) = 0;
  // A missing secret is not an error.
  virtual lib::Error DeleteSecret(const lib::Context& ctx, std::string_view key) = 0;
  // Makes the pending value current and keeps the current one as previous.
  virtual lib::Error FinishRotation(const lib::Context& ctx, std::string_view key, const Secret& pending,
                                    const Secret& previous) = 0;
  // A new password text.
  virtual lib::Result<std::string> GenerateSecret(const lib::Context& ctx, std::string_view key) = 0;
  virtual lib::Result<std::optional<Secret>> GetPendingSecret(const lib::Context& ctx, std::string_view key) = 0;
  virtual lib::Result<std::optional<Secret>> GetPreviousSecret(const lib::Context& ctx, std::string_view key) = 0;
  virtual lib::Result<std::optional<Secret>> GetSecret(const lib::Context& ctx, std::string_view key) = 0;
  // Cancels a scheduled deletion.
  virtual lib::Error RestoreSecret(const lib::Context& ctx, std::string_view key) = 0;
};

}  // namespace lib::sql::secrets
