/*
 * Writes span contexts into HTTP headers and reads them back, in the B3 and the Jaeger layout. Two
 * stateless propagators each know one layout, and the combined one holds both: it injects through
 * each in turn, counting successes per format, and extracts from B3 first, turning to the Jaeger
 * headers when that fails. Extraction takes the headers in the order the carrier yields them and
 * ignores the rest after the first corrupt id.
 */
#include "lib/observability/tracing/propagation.h"

#include <charconv>
#include <cstdio>

#include "lib/http/headers.h"
#include "lib/http/percent_decode.h"
#include "lib/http/percent_encode.h"
#include "lib/observability/metrics/registry.h"

namespace lib::observability::tracing {

namespace {

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The whole view has to be hex digits: from_chars stops at the first other character, and the
// pointer check then rejects input such as 12g4. Since out may already hold 0x12 by then, callers
// drop the context on failure.
bool parseHex(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 16) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A trace id of up to 32 hex digits.
bool parseTraceID(std::string_view s, SpanContext& sc) {
  if (s.empty() || s.size() > 32) return false;
  // A short id must leave no high half behind, since an earlier header may have filled the same
  // context.
  sc.trace_id_high = 0;
  // The last 16 digits are the low half and what precedes them the high half: 1 followed by
  // 0000000000000abc gives high 1 and low 0xabc.
  if (s.size() > 16) {
    if (!parseHex(s.substr(0, s.size() - 16), sc.trace_id_high)) return false;
    s = s.substr(s.size() - 16);
  }
  return parseHex(s, sc.trace_id_low);
}

// Sets key in baggage, replacing an earlier value.
void setBaggage(std::vector<std::pair<std::string, std::string>>& baggage, std::string key, std::string value) {
  for (auto& [k, v] : baggage) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  baggage.emplace_back(std::move(key), std::move(value));
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "k1=v1, k2=v2": pairs without exactly one '=' or with an empty key are skipped.
void addBaggageList(std::string_view list, std::vector<std::pair<std::string, std::string>>& baggage) {
  while (true) {
    auto comma = list.find(',');
    std::string_view pair = trimSpace(list.substr(0, comma));
    auto eq = pair.find('=');
    // For a=1,,b,c=2=3 only the first item passes: the empty item and b have no equals sign, and c
    // has two.
    if (eq != std::string_view::npos && pair.find('=', eq + 1) == std::string_view::npos) {
      std::string_view key = trimSpace(pair.substr(0, eq));
      // The key is trimmed again but the value is not, so k2 = a b is stored as k2 with a leading
      // space in its value.
      if (!key.empty()) setBaggage(baggage, std::string(key), std::string(pair.substr(eq + 1)));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// B3 layout: one header per field, ids in plain hex, baggage values written as they are.
class B3Propagator : public Propagator {
 public:
  Error Inject(const SpanContext& sc, CarrierWriter& carrier) const override {
    carrier.Set("x-b3-traceid", sc.TraceIDString());
    carrier.Set("x-b3-spanid", hex16(sc.span_id));
    if (sc.parent_id != 0) carrier.Set("x-b3-parentspanid", hex16(sc.parent_id));
    carrier.Set("x-b3-sampled", sc.sampled ? "1" : "0");
    if (sc.debug) carrier.Set("x-b3-flags", "1");
    for (const auto& [k, v] : sc.baggage) carrier.Set("baggage-" + k, v);
    return {};
  }

  Result<SpanContext> Extract(const CarrierReader& carrier) const override {
    SpanContext sc;
    Error err;
    carrier.ForeachKey([&](std::string_view key, std::string_view value) {
      // The callback returns nothing and so cannot end the walk; after an error the remaining
      // headers are passed over.
      if (err) return;
      std::string k = lib::http::LowerAscii(key);
      if (k == "x-b3-traceid") {
        if (!parseTraceID(value, sc)) err = ErrSpanContextCorrupted();
      } else if (k == "x-b3-spanid") {
        if (!parseHex(value, sc.span_id)) err = ErrSpanContextCorrupted();
      } else if (k == "x-b3-parentspanid") {
        if (!parseHex(value, sc.parent_id)) err = ErrSpanContextCorrupted();
      } else if (k == "x-b3-sampled") {
        if (value == "1" || value == "true") sc.sampled = true;
      } else if (k == "x-b3-flags") {
        if (value == "1") sc.debug = true;
      } else if (k.starts_with("baggage-")) {
        sc.baggage.emplace_back(k.substr(8), std::string(value));
      }
    });
    if (err) return err;
    if (!sc.IsValid()) return ErrSpanContextNotFound();
    return sc;
  }
};

// Jaeger layout: one header with four colon-separated fields, values query-escaped.
class JaegerPropagator : public Propagator {
 public:
  Error Inject(const SpanContext& sc, CarrierWriter& carrier) const override {
    // Bit 0 is sampled and bit 1 debug, the same bits parse reads back; both set gives 3.
    int flags = (sc.sampled ? 1 : 0) | (sc.debug ? 2 : 0);
    std::string value = sc.TraceIDString() + ":" + hex16(sc.span_id) + ":" + hex16(sc.parent_id) + ":";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", flags);
    value += buf;
    carrier.Set("uber-trace-id", lib::http::QueryEscape(value));
    for (const auto& [k, v] : sc.baggage) carrier.Set("uberctx-" + k, lib::http::QueryEscape(v));
    return {};
  }

  Result<SpanContext> Extract(const CarrierReader& carrier) const override {
    SpanContext sc;
    bool found = false;
    Error err;
    carrier.ForeachKey([&](std::string_view key, std::string_view raw) {
      if (err) return;
      std::string k = lib::http::LowerAscii(key);
      // Used raw when it does not decode.
      std::string value = lib::http::QueryUnescape(raw).value_or(std::string(raw));
      if (k == "uber-trace-id") {
        if (!parse(value, sc)) {
          err = ErrSpanContextCorrupted();
          return;
        }
        found = true;
      } else if (k.starts_with("uberctx-")) {
        // The uberctx- headers and jaeger-baggage fill one list, so on a repeated key the header
        // visited last wins.
        setBaggage(sc.baggage, k.substr(8), std::move(value));
      } else if (k == "jaeger-debug-id") {
        sc.debug_id = std::move(value);
      } else if (k == "jaeger-baggage") {
        addBaggageList(value, sc.baggage);
      }
    });
    if (err) return err;
    if (found && sc.IsValid()) return sc;
    // A debug id stands in for a context only when no trace header was seen; next to a valid trace
    // it just travels along in sc.
    if (!found && !sc.debug_id.empty()) return sc;
    return ErrSpanContextNotFound();
  }

 private:
  static bool parse(std::string_view v, SpanContext& sc) {
    std::string_view parts[4];
    // Takes three fields off the front and leaves the flags. For abc:def the second round finds no
    // colon and fails; a fifth field fails below.
    for (int i = 0; i < 3; ++i) {
      auto colon = v.find(':');
      if (colon == std::string_view::npos) return false;
      parts[i] = v.substr(0, colon);
      v.remove_prefix(colon + 1);
    }
    parts[3] = v;
    if (parts[3].find(':') != std::string_view::npos) return false;
    uint64_t flags = 0;
    if (!parseTraceID(parts[0], sc) || !parseHex(parts[1], sc.span_id) || !parseHex(parts[2], sc.parent_id) ||
        !parseHex(parts[3], flags) || flags > 0xff) {
      return false;
    }
    sc.sampled = flags & 1;
    sc.debug = flags & 2;
    return true;
  }
};

class customPropagator : public Propagator {
 public:
  Error Inject(const SpanContext& sc, CarrierWriter& carrier) const override {
    Error zipkin_err = zipkin_.Inject(sc, carrier);
    if (!zipkin_err) zipkin_counter_.Inc();
    // Runs even if the first injection failed, so each format is attempted and counted by itself;
    // one failure is enough for the error below.
    Error jaeger_err = jaeger_.Inject(sc, carrier);
    if (!jaeger_err) jaeger_counter_.Inc();
    if (zipkin_err || jaeger_err) return ErrInvalidCarrier();
    return {};
  }

  Result<SpanContext> Extract(const CarrierReader& carrier) const override {
    auto sc = zipkin_.Extract(carrier);
    // A B3 error of either kind, corrupt or not found, leads to the Jaeger headers, so the error a
    // caller sees is the Jaeger one.
    if (sc.ok()) return sc;
    return jaeger_.Extract(carrier);
  }

 private:
  B3Propagator zipkin_;
  JaegerPropagator jaeger_;
  metrics::Counter& zipkin_counter_ = httpReqs().WithLabelValues({"zipkinInjector"});
  metrics::Counter& jaeger_counter_ = httpReqs().WithLabelValues({"jaegerInjector"});
};

// Registered at process initialisation, also when tracing stays off.
[[maybe_unused]] metrics::CounterVec& registered_at_start = httpReqs();

}  // namespace

metrics::CounterVec& httpReqs() {
  // Built on the first call, whichever thread makes it, so other static initialisers can use the
  // function whatever order they run in.
  static metrics::CounterVec* vec = [] {
    auto v = std::make_shared<metrics::CounterVec>(
        metrics::Opts{.name = "trace_injection_total",
                      .help = "How many injection processed, partitioned by zipkin and jaeger injections."},
        std::vector<std::string>{"format"});
    metrics::DefaultRegistry().MustRegister(v);
    return v.get();  // the registry keeps it alive
  }();
  return *vec;
}

std::unique_ptr<Propagator> NewB3Propagator() { return std::make_unique<B3Propagator>(); }
std::unique_ptr<Propagator> NewJaegerPropagator() { return std::make_unique<JaegerPropagator>(); }
std::unique_ptr<Propagator> newCustomHTTPHeaderPropagator() { return std::make_unique<customPropagator>(); }

}  // namespace lib::observability::tracing
