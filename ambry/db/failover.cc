/*
 * Recognises failures which show that the server gave up the writer role, and turns away pooled
 * connections from before such a change. Each observed failure goes to the shared connector with
 * the generation the connection was dialed in. Once the connector's generation differs, both the
 * validity check and the session reset refuse the connection.
 */
#include "ambry/db/failover.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "ambry/db/single_tenant_connector.h"
#include "lib/http/headers.h"
#include "lib/sql/pg/errors.h"

namespace ambry {

namespace {

constexpr std::string_view kRecoveryReadWrite = "cannot set transaction read-write mode during recovery";

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isPostgresWriterRoleLoss(const lib::Error& err) {
  // A PostgreSQL error with another code does not end the search; the errors it wraps are still
  // tried.
  for (const lib::Error* e = &err; e != nullptr && *e; e = e->Unwrap()) {
    const auto* pgErr = dynamic_cast<const lib::sql::pg::PgError*>(e->failure());
    if (pgErr == nullptr) continue;
    if (pgErr->Code() == "25006") return true;
    // 0A000 covers any unsupported feature, so the message must match too.
    if (pgErr->Code() == "0A000" && lib::http::EqualFold(trimSpace(pgErr->ServerMessage()), kRecoveryReadWrite)) return true;
  }
  return false;
}

void failoverAwareConn::Observe(const lib::Error& err) { connector_->invalidateWriterGeneration(generation_, err); }

bool failoverAwareConn::stale() const { return connector_->writerGeneration() != generation_; }

bool failoverAwareConn::IsValid() { return !stale(); }

lib::Error failoverAwareConn::ResetSession(const lib::Context& ctx) {
  (void)ctx;
  // The driver has already checked the session itself; only the generation
  // is left to decide.
  if (stale()) return lib::sql::pg::ErrBadConn();
  return lib::Error();
}

}  // namespace ambry
