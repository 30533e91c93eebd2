// Writer failover: connections of a single-tenant writer pool carry the
// writer generation of their connector at dial time. The first failure that
// shows the server lost the writer role (SQLSTATE 25006, or 0A000 "cannot set
// transaction read-write mode during recovery") advances the generation once;
// from then on older connections report themselves invalid and refuse a
// session reset, so the pool closes them and dials fresh ones. The failure
// itself reaches the caller unchanged.
// Thread-safe: a connection is used by one task at a time; the generation is
// shared and only read and advanced atomically.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/errors/error.h"
#include "lib/sql/pg/conn.h"

namespace ambry {

class singleTenantConnector;

// True when err, or a failure it wraps, is a PostgreSQL error that shows the
// server is no longer the writer.
bool isPostgresWriterRoleLoss(const lib::Error& err);

// The hooks of a writer connection. The driver passes every failure of the
// connection's statements, row sets, transactions and COPY to Observe.
class failoverAwareConn : public lib::sql::pg::ConnHooks {
 public:
  failoverAwareConn(std::shared_ptr<singleTenantConnector> connector, uint64_t generation)
      : connector_(std::move(connector)), generation_(generation) {}

  // Hands the failure with this connection's generation to the connector.
  void Observe(const lib::Error& err) override;
  // False once the connector's generation moved past this connection's.
  bool IsValid() override;
  // The bad-connection error when stale.
  lib::Error ResetSession(const lib::Context& ctx) override;

  uint64_t generation() const { return generation_; }

 private:
  bool stale() const;

  const std::shared_ptr<singleTenantConnector> connector_;
  const uint64_t generation_;
};

}  // namespace ambry
