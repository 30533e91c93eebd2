// What the stream consumer reports to: the checkpoint store (the last
// handled sequence number of each shard), a counter and a gauge, and the
// no-op defaults of all three.
// Thread-safe: implementations are called from every shard at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/context/context.h"
#include "lib/errors/result.h"

namespace lib::streamconsumer {

class Checkpoint {
 public:
  virtual ~Checkpoint() = default;
  // The shard's sequence number; empty when there is none.
  virtual Result<std::string> Get(const Context& ctx, const std::string& streamName, const std::string& shardID) = 0;
  virtual Error Set(const std::string& streamName, const std::string& shardID, const std::string& sequenceNumber) = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(const std::string& name, int64_t delta) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Set(const std::string& name, int64_t value) = 0;
};

class noopCheckpoint final : public Checkpoint {
 public:
  Result<std::string> Get(const Context&, const std::string&, const std::string&) override { return std::string(); }
  Error Set(const std::string&, const std::string&, const std::string&) override { return {}; }
};

class noopCounter final : public Counter {
 public:
  void Add(const std::string&, int64_t) override {}
};

class noopGauge final : public Gauge {
 public:
  void Set(const std::string&, int64_t) override {}
};

}  // namespace lib::streamconsumer
