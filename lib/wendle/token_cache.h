// An in-memory cache of access tokens by client ID, each entry with an
// expiry instant or none, and a sweep on the runtime that removes expired
// entries every sweep interval until the runtime stops.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lib/runtime/runtime.h"

namespace lib::wendle {

class TokenCache {
 public:
  struct Hit {
    std::string token;
    std::chrono::nanoseconds left{0};
    bool found = false;
  };

  // rt's clock gives the time; the sweep is a periodic task of rt.
  TokenCache(lib::runtime::Runtime& rt, std::chrono::nanoseconds sweep_interval);

  // A lifetime above zero expires the entry that long from now; zero keeps
  // it without expiry.
  void Set(const std::string& key, std::string token, std::chrono::nanoseconds lifetime);
  // An entry without expiry gives a time left far below zero, so it is
  // never taken for a fresh one.
  Hit Get(const std::string& key) const;
  // Number of entries held, expired ones included until the next sweep.
  size_t Size() const;

 private:
  struct Entry {
    std::string token;
    std::optional<lib::runtime::SteadyTime> expiry;
  };
  void sweep();

  lib::runtime::Runtime& rt_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> storage_;  // guarded by mu_
};

}  // namespace lib::wendle
