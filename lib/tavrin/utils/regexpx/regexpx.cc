/*
 * Compiles regular expressions through an LRU cache and counts what the cache does. Entries live
 * in a list ordered by last use, while an index from hash to list iterators finds them; both
 * change together under one mutex. Compile, MustCompile and MatchString all go through the single
 * process-wide cache, whose metrics are registered when it is first used.
 */
#include "lib/tavrin/utils/regexpx/regexpx.h"

#include <cstdio>
#include <cstdlib>

#include "lib/format/format.h"
#include "lib/observability/metrics/registry.h"
#include "lib/tavrin/utils/metric_name.h"

namespace lib::tavrin::utils::regexpx {

namespace metrics = lib::observability::metrics;

uint64_t hashKey(std::string_view pattern) {
  uint64_t h = 14695981039346656037ull;
  // Bytes are taken as unsigned, since a negative char would be sign-extended and flip the upper
  // bits of the hash. The multiplication wraps modulo 2^64 by design, and an empty pattern returns
  // the starting value.
  for (unsigned char c : pattern) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

metrics::Opts opts(std::string_view name, std::string_view help) {
  metrics::Opts o;
  o.name = MetricName(name);
  o.help = MetricHelp(help);
  return o;
}

const std::vector<std::string> kNoLabels;

}  // namespace

// Members are initialised in the order of their declaration, so the metric families must stay
// declared before the references that are taken from them.
RegexpCache::RegexpCache(size_t capacity, Hash hash)
    : capacity_(capacity),
      hash_(std::move(hash)),
      hits_(std::make_shared<metrics::CounterVec>(opts("client_cache_hit_total", "regexpx cache hit total"), kNoLabels)),
      misses_(std::make_shared<metrics::CounterVec>(opts("client_cache_miss_total", "regexpx cache miss total"),
                                                   kNoLabels)),
      evictions_(std::make_shared<metrics::CounterVec>(
          opts("client_cache_eviction_total", "regexpx cache eviction total"), kNoLabels)),
      live_(std::make_shared<metrics::GaugeVec>(opts("client_cache_live_items", "regexpx cache live items"), kNoLabels)),
      default_items_(std::make_shared<metrics::GaugeVec>(
          opts("client_cache_default_items", "regexpx cache default items"), kNoLabels)),
      hit_(hits_->WithLabelValues(kNoLabels)),
      miss_(misses_->WithLabelValues(kNoLabels)),
      eviction_(evictions_->WithLabelValues(kNoLabels)),
      live_items_(live_->WithLabelValues(kNoLabels)) {
  live_items_.Set(0);
  default_items_->WithLabelValues(kNoLabels).Set(static_cast<double>(capacity_));
}

// Kept out of the constructor, so another cache can use the same metric names without entering the
// process-wide registry.
void RegexpCache::RegisterMetrics() {
  metrics::DefaultRegistry().MustRegister(misses_);
  metrics::DefaultRegistry().MustRegister(hits_);
  metrics::DefaultRegistry().MustRegister(evictions_);
  metrics::DefaultRegistry().MustRegister(live_);
  metrics::DefaultRegistry().MustRegister(default_items_);
}

// The caller must hold mu_. The hash only selects a bucket and the pattern text decides, so two
// patterns with equal hashes never get each other's expression. Returns lru_.end() when nothing
// matches.
RegexpCache::List::iterator RegexpCache::findLocked(std::string_view pattern, uint64_t h) {
  auto it = index_.find(h);
  if (it == index_.end()) return lru_.end();
  for (List::iterator e : it->second) {
    if (e->pattern == pattern) return e;
  }
  return lru_.end();
}

Result<Regexp> RegexpCache::Get(std::string_view pattern) {
  auto compile = [&]() -> Result<Regexp> {
    RE2::Options o;
    // RE2 would otherwise log a bad pattern itself; here the error goes back to the caller.
    o.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
    if (!re->ok()) return errors::New("error parsing regexp: " + re->error());
    return Regexp(re);
  };
  if (capacity_ == 0) return compile();
  const uint64_t h = hash_(pattern);
  {
    std::lock_guard lock(mu_);
    live_items_.Set(static_cast<double>(lru_.size()));
    if (auto e = findLocked(pattern, h); e != lru_.end()) {
      // splice relinks the node without copying it, so the iterators held in index_ stay valid.
      lru_.splice(lru_.begin(), lru_, e);
      hit_.Inc();
      return e->re;
    }
  }
  // Compiled without the lock, so a slow pattern does not hold up hits on others. That is why the
  // lookup is repeated before inserting: without it the same pattern could enter the list twice.
  Result<Regexp> re = compile();
  if (!re.ok()) return re;
  std::lock_guard lock(mu_);
  if (auto e = findLocked(pattern, h); e != lru_.end()) {
    // Compiled at the same time by another caller: keep the first.
    miss_.Inc();
    return e->re;
  }
  lru_.push_front(Entry{std::string(pattern), h, *re});
  index_[h].push_back(lru_.begin());
  // One eviction is enough, as a call adds at most one entry: with capacity 3, the fourth
  // insertion removes the back of the list.
  if (lru_.size() > capacity_) {
    auto last = std::prev(lru_.end());
    auto& bucket = index_[last->hash];
    // The iterator must leave the index before its node is erased, or the bucket would keep a
    // dangling one. Empty buckets go too, so the index does not grow with evicted patterns.
    std::erase(bucket, last);
    if (bucket.empty()) index_.erase(last->hash);
    lru_.erase(last);
    eviction_.Inc();
  }
  miss_.Inc();
  live_items_.Set(static_cast<double>(lru_.size()));
  return re;
}

RegexpCache& Default() {
  // Initialised once even under concurrent first calls, and never deleted, so it stays usable
  // while other static objects are destroyed at exit.
  static RegexpCache* cache = [] {
    auto* c = new RegexpCache();
    c->RegisterMetrics();
    return c;
  }();
  return *cache;
}

Result<Regexp> Compile(std::string_view pattern) { return Default().Get(pattern); }

Regexp MustCompile(std::string_view pattern) {
  auto re = Compile(pattern);
  if (!re.ok()) {
    // Backquotes can only enclose text without a backquote or control characters other than tab.
    // So a(b prints as `a(b`, while a pattern holding a newline is printed in escaped double
    // quotes.
    bool plain = pattern.find('`') == std::string_view::npos;
    for (unsigned char c : pattern) {
      if (c < 0x20 && c != '\t') plain = false;
    }
    std::string quoted = plain ? "`" + std::string(pattern) + "`" : lib::format::Sprintf("%q", pattern);
    std::fprintf(stderr, "regexpx: MustCompile(%s): %s\n", quoted.c_str(), re.error().Message().c_str());
    std::abort();
  }
  return *re;
}

Result<bool> MatchString(std::string_view pattern, std::string_view text) {
  auto re = Compile(pattern);
  if (!re.ok()) return re.error();
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), **re);
}

}  // namespace lib::tavrin::utils::regexpx
