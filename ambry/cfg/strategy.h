// The configuration-check strategy, chosen once per process by option name:
// "MultiTenantConf" (the default before any choice) or "SingleTenantConf".
// Thread-safe: the choice runs under a once-only guard; the chosen strategy
// is read-only afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ambry/cfg/config.h"
#include "lib/errors/error.h"
#include "lib/observability/logging/logger.h"

namespace ambry::cfg {

class confStrategy {
 public:
  virtual ~confStrategy() = default;
  // Nothing, or the failure that ends start-up.
  virtual lib::Error CheckForMandatoryConfig(const DbConfig& db,
                                             const lib::observability::logging::Logger& log) const = 0;
  virtual const std::string& Name() const = 0;
};

// Every rate and storage limit must be set.
class mTenantConf : public confStrategy {
 public:
  explicit mTenantConf(std::string name) : name_(std::move(name)) {}
  lib::Error CheckForMandatoryConfig(const DbConfig& db, const lib::observability::logging::Logger& log) const override;
  const std::string& Name() const override { return name_; }

 private:
  std::string name_;
};

class sTenantConf : public confStrategy {
 public:
  explicit sTenantConf(std::string name) : name_(std::move(name)) {}
  lib::Error CheckForMandatoryConfig(const DbConfig& db, const lib::observability::logging::Logger& log) const override;
  const std::string& Name() const override { return name_; }

 private:
  std::string name_;
};

// One once-only choice; the first Select wins, also with an unknown name.
class ConfStrategySelector {
 public:
  ConfStrategySelector();
  void Select(std::string_view option, const lib::observability::logging::Logger& log);
  // The multi-tenant check until a valid first choice.
  const confStrategy& Current() const { return *current_; }

 private:
  std::once_flag once_;
  std::shared_ptr<const confStrategy> current_;
};

// The process-wide choice (logs through the global logger).
void SetConfStrategy(std::string_view option);
const confStrategy& tenantConfStrategy();

}  // namespace ambry::cfg
