// The handler frame: the steps every operation handler shares (context,
// span, scope check, migration check, concurrent-query lease, error answer)
// and the one table of the 50 operations that says which steps each takes.
// Handlers read their row by operation id; nothing else decides a step.
// Thread-safe: the table is constant; Services is set once at start and
// only read; a RequestFrame belongs to one request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambry/errors/serve.h"
#include "ambry/handlers/auth_strategy.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/http/request.h"
#include "lib/observability/tracing/tracer.h"
#include "restapi/operations/responders.h"

namespace ambry::handlers {

// How a refused scope check is answered.
enum class Refused { kNotFound, kUnchanged };
// Whether the handler asks if the tenant is being migrated, and how it answers.
enum class Migration { kNo, kEmptyBody, kErrorBody, kFirstStep };
enum class Leasing { kNo, kYes, kPerQuery };
// Which collection the scope check names.
enum class ScopeOn { kCollection, kBodyCollection, kJobCollection, kSystemDatabase, kNone };

struct OperationSteps {
  std::string_view id;       // "insertRecord"
  std::string_view handler;  // "InsertRecordHandler"
  std::optional<std::string_view> span;  // none: no span of its own
  std::vector<Scope> scopes;
  ScopeOn on = ScopeOn::kCollection;
  bool enforce = true;
  Refused refused = Refused::kNotFound;
  Migration migration = Migration::kNo;
  Leasing lease = Leasing::kNo;
};

// The 50 rows.
std::span<const OperationSteps> OperationTable();
// The row of an operation id; throws std::out_of_range for an unknown id.
const OperationSteps& StepsOf(std::string_view operation_id);

// The quota every leased query runs under, and the expiry of each lease.
inline constexpr std::string_view quota = "ambry.concurrent-queries";
inline constexpr std::chrono::nanoseconds expiration = std::chrono::seconds(6);

using LeaseDimensions = std::map<std::string, std::string>;
using LeasedWork = std::function<lib::Error(const lib::Context&)>;
// Runs fn under a concurrent-query lease and gives fn's failure or the
// lease's own refusal.
using LeaseFunc = std::function<lib::Error(const lib::Context& ctx, const LeasedWork& fn,
                                           const LeaseDimensions& dimensions, std::string_view quotaName,
                                           std::chrono::nanoseconds expiration, bool failOpen)>;
// Whether the tenant is being migrated to another cluster.
using MigrationCheck = std::function<bool(std::string_view tenant, const lib::Context& ctx)>;

// What the handlers use of the process: set once by the composition.
struct Services {
  std::shared_ptr<authStrategy> auth;  // tenantAuthStrategy
  // Empty: fn runs at once (no quota service in single-tenant mode).
  LeaseFunc lease;
  // Empty: no tenant is ever being migrated (one cluster).
  MigrationCheck migrating;
};

// The frame of one handler call: the context (with the operation's span
// when its row names one) and the shared steps. The span ends with the frame.
class RequestFrame {
 public:
  RequestFrame(const Services& services, std::string_view operation_id, const lib::http::Request* r);
  ~RequestFrame();
  RequestFrame(const RequestFrame&) = delete;
  RequestFrame& operator=(const RequestFrame&) = delete;

  const lib::Context& ctx() const { return ctx_; }
  const OperationSteps& steps() const { return *steps_; }
  const Services& services() const { return *services_; }

  // CheckRequestAccess with the row's scopes (and extra ones), the refusal
  // converted as the row says.
  lib::Error CheckAccess(std::string_view tenant, std::string_view collection,
                         std::span<const Scope> extra = {}) const;
  lib::Error CheckScopes(std::string_view tenant, std::string_view collection, std::span<const Scope> scopes,
                         bool enforce, Refused refused) const;
  // IsTenantMigrationInProgress, for operations whose row takes the check
  // (false for the others).
  bool Migrating(std::string_view tenant) const;
  // Runs fn under a lease for the tenant with the frame's quota and expiry,
  // fail-open, when the operation's row takes one; else runs fn at once.
  lib::Error Leased(std::string_view tenant, const LeasedWork& fn) const { return Leased(ctx_, tenant, fn); }
  // The same under ctx, derived from the frame's (a time limit, say).
  lib::Error Leased(const lib::Context& ctx, std::string_view tenant, const LeasedWork& fn) const;

 private:
  const Services* services_;
  const OperationSteps* steps_;
  const lib::http::Request* request_;
  lib::Context ctx_;
  lib::observability::tracing::SpanPtr span_;
};

// CheckRequestAccess: the strategy's answer for the same arguments.
lib::Error CheckRequestAccess(const Services& services, const lib::http::Request& r, std::string_view tenant,
                              std::string_view rpath, bool enforce, std::span<const Scope> scopes);

// A new Default responder D filled by Serve for err.
template <class D>
restapi::operations::ResponderPtr Fail(const lib::Error& err) {
  auto r = std::make_unique<D>();
  errors::Serve(static_cast<errors::ErrorResponder&>(*r), err);
  return restapi::operations::ResponderPtr(std::move(r));
}

}  // namespace ambry::handlers
