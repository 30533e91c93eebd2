// Amazon RDS IAM authentication tokens: a presigned "connect" request for a
// database user, valid for 15 minutes, used as the connection's password.
// Built locally from the credentials; no network.
// Thread-safe: pure function.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/sql/secrets/credentials.h"

namespace lib::sql::secrets {

// "<endpoint>/?Action=connect&DBUser=<user>&X-Amz-Algorithm=...&X-Amz-Signature=..."
// for endpoint "host:port", signed for the service "rds-db" in region at now.
lib::Result<std::string> BuildAuthToken(std::string_view endpoint, std::string_view region, std::string_view user,
                                        const Credentials& creds, std::chrono::system_clock::time_point now);

}  // namespace lib::sql::secrets
