// The Ostrel server's settings the plugin decides by, and the database
// password of the single-tenant account, read over the Ostrel REST API with
// a bearer token from the plugin context's token client.
// Thread-safe: the functions keep no state; each builds its own client.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/ambry-vyx/config/retrying_client.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/wendle/plugin.h"

namespace ambry_vyx::config {

inline constexpr std::string_view kVyxDbUser = "ambry.vyx";

struct configLocation {
  std::string file;
  std::string stanza;
  std::string key;
};

// "AmbryDisabled", "postgresDisabled", "defaultAmbryType".
const std::map<std::string, configLocation>& ostrelConfigSpec();

struct ostrelConfigSettings {
  bool PostgresDisabled = false;
  bool AmbryDisabled = false;
  std::string DefaultAmbryType;
};

struct passwdJsonResponse {
  struct Message {
    std::string type;
    std::string text;
  };
  struct Entry {
    std::string name;
    std::optional<std::string> clear_password;
  };
  std::vector<Message> messages;
  std::vector<Entry> entry;
};

// "true" or "1" exactly.
bool isDisabledText(std::string_view value);

lib::Result<ostrelConfigSettings> GetOstrelServerConfigSettings(const lib::Context& ctx,
                                                                const lib::wendle::PluginContext& pc,
                                                                const RetryPolicy& policy = DefaultRetryPolicy());

// The setting's text, white space trimmed.
lib::Result<std::string> fetchOstrelConfSetting(const lib::Context& ctx, const RetryingClient& client,
                                                const std::string& api_endpoint, const std::string& token,
                                                const configLocation& loc);

lib::Result<std::string> getVyxTenantDbPassword(const lib::Context& ctx, const lib::wendle::PluginContext& pc,
                                                const RetryPolicy& policy = DefaultRetryPolicy());

lib::Result<passwdJsonResponse> decodePasswdResponse(std::string_view body);
lib::Result<std::string> parseSecretFromResponse(const passwdJsonResponse& r);

}  // namespace ambry_vyx::config
