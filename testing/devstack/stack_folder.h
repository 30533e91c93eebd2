// The local stack's run folder (0700): the names of the files its parts
// share (certificates, secrets, ports), and how they are read and written.
// Files are written 0600 and whole (renamed into place), so a reader never
// sees half a file.
// Thread-safe: free functions over files.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/result.h"

namespace ambry::testing::devstack {

// Certificates (PEM): the authority of the stack, the leaves it signs, the
// client authority of the control endpoint and its one client.
inline constexpr std::string_view kCA = "ca";
inline constexpr std::string_view kDataPlane = "dataplane";
inline constexpr std::string_view kControl = "control";
inline constexpr std::string_view kOstrel = "ostrel";
inline constexpr std::string_view kBroker = "broker";
inline constexpr std::string_view kPostgres = "postgres";
inline constexpr std::string_view kClientCA = "client-ca";
inline constexpr std::string_view kClient = "client";

// Secrets, written by the script that starts the stack.
inline constexpr std::string_view kSessionTokenFile = "session-token";
inline constexpr std::string_view kPasswordFile = "pg.password";
inline constexpr std::string_view kServiceTokenFile = "token";

// Written by the parts once they listen, or are ready.
inline constexpr std::string_view kOstrelPortFile = "ostrel.port";
inline constexpr std::string_view kBrokerPortFile = "broker.port";
inline constexpr std::string_view kAPIPortFile = "api.port";
inline constexpr std::string_view kReadyFile = "ready";
// ambry-vyx's standard output and standard error.
inline constexpr std::string_view kProgramLog = "ambry-vyx.log";

// dir/name, and dir/name.pem or dir/name.key of a certificate.
std::string Path(const std::string& dir, std::string_view name);
std::string CertPath(const std::string& dir, std::string_view stem);
std::string KeyPath(const std::string& dir, std::string_view stem);

// The whole file.
lib::Result<std::string> ReadFile(const std::string& path);
// A file of one line (a secret, a port): its text without the line end;
// an empty one is refused.
lib::Result<std::string> ReadLine(const std::string& path);
lib::Result<int> ReadPort(const std::string& path);
// Writes text to path through a 0600 file renamed into place.
lib::Error WriteFile(const std::string& path, std::string_view text);

}  // namespace ambry::testing::devstack
