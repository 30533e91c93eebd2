// The local stack's Ostrel server and IPC broker: the stand-ins of testing/
// served with the stack's certificates until a stop signal. Ostrel accepts
// the session token, says the service is enabled with the "local" store and
// holds the database password; the broker answers "traefik_primary" and
// "traefik_replica" of "postgres" with PostgreSQL's port.
// Not thread-safe: each runs on the thread that called it, with the stop
// signals blocked (BlockStopSignals).
#pragma once

#include <string>

namespace ambry::testing::devstack {

// Serve until a stop signal; the exit status (0, or 1 when a start failed,
// with the reason on standard error). Each writes its port file once it
// listens.
int RunOstrel(const std::string& dir);
int RunBroker(const std::string& dir, int postgres_port);

}  // namespace ambry::testing::devstack
