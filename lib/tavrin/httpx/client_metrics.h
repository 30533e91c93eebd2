// The identity client's histograms, registered once in the process-wide
// registry as "tavrin_v11_...": the round trip of each call and the
// connection phases of each transfer.
// Thread-safe: built once; the histograms take concurrent observations.
#pragma once

#include <memory>

#include "lib/observability/metrics/vec.h"
#include "lib/tavrin/httpx/pooled_transport.h"

namespace lib::tavrin::httpx {

struct ClientMetrics {
  std::shared_ptr<observability::metrics::HistogramVec> requestDuration;       // operation, method, host
  std::shared_ptr<observability::metrics::HistogramVec> getConnDuration;       // reused, wasIdle
  std::shared_ptr<observability::metrics::HistogramVec> connectDuration;       // success
  std::shared_ptr<observability::metrics::HistogramVec> dnsDuration;           // no labels
  std::shared_ptr<observability::metrics::HistogramVec> tlsHandshakeDuration;  // success
};

// The histograms, made and registered on first use.
const ClientMetrics& Metrics();

// Observes one transfer's phases; "success" is "true" for a phase that completed.
void ObserveTransfer(const ClientMetrics& metrics, const TransferTimings& t);

}  // namespace lib::tavrin::httpx
