/*
 * Lets concurrent callers with the same key share one fetch. The first caller in Do registers a
 * Flight under mu_ and has run carry out the fetch; later callers find that Flight and wait on its
 * condition variable. Do neither reads nor fills answers_, so caching is left to whoever calls it.
 */
#include "lib/tavrin/identity/trova/request_cache.h"

namespace lib::tavrin::identity::trova {

namespace {

// Holds a clock without owning it: the runtime outlives the cache.
std::shared_ptr<const lib::runtime::Clock> borrowedClock(const lib::runtime::Runtime& rt) {
  return std::shared_ptr<const lib::runtime::Clock>(&rt.clock(), [](const lib::runtime::Clock*) {});
}

}  // namespace

RequestCache::RequestCache(lib::runtime::Runtime& rt) : rt_(rt), answers_(borrowedClock(rt)) {}

size_t RequestCache::Flights() const {
  std::lock_guard lock(mu_);
  return flights_.size();
}

void RequestCache::run(const std::string& key, const std::shared_ptr<Flight>& flight, const Context& ctx,
                       const FetchFunc& fetch) {
  Result<lib::json::Value> got = fetch(ctx);
  Result<SharedAnswer> result = got.ok() ? Result<SharedAnswer>(std::make_shared<const lib::json::Value>(std::move(*got)))
                                         : Result<SharedAnswer>(got.error());
  {
    // The key is freed before the result is published: a caller arriving from here on starts a new
    // fetch, while those already waiting hold the Flight by their own pointer. The two mutexes are
    // not held together.
    std::lock_guard lock(mu_);
    flights_.erase(key);
  }
  std::lock_guard lock(flight->mu);
  flight->result.emplace(std::move(result));
  flight->done = true;
  flight->cv.notify_all();
}

Result<SharedAnswer> RequestCache::Do(const Context& ctx, const std::string& key, FetchFunc fetch) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = flights_.try_emplace(key);
    if (inserted) it->second = std::make_shared<Flight>();
    flight = it->second;
    leader = inserted;
  }
  if (leader) {
    Context detached = ctx.WithoutCancel();
    lib::runtime::Task task = rt_.Start("trova GET", [this, key, flight, detached, fetch](const Context&) {
      run(key, flight, detached, fetch);
    });
    // A stopped runtime runs nothing: fetch here instead.
    if (!task.Started()) run(key, flight, detached, fetch);
  }
  // Taking flight->mu before notifying keeps the wake-up from falling between a waiter's check of
  // ctx.Done() and its sleep, where it would be lost.
  DoneCallback wake = ctx.OnDone([flight] {
    std::lock_guard lock(flight->mu);
    flight->cv.notify_all();
  });
  std::unique_lock lock(flight->mu);
  flight->cv.wait(lock, [&] { return flight->done || ctx.Done(); });
  // An answer that is there wins even if ctx has ended too.
  if (flight->done) return *flight->result;
  return ctx.Err();
}

RequestCache& DefaultRequestCache() {
  static RequestCache* cache = new RequestCache(lib::runtime::Default());
  return *cache;
}

}  // namespace lib::tavrin::identity::trova
