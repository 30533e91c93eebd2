/*
 * Creates the client's histograms and turns the timings of one transfer into observations.
 * Metrics() builds and registers the set once in a static, and ObserveTransfer records only the
 * phases that the transfer's flags say took place. The round-trip histogram is registered here
 * too, but ObserveTransfer does not feed it.
 */
#include "lib/tavrin/httpx/client_metrics.h"

#include "lib/observability/metrics/registry.h"
#include "lib/tavrin/utils/metric_name.h"

namespace lib::tavrin::httpx {

namespace metrics = lib::observability::metrics;

namespace {

// Building also registers, so a name must pass through here once; the static in Metrics() sees to
// that.
std::shared_ptr<metrics::HistogramVec> histogram(std::string_view name, std::string_view help,
                                                 std::vector<std::string> labels) {
  metrics::HistogramOpts opts;
  opts.name = utils::MetricName(name);
  opts.help = utils::MetricHelp(help);
  opts.buckets = metrics::DefBuckets();
  auto h = std::make_shared<metrics::HistogramVec>(opts, std::move(labels));
  metrics::DefaultRegistry().MustRegister(h);
  return h;
}

const char* text(bool b) { return b ? "true" : "false"; }

}  // namespace

const ClientMetrics& Metrics() {
  // The initializers follow the field order of ClientMetrics. The fields share one type, so a
  // swapped pair would compile and record under the wrong name.
  static const ClientMetrics m{
      histogram("client_request_duration_seconds", "roundtrip latency distributions", {"operation", "method", "host"}),
      histogram("connection_duration_seconds", "connection latency (creation or idle pool retrieval)",
                {"reused", "wasIdle"}),
      histogram("new_connection_dial_duration_seconds", "dial latency on new connections", {"success"}),
      histogram("dns_lookup_duration_seconds", "connection DNS lookup latency", {}),
      histogram("tls_handshake_duration_seconds", "connection TLS handshake latency", {"success"}),
  };
  return m;
}

void ObserveTransfer(const ClientMetrics& m, const TransferTimings& t) {
  if (t.looked_up) m.dnsDuration->WithLabelValues(std::vector<std::string>{}).Observe(t.lookup_s);
  if (t.dialed) m.connectDuration->WithLabelValues({text(t.dial_ok)}).Observe(t.dial_s);
  if (t.handshaked) m.tlsHandshakeDuration->WithLabelValues({text(t.handshake_ok)}).Observe(t.handshake_s);
  // A new connection counts only when it became usable: dial_ok with a failed handshake records
  // nothing here, while dial_ok without a handshake records reused="false".
  if (t.reused || (t.dial_ok && (!t.handshaked || t.handshake_ok))) {
    // A pooled connection is idle when handed out: each transfer holds its connection alone.
    m.getConnDuration->WithLabelValues({text(t.reused), text(t.reused)}).Observe(t.get_conn_s);
  }
}

}  // namespace lib::tavrin::httpx
