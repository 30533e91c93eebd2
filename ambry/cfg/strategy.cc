/*
 * Decides which start-up check applies to the database limits and runs it. One process-wide
 * selector holds the strategy: SetConfStrategy passes the option name to it and tenantConfStrategy
 * returns the strategy in force. A choice has to be made before the strategy is fetched, otherwise
 * the multi-tenant check applies.
 */
#include "ambry/cfg/strategy.h"

#include <utility>

namespace ambry::cfg {

namespace logging = lib::observability::logging;

lib::Error mTenantConf::CheckForMandatoryConfig(const DbConfig& db, const logging::Logger& log) const {
  log.Info("Config Validation", "confType", name_);
  // The order decides which variable is named: with ReadBucket and StorageLimit both 0, the
  // failure names AMBRYSERVICE_DB_READBUCKETMAX_KB and StorageLimit is not reached.
  const std::pair<int64_t, std::string_view> limits[] = {
      {db.ReadLimit, "AMBRYSERVICE_DB_READLIMIT_KBPERSECOND"},
      {db.ReadBucket, "AMBRYSERVICE_DB_READBUCKETMAX_KB"},
      {db.WriteLimit, "AMBRYSERVICE_DB_WRITELIMIT_KBPERSECOND"},
      {db.WriteBucket, "AMBRYSERVICE_DB_WRITEBUCKETMAX_KB"},
      {db.StorageLimit, "AMBRYSERVICE_DB_STORAGELIMIT_MB"},
      {db.CollectionStorageLimit, "AMBRYSERVICE_DB_COLLECTION_STORAGELIMIT_MB"},
      {db.LimitTimeout, "AMBRYSERVICE_MAX_THROTTLE_DURATION_SECONDS"},
  };
  for (const auto& [value, variable] : limits) {
    // Zero counts as missing; a negative value passes.
    if (value == 0) {
      return lib::Error::Make<EnvFailure>(std::string(kMissingVariable), std::string(variable),
                                          "Multi-tenant configuration error");
    }
  }
  return {};
}

lib::Error sTenantConf::CheckForMandatoryConfig(const DbConfig&, const logging::Logger& log) const {
  log.Info("Config Validation", "confType", name_);
  return {};
}

// Current dereferences the pointer, so it has to be filled before the first Select.
ConfStrategySelector::ConfStrategySelector() : current_(std::make_shared<mTenantConf>("MultiTenantConf")) {}

void ConfStrategySelector::Select(std::string_view option, const logging::Logger& log) {
  // Logged on each call, even when the guard below skips the choice.
  log.Info("Setting tenant config strategy", "type", option);
  std::call_once(once_, [&] {
    if (option == "MultiTenantConf") {
      current_ = std::make_shared<mTenantConf>(std::string(option));
    } else if (option == "SingleTenantConf") {
      current_ = std::make_shared<sTenantConf>(std::string(option));
    } else {
      log.Error(std::string_view("Invalid Option"), "Unknown config option", "Type", option);
    }
  });
}

namespace {
ConfStrategySelector& processSelector() {
  // Built on the first call; C++ makes that initialization thread-safe.
  static ConfStrategySelector selector;
  return selector;
}
}  // namespace

void SetConfStrategy(std::string_view option) { processSelector().Select(option, logging::globalLogger()); }

const confStrategy& tenantConfStrategy() { return processSelector().Current(); }

}  // namespace ambry::cfg
