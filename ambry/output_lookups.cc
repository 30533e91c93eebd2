/*
 * Creates temporary clones of collections and deletes those that get too old.
 * CreateOutputLookupJob commits the clone's table, indexes and catalog rows as one command set,
 * then puts the tenant on the shared queue tempCollectionC. One reaper task moves tenants from
 * that queue into a set, and a second takes the whole set at each tick and starts a run over it. A
 * run lists the clones of each tenant, deletes the old ones and queues the tenant again while
 * younger ones remain. Tenants thus circulate between queue and set until they have no young
 * clones left.
 */
#include "ambry/output_lookups.h"

#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"
#include "lib/format/format.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry {

namespace sqlx = lib::sql::sqlx;
namespace pg = lib::sql::pg;
namespace logging = lib::observability::logging;
using std::chrono::system_clock;

namespace {

// The clone time as microseconds since the epoch: a timestamp without time
// zone holds UTC wall time, read back without any zone applied.
const std::string listClonedCollectionsMicros =
    "SELECT name, (EXTRACT(EPOCH FROM cloned_at) * 1000000)::bigint FROM collections "
    "WHERE cloned_at IS NOT NULL OR name SIMILAR TO '[^:]+:[^:]+' ORDER BY cloned_at";

// An empty error means the value is accepted. The colon separates the parts of a job id, and
// GetOutputlookupCollectionName relies on the outer parts having none.
lib::Error refuseColon(std::string_view what, std::string_view value) {
  if (value.find(':') == std::string_view::npos) return {};
  return errors::New("InvalidName", "%s cannot contain ':'", what);
}

// A context that ends when either of two contexts ends, with a's values.
struct LinkedContext {
  lib::Context ctx;
  lib::CancelFunc cancel;
  lib::DoneCallback link;

  LinkedContext(const lib::Context& a, const lib::Context& b) {
    // Derived from a, so cancelling it leaves a untouched while the end of a still reaches it.
    std::tie(ctx, cancel) = lib::WithCancel(a);
    // The callback holds its own copy of the cancel function, not a pointer to this object.
    link = b.OnDone([c = cancel] { c(); });
  }
};

// The tenants queued since the last tick, shared by the reaper's two tasks.
struct ReaperState {
  std::mutex mu;
  // A set, so a tenant queued by several jobs between two ticks is visited once in the run.
  std::set<std::string> tenants;  // guarded by mu
};

}  // namespace

lib::Result<std::string> CreateOutputLookupJob(const lib::Context& ctx, std::string_view tenant,
                                               std::string_view collection, std::string_view lookup,
                                               std::string_view sid) {
  if (lib::Error err = refuseColon("Lookup names", lookup)) return err;
  if (lib::Error err = refuseColon("Search ids", sid)) return err;
  lib::Result<std::vector<IndexDefinition>> defs = ListIndexes(ctx, tenant, collection);
  if (!defs) return defs.error();

  std::string jobId = lib::format::Sprintf("%s:%s:%s", lookup, collection, sid);
  const std::string table = HashedCollectionName(jobId);
  // Each index adds four commands, three physical indexes and one catalog row, so a collection
  // with two indexes gives 3 + 8 = 11.
  sqlx::CommandSet set = sqlx::NewCommandSet("createOutputLookupJob", 3 + 4 * defs->size());
  set.AddCommand(NewCreateTable(kTenantNamespace, table));
  set.AddCommand(NewInsertClonedCollectionResourceEntry(jobId, table, lib::runtime::From(ctx).WallNow()));
  if (lib::Error err = createCollectionInternal(jobId, set)) return err;
  for (IndexDefinition& d : *defs) {
    // The definition is changed to name the clone before it is marshalled below; otherwise the
    // stored row would describe the source collection.
    d.Collection = jobId;
    const std::string n = HashedIndexName(jobId, d.Name);
    d.PhysicalIndexes = {n, n + ":s", n + ":gin"};
    // Matched by position with PhysicalIndexes: the plain name is a btree, ":s" a btree with
    // RHSString and ":gin" a GIN index. Reordering one list without the other would give indexes
    // the wrong names.
    const std::pair<IndexType, RHSKind> forms[] = {{BtreeIndex, RHSNone}, {BtreeIndex, RHSString}, {GinIndex, RHSNone}};
    for (size_t i = 0; i < 3; ++i) {
      lib::Result<sqlx::Command> cmd =
          NewCreateIndex(kTenantNamespace, table, d.PhysicalIndexes[i], d.Fields, forms[i].first, forms[i].second);
      // Returning here leaves the database untouched, because the set has not been committed yet.
      if (!cmd) return cmd.error();
      set.AddCommand(std::move(*cmd));
    }
    set.AddCommand(NewInsertIndexResourceEntry(d.Name, jobId, d.PhysicalIndexes, MarshalIndexDefinition(d)));
  }
  if (lib::Error err = DB(tenant, Write)->Commit(ctx, set)) return err;

  // Queued after the commit, so the reaper is told of clones that exist. TrySend does not wait: a
  // full queue costs a warning, and the job still succeeds.
  if (!tempCollectionC().TrySend(std::string(tenant))) {
    logging::From(ctx).Warn("Reaper buffer is full", "collection", jobId);
  }
  return jobId;
}

// In "lk:a:b:s1" the colons that count are at 2 and 6, so three characters from position 3 are
// taken, giving "a:b". With "lk::s" the length is 0 and the result is empty.
std::string GetOutputlookupCollectionName(std::string_view jobId) {
  const size_t first = jobId.find(':');
  const size_t last = jobId.rfind(':');
  if (first == std::string_view::npos || first == last) return std::string(jobId);
  return std::string(jobId.substr(first + 1, last - first - 1));
}

lib::Result<std::vector<CollectionDefinition>> ListClonedCollections(const lib::Context& ctx,
                                                                     std::string_view tenant) {
  // Asked first so that a tenant without a database yields an empty list and not a failed query.
  lib::Result<bool> created = isTenantCreated(ctx, tenant);
  if (!created) return created.error();
  std::vector<CollectionDefinition> out;
  if (!*created) {
    logging::From(ctx).Info("The tenant does not exist");
    return out;
  }
  lib::Error err = DB(tenant, Read)->Select(
      ctx, sqlx::NewCommand("listClonedCollections", listClonedCollectionsMicros), [&](pg::Rows& rows) {
        int64_t n = 0;
        while (rows.Next()) {
          ++n;
          std::string name;
          // Optional because the query also returns rows that match by name alone, whose clone
          // time is null.
          std::optional<int64_t> us;
          if (lib::Error e = sqlx::ScanRow(rows, name, us)) return std::pair{n, e};
          CollectionDefinition d{std::string(kTenantNamespace), std::move(name), {}};
          // Without a clone time ClonedAt keeps its default, the epoch, which reapTempCollections
          // reads as "not a clone".
          if (us) d.ClonedAt = system_clock::time_point(std::chrono::microseconds(*us));
          out.push_back(std::move(d));
        }
        return std::pair{n, rows.Err()};
      });
  if (err) return err;
  return out;
}

void reapTempCollections(const lib::Context& ctx, const lib::runtime::Runtime& rt,
                         const std::vector<std::string>& tenants) {
  const logging::Logger log = logging::From(ctx);
  // Two clocks are read: the steady one measures how long the run takes, and the wall clock is
  // compared with stored clone times. One reading of the latter serves the whole run, so all
  // tenants are judged by the same moment.
  const auto started = rt.Now();
  const system_clock::time_point now = rt.WallNow();
  for (const std::string& tenant : tenants) {
    lib::Result<std::vector<CollectionDefinition>> clones = ListClonedCollections(ctx, tenant);
    if (!clones) {
      log.Error(clones.error(), "Failed to get temp collection for tenant", "tenant", tenant);
      // One tenant's failure is logged and the run goes on with the others.
      continue;
    }
    bool requeue = false;
    for (const CollectionDefinition& c : *clones) {
      // Only rows the clone made carry a clone time; a row without one is
      // an ordinary collection whatever its name looks like.
      if (c.ClonedAt == system_clock::time_point{}) continue;
      // The comparison is strict: a clone exactly 12 hours old is deleted, one of 11 h 59 min is
      // kept and its tenant queued again.
      if (now - c.ClonedAt < kCloneMaxAge) {
        requeue = true;
        continue;
      }
      if (lib::Error err = DeleteCollection(ctx, tenant, c.Collection)) {
        log.Error(err, "Failed to delete collection", "tenant", tenant, "namespace", c.Namespace, "collection",
                  c.Collection);
      } else {
        log.Info("Reaped collection", "tenant", tenant, "namespace", c.Namespace, "collection", c.Collection);
      }
    }
    if (requeue) {
      // Shutdown waits for this run, so the wait for queue room ends with ctx.
      if (lib::Error err = tempCollectionC().Send(ctx, tenant)) {
        log.Warn("Reaper stopped before the tenant was queued again", "tenant", tenant);
      }
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(rt.Now() - started).count();
  log.Info("Reaper finished.", "tenants", static_cast<int64_t>(tenants.size()), "durationMS",
           lib::format::Sprintf("%0.3f", ms));
}

namespace {

// A task of rt that wg counts from before it starts until it returns.
void startCounted(lib::runtime::Runtime& rt, lib::WaitGroup& wg, std::string name, lib::runtime::TaskFn fn) {
  // Counted before the start, so a waiter cannot see zero while the task is about to begin.
  wg.Add();
  lib::runtime::Task task = rt.Start(std::move(name), [&wg, fn = std::move(fn)](const lib::Context& ctx) {
    fn(ctx);
    wg.Done();
  });
  // A task that was refused never runs its body, so the count is taken back here; otherwise
  // waiting on wg would never end.
  if (!task.Started()) wg.Done();
}

}  // namespace

// The tasks keep references to wg and rt, so both must outlive them.
void startReaper(const lib::Context& ctx, lib::WaitGroup& wg, lib::runtime::Runtime& rt) {
  const lib::Context base = logging::NewComponentContext(ctx, "lookupReaper");
  // Shared ownership keeps the set alive after this function returns, for as long as either task
  // holds it.
  auto state = std::make_shared<ReaperState>();

  startCounted(rt, wg, "lookupReaperQueue", [base, state](const lib::Context& task) {
    LinkedContext linked(base, task);
    while (!linked.ctx.Done()) {
      std::optional<std::string> name =
          tempCollectionC().ReceiveUntil(linked.ctx, lib::Context::Clock::time_point::max());
      // No name usually means that the context has ended, which the loop condition then checks.
      if (!name) continue;
      // Held for the insert alone and released before the next wait, so the ticking task is not
      // blocked by an idle queue.
      std::lock_guard lock(state->mu);
      state->tenants.insert(std::move(*name));
    }
  });

  startCounted(rt, wg, "lookupReaper", [base, state, &rt, &wg](const lib::Context& task) {
    LinkedContext linked(base, task);
    lib::runtime::SteadyTime next = lib::runtime::AddSaturating(rt.Now(), kReaperInterval);
    while (!rt.SleepUntil(linked.ctx, next)) {
      // Counted from the previous tick and not from the current time, so late wake-ups do not add
      // up to a drift.
      next = lib::runtime::AddSaturating(next, kReaperInterval);
      std::vector<std::string> tenants;
      {
        // Copying and clearing under one lock ensures that a name inserted meanwhile is either in
        // this run or kept for the next.
        std::lock_guard lock(state->mu);
        tenants.assign(state->tenants.begin(), state->tenants.end());
        state->tenants.clear();
      }
      if (tenants.empty()) continue;
      // The run is a task of its own, so a slow one does not hold up the ticks. It is added to wg
      // while the ticking task is still counted, so the count cannot touch zero in between.
      startCounted(rt, wg, "reapTempCollections", [base, &rt, tenants = std::move(tenants)](const lib::Context& run) {
        LinkedContext runCtx(base, run);
        reapTempCollections(runCtx.ctx, rt, tenants);
      });
    }
  });
}

}  // namespace ambry
