// Internal: cancel requests that hold their caller for a bounded time.
// libpq's PQcancel (PostgreSQL 15 has no other form) opens a new connection
// to the server and waits for it to close; it follows the TCP timeouts when
// the server is unreachable and never returns when a peer accepts and never
// answers. So the request runs on a helper thread that owns its copy of the
// cancel key, and the caller waits at most a limit. A helper that outlives
// the wait ends with libpq's call; it touches nothing but its own request.
// Thread-safe: SendCancel may be called from any number of tasks.
#pragma once

#include <libpq-fe.h>

#include <chrono>

namespace lib::sql::pg::detail {

// How long a caller waits for the server to confirm a cancel request.
inline constexpr std::chrono::seconds kCancelTimeout{1};
// Requests whose helper is still running; beyond this many, no new request
// is sent (the caller gives the connection up instead).
inline constexpr int kMaxCancelsInFlight = 64;

// Asks the server to cancel conn's running statement. True when the server
// took the request within limit; false when it refused, could not be
// reached in time, or too many requests are still in flight. Called on the
// task that owns conn.
bool SendCancel(PGconn* conn, std::chrono::nanoseconds limit = kCancelTimeout);

// Requests whose helper has not finished (tests).
int CancelsInFlight();

}  // namespace lib::sql::pg::detail
