// The output-lookup job handlers: create (clone a collection's structure
// into a staged collection named by the job id), insert records into the
// staged collection, and commit (put it in the target's place). Insert and
// commit act only on a job id that names an existing clone of its target.
// Thread-safe: handlers keep no state; services are only read.
#pragma once

#include "ambry/handlers/frame.h"
#include "restapi/operations/lookups.h"

namespace ambry::handlers {

namespace ops = restapi::operations;

ops::ResponderPtr OutputLookupCreateJobHandler(const Services& s, ops::OutputLookupCreateJobParams p);
ops::ResponderPtr OutputLookupInsertRecordsHandler(const Services& s, ops::OutputLookupInsertRecordsParams p);
ops::ResponderPtr OutputLookupCommitJobHandler(const Services& s, ops::OutputLookupCommitJobParams p);

// NoSuchCollection unless jobId names a clone (a catalog row with a clone
// time) whose target, its second part, is another collection.
lib::Error checkOutputLookupJob(const lib::Context& ctx, std::string_view tenant, std::string_view jobId);

}  // namespace ambry::handlers
