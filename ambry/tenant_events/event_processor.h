// The tenant event processor: reads the tenant event stream for the life of
// the process, deletes each announced tenant and puts an acknowledgement
// ("success" or "fail") on the same stream for the sender.
// Thread-safe: Process is called from every shard's scanner at once; the
// processor keeps no state between records besides a processed count.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "ambry/awsx/kinesis_consumer.h"
#include "ambry/tenant_events/tenant_message.h"
#include "lib/context/wait_group.h"
#include "lib/aws/kinesis_client.h"
#include "lib/aws/session.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"

namespace ambry {

using TenantOperation = std::function<lib::Error(const lib::Context& ctx, std::string_view tenant)>;

class FenwyEventProcessor final : public awsx::MessageProcessor {
 public:
  // ctx: the processor's task context; operation: the tenant deletion.
  FenwyEventProcessor(lib::Context ctx, TenantOperation deleteTenant);

  // False, leaving the record for the next consumer, once Ctx has ended
  // before the record was acted on or while its deletion ran.
  bool Process(std::string_view body, std::optional<std::chrono::system_clock::time_point> arrival,
               const std::shared_ptr<lib::aws::KinesisClient>& kinesis) override;

  lib::Error process(const lib::Context& rctx, TenantMessage& m,
                     const std::shared_ptr<lib::aws::KinesisClient>& kinesis, bool& cutOff) const;
  lib::Error processTenantOps(const lib::Context& rctx, const TenantOperation& op, const TenantMessage& m,
                              const std::shared_ptr<lib::aws::KinesisClient>& kinesis, bool& cutOff) const;
  lib::Error sendKinesisNotification(const lib::Context& rctx, const TenantMessage& m, std::string_view status,
                                     const std::shared_ptr<lib::aws::KinesisClient>& kinesis) const;

  // Records handled to the end (acted on or skipped).
  int64_t Processed() const { return processed_.load(); }

  const lib::Context Ctx;

 private:
  const TenantOperation deleteTenant_;
  std::atomic<int64_t> processed_{0};
};

// The error an exception escaping a record stands for.
lib::Error panicError(std::exception_ptr e);

struct FenwyEventOptions {
  // The session; null: awsx::NewAWSSession(region).
  std::function<lib::Result<std::shared_ptr<lib::aws::Session>>(std::string_view region)> new_session;
  // null: DeleteTenant.
  TenantOperation delete_tenant;
  // The pause after a cycle that processed nothing: first, doubling to max.
  std::chrono::nanoseconds first_pause = std::chrono::seconds(1);
  std::chrono::nanoseconds max_pause = std::chrono::seconds(60);
};

// Nothing without FenwyEvents.StreamName. Otherwise a session (its failure
// ends the process) and a task on rt that runs consumer cycles until ctx or
// rt ends; rt.Stop() waits for it, after the last checkpoints are flushed.
// wg counts the task until it has returned.
void StartFenwyEventProcessor(const lib::Context& ctx, lib::WaitGroup& wg, lib::runtime::Runtime& rt,
                              FenwyEventOptions options = {});

// The task: cycles of set-up, Run and Stop while ctx lasts, pausing after a
// cycle that processed no record (cut short when ctx ends).
void runFenwyEventProcessor(const lib::Context& ctx, const lib::runtime::Runtime& rt,
                            std::shared_ptr<lib::aws::Session> session, const FenwyEventOptions& options);

}  // namespace ambry
