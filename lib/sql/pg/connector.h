// Connectors make the pool's connections: the program supplies one (to pick
// an endpoint, fetch credentials, retry, set hooks) or uses SettingsConnector.
// Thread-safe: the pool calls Connect from many tasks at once; implementations
// must allow that.
#pragma once

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/settings.h"

namespace lib::sql::pg {

class Connector {
 public:
  virtual ~Connector() = default;
  // Opens one new connection; the context bounds the dial.
  virtual Result<Conn> Connect(const Context& ctx) = 0;
};

// Dials with fixed settings.
class SettingsConnector : public Connector {
 public:
  explicit SettingsConnector(Settings settings) : settings_(std::move(settings)) {}
  Result<Conn> Connect(const Context& ctx) override { return Dial(ctx, settings_); }

 private:
  const Settings settings_;  // set once, read without a lock
};

}  // namespace lib::sql::pg
