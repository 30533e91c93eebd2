// The local stack's certificates, made fresh for each run in its folder: one
// authority (ca.pem) signing the server certificates of the data plane, the
// control endpoint, Ostrel, the broker and PostgreSQL (each for 127.0.0.1
// and localhost), and a client authority with the supervisor's client.
// Thread-safe: a free function over files.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace ambry::testing::devstack {

// Writes the certificates into the existing folder dir; keys are 0600.
lib::Error WriteStackCerts(const std::string& dir);

}  // namespace ambry::testing::devstack
