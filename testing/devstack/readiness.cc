/*
 * Folds health and ping answers into flags that together decide readiness; health progress is kept
 * once reached, while the ping flag follows the latest answer.
 */
#include "testing/devstack/readiness.h"

#include "lib/json/value.h"

namespace ambry::testing::devstack {

std::string Member(std::string_view json, std::string_view key) {
  lib::Result<lib::json::Value> v = lib::json::Parse(json);
  if (!v.ok() || !v->is_object()) return "";
  const lib::json::Value* m = v->Find(key);
  if (m == nullptr || !m->is_string()) return "";
  return std::string(m->as_string());
}

void Readiness::Health(long status, std::string_view body) {
  // An answer other than 200 counts as no state, so it changes neither health flag.
  const std::string state = status == 200 ? Member(body, "healthStatus") : "";
  if (state == "starting") starting_seen_ = true;
  if (state == "healthy" && starting_seen_) healthy_after_starting_ = true;
}

void Readiness::Ping(long status, std::string_view body) {
  ping_healthy_ = status == 200 && Member(body, "status") == "healthy";
}

}  // namespace ambry::testing::devstack
