// The Trova GET cache and its single-flight group: successful answers kept
// under the request key (token, URL, query) for their max-age, and at most
// one fetch per flight key at a time, run as a task of the runtime so that
// a caller who stops waiting does not stop it. One process-wide instance
// serves every Trova client; tests make their own on a fake clock.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "lib/runtime/runtime.h"
#include "lib/tavrin/utils/cache.h"

namespace lib::tavrin::identity::trova {

// A shared, read-only answer in its JSON form.
using SharedAnswer = std::shared_ptr<const lib::json::Value>;
using FetchFunc = std::function<Result<lib::json::Value>(const Context& ctx)>;

class RequestCache {
 public:
  // rt runs the fetches and its clock times the entries; it must outlive
  // this cache.
  explicit RequestCache(lib::runtime::Runtime& rt);
  RequestCache(const RequestCache&) = delete;
  RequestCache& operator=(const RequestCache&) = delete;

  utils::Cache<lib::json::Value>& Answers() { return answers_; }

  // Joins the flight of key, or starts it with fetch (given ctx without its
  // cancellation), and waits for its answer or for ctx to end (ctx.Err()).
  Result<SharedAnswer> Do(const Context& ctx, const std::string& key, FetchFunc fetch);

  // Flights running now.
  size_t Flights() const;

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;                     // guarded by mu
    std::optional<Result<SharedAnswer>> result;  // guarded by mu
  };
  void run(const std::string& key, const std::shared_ptr<Flight>& flight, const Context& ctx,
           const FetchFunc& fetch);

  lib::runtime::Runtime& rt_;
  utils::Cache<lib::json::Value> answers_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by mu_
};

// The process-wide instance, on the process's runtime.
RequestCache& DefaultRequestCache();

}  // namespace lib::tavrin::identity::trova
