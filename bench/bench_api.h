// Stand-ins the API benchmarks put around the router: writers that count
// the bytes and keep none, and a strategy that grants everything.
// Not thread-safe: each object serves one benchmark thread.
#pragma once

#include <benchmark/benchmark.h>

#include <span>
#include <string_view>

#include "ambry/handlers/auth_strategy.h"
#include "lib/http/response_writer.h"
#include "lib/json/stream_writer.h"
#include "lib/observability/logging/logger.h"

namespace bench {

namespace logging = lib::observability::logging;

// Stands for the response writer: takes the bytes and keeps none.
class DiscardSink : public lib::json::Sink {
 public:
  lib::Error Write(std::string_view data) override {
    bytes += data.size();
    benchmark::DoNotOptimize(data.data());
    return lib::Error();
  }
  size_t bytes = 0;
};

class DiscardWriter : public logging::Writer {
 public:
  lib::Error Write(std::string_view) override { return lib::Error(); }
};

// The response writer of the API side: counts the body and keeps none.
class DiscardResponse : public lib::http::ResponseWriter {
 public:
  lib::http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  lib::Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bytes += data.size();
    benchmark::DoNotOptimize(data.data());
    return lib::Error();
  }
  bool Started() const override { return status_ != 0; }
  void Reset() {
    headers_ = lib::http::Headers();
    status_ = 0;
  }
  int status() const { return status_; }
  size_t bytes = 0;

 private:
  lib::http::Headers headers_;
  int status_ = 0;
};

// Grants everything, as the single-tenant strategy does once the token passed.
class PassAll : public ambry::handlers::authStrategy {
 public:
  lib::http::HandlerFunc CreateAuthStrategy(lib::http::HandlerFunc next) override { return next; }
  lib::Error isRequestAccessAllowed(const lib::http::Request&, std::string_view, std::string_view, bool,
                                    std::span<const ambry::handlers::Scope>) const override {
    return {};
  }
};

}  // namespace bench
