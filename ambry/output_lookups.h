// Output-lookup jobs and the temporary-collection reaper. A job is an empty
// clone of a source collection with the same indexes, named by its job id
// "<lookup>:<collection>:<sid>"; the client fills it and commits it in the
// source's place. Clones never committed are dropped by the reaper once they
// are 12 hours old.
// Thread-safe: the job calls may run on any number of request tasks; they
// share only the reaper queue. The reaper's tenant set is guarded by its own
// lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/catalog/catalog_definitions.h"
#include "ambry/catalog/clone_names.h"
#include "lib/context/context.h"
#include "lib/context/wait_group.h"
#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"

namespace ambry {

inline constexpr std::chrono::hours kCloneMaxAge{12};
inline constexpr std::chrono::seconds kReaperInterval{3600};

// Creates the clone of collection for the lookup and search id and returns
// the job id. Lookup names and search ids holding ":" are refused
// (InvalidName), so the id always tells its collection apart. The clone time
// is the wall time of ctx's runtime, in UTC.
lib::Result<std::string> CreateOutputLookupJob(const lib::Context& ctx, std::string_view tenant,
                                               std::string_view collection, std::string_view lookup,
                                               std::string_view sid);

// The source collection of a job id: what lies between the first and the
// last ":" (lookup names and search ids hold none); an id with fewer than
// two ":" is returned whole.
std::string GetOutputlookupCollectionName(std::string_view jobId);

// The tenant's clones, oldest first; rows of the older form (no clone time)
// last. An absent tenant gives an empty list.
lib::Result<std::vector<CollectionDefinition>> ListClonedCollections(const lib::Context& ctx,
                                                                     std::string_view tenant);

// Starts the reaper on rt: it collects the tenants put on tempCollectionC
// and, every kReaperInterval of rt's clock, starts a run over those queued
// since the last tick. It ends, with its runs, when ctx ends or rt stops;
// wg counts its tasks and runs until each has returned.
void startReaper(const lib::Context& ctx, lib::WaitGroup& wg, lib::runtime::Runtime& rt);

// One run: drops the tenants' clones that are kCloneMaxAge old or older at
// rt's wall time, and queues again the tenants that still hold younger ones
// (waiting for queue room only until ctx ends).
void reapTempCollections(const lib::Context& ctx, const lib::runtime::Runtime& rt,
                         const std::vector<std::string>& tenants);

}  // namespace ambry
