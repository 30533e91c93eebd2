/*
 * Holds the process-wide authorization strategy: SetAuthStrategy fills a shared pointer under a
 * once flag, and tenantAuthStrategy hands out copies of it without a lock. Selection must
 * therefore finish before other threads start reading.
 */
#include "ambry/handlers/auth_strategy.h"

#include <mutex>

#include "ambry/handlers/multi_tenant_auth.h"
#include "ambry/handlers/single_tenant_auth.h"
#include "lib/errors/error.h"
#include "lib/observability/logging/logger.h"

namespace ambry::handlers {
namespace {

namespace logging = lib::observability::logging;

std::once_flag selectOnce;
// Written once under selectOnce before serving; read without locks after.
std::shared_ptr<authStrategy> selected;

}  // namespace

void SetAuthStrategy(std::string_view option) {
  const logging::Logger log = logging::globalLogger();
  log.Info("Setting tenant auth. strategy", "type", option);
  std::call_once(selectOnce, [&] {
    if (option == "MultiTenantConf") {
      selected = std::make_shared<mTenantAuth>(std::string(option));
      return;
    }
    if (option == "SingleTenantConf") {
      selected = std::make_shared<sTenantAuth>(std::string(option));
      return;
    }
    // Returning normally still uses up the once flag, so a later call with a known option leaves
    // selected null.
    log.Error(lib::errors::New("Invalid Option"), "Unknown config option", "Type", option);
  });
}

std::shared_ptr<authStrategy> tenantAuthStrategy() { return selected; }

}  // namespace ambry::handlers
