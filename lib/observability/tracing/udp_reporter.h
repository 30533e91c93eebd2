// Sends finished spans to a tracing agent over UDP, as Thrift compact
// "emitBatch" messages (the agent's compact-protocol port, 6831 by default).
// Spans are queued and sent by a background thread in batches that fit one
// datagram; spans that cannot be queued or sent are dropped and the failure
// is logged as "jaeger tracer error".
// Thread-safe: Report may be called concurrently; Close once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/errors/result.h"
#include "lib/observability/tracing/recording_tracer.h"
#include "lib/observability/tracing/tracer_logging.h"

namespace lib::observability::tracing {

struct UDPReporterOptions {
  std::string host_port = "localhost:6831";
  std::string service_name;
  Tags process_tags;
  size_t max_packet_size = 65000;
  size_t queue_size = 100;
  std::chrono::milliseconds flush_interval{1000};
  JaegerLogger logger;  // errors of sending
};

// Fails when the address does not resolve or the socket cannot be opened.
Result<std::unique_ptr<Reporter>> NewUDPReporter(UDPReporterOptions options);

namespace detail {
// One emitBatch message holding the given encoded spans.
std::string EncodeSpan(const FinishedSpan& span);
std::string EncodeBatch(const std::string& service_name, const Tags& process_tags,
                        const std::vector<std::string>& encoded_spans, int64_t seq_no);
}  // namespace detail

}  // namespace lib::observability::tracing
