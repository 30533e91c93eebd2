/*
 * Keeps quota leases in memory and answers acquire, extend and release calls on them. Handle holds
 * mu_ throughout: answer works out the operation and the reply, then Handle adds any scripted
 * stall and records the call with its final status. A request passes the bearer check, then the
 * path check, then a scripted status, and only then touches the leases. Leases do not run out by
 * themselves: expiresAt is only echoed, and a place is freed by a release.
 */
#include "testing/fake_quota_service.h"

#include <algorithm>

#include "lib/json/value.h"

namespace ambry::testing {
namespace {

constexpr std::string_view kPrefix = "/system/quota/v1alpha1/quotas/";

FakeResponse JSONAnswer(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// The message goes into the JSON without escaping, so pass only plain text, as the callers'
// literals are.
FakeResponse ErrorAnswer(int status, std::string_view message) {
  return JSONAnswer(status, std::string(R"({"code":"quota","message":")") + std::string(message) + "\"}");
}

// Built with the serializer because expires_at comes from the request and may need escaping.
std::string LeaseJSON(const std::string& id, const std::string& expires_at) {
  lib::json::Value v = lib::json::Object();
  v.Set("expiresAt", expires_at);
  v.Set("id", id);
  return lib::json::Serialize(v);
}

// Gives empty text for a missing key, a value that is not a string, or an o that is not an object;
// callers cannot tell these from an empty string.
std::string TextMember(const lib::json::Value& o, std::string_view key) {
  const lib::json::Value* v = o.is_object() ? o.Find(key) : nullptr;
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Splits "<quota>/leases[/<id>]" after the prefix; false for other paths.
bool LeasePath(std::string_view rest, std::string* quota, std::string* id, bool* has_id) {
  // "cpu/leases" gives quota "cpu" and no id; "cpu/leases/lease-1" gives the id "lease-1".
  // "/leases", "cpu/leases/" and "cpu/leases/a/b" are refused. Use the outputs only after true,
  // since quota may be set before a refusal.
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  *quota = std::string(rest.substr(0, slash));
  std::string_view tail = rest.substr(slash + 1);
  if (tail == "leases") {
    *has_id = false;
    return true;
  }
  if (!tail.starts_with("leases/")) return false;
  // 7 is the length of "leases/".
  tail.remove_prefix(7);
  if (tail.empty() || tail.find('/') != std::string_view::npos) return false;
  *id = std::string(tail);
  *has_id = true;
  return true;
}

}  // namespace

FakeQuotaService::FakeQuotaService(std::string token) { tokens_.insert(std::move(token)); }

void FakeQuotaService::AcceptToken(std::string token) {
  std::lock_guard l(mu_);
  tokens_.insert(std::move(token));
}

void FakeQuotaService::SetDefaultThreshold(int n) {
  std::lock_guard l(mu_);
  default_threshold_ = n;
}

void FakeQuotaService::SetThreshold(std::string tenant, int n) {
  std::lock_guard l(mu_);
  thresholds_[std::move(tenant)] = n;
}

// Stays in force for each later call of op until it is replaced or cleared. Status 0 leaves the
// normal answer in place and only adds the stall.
void FakeQuotaService::Script(Op op, int status, std::chrono::milliseconds stall) {
  std::lock_guard l(mu_);
  scripts_[op] = Scripted{status, stall};
}

void FakeQuotaService::ClearScripts() {
  std::lock_guard l(mu_);
  scripts_.clear();
}

std::vector<FakeQuotaService::Call> FakeQuotaService::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

std::vector<FakeQuotaService::Call> FakeQuotaService::Calls(Op op) const {
  std::vector<Call> out;
  // Calls() locks and returns a copy, so this method takes no lock itself and may move entries
  // out.
  for (Call& c : Calls()) {
    if (c.op == op) out.push_back(std::move(c));
  }
  return out;
}

// Counts the tenant's leases over all quotas, whereas the threshold check in answer counts within
// one quota.
int FakeQuotaService::Held(const std::string& tenant) const {
  std::lock_guard l(mu_);
  return static_cast<int>(
      std::count_if(leases_.begin(), leases_.end(), [&](const auto& e) { return e.second.tenant == tenant; }));
}

FakeResponse FakeQuotaService::Handle(const FakeRequest& request) {
  std::lock_guard l(mu_);
  Call call;
  call.method = request.method;
  call.target = request.target;
  call.body = request.body;
  call.at = std::chrono::steady_clock::now();
  // Must come before the script lookup, because answer fills in call.op. The stall therefore also
  // applies to calls refused with 401.
  FakeResponse r = answer(request, call);
  if (auto s = scripts_.find(call.op); s != scripts_.end()) r.stall = s->second.stall;
  call.status = r.status;
  calls_.push_back(std::move(call));
  return r;
}

FakeResponse FakeQuotaService::answer(const FakeRequest& request, Call& call) {
  const std::string path = request.Path();
  std::string quota, id;
  bool has_id = false;
  if (path.starts_with(kPrefix) && LeasePath(std::string_view(path).substr(kPrefix.size()), &quota, &id, &has_id)) {
    // Any other method on a lease path, such as GET, sets no operation and ends as 404.
    if (!has_id && request.method == "POST") call.op = Op::kAcquire;
    if (has_id && request.method == "PATCH") call.op = Op::kExtend;
    if (has_id && request.method == "DELETE") call.op = Op::kRelease;
    // Empty for an acquire, as its path has no id; the new lease's id is only in the reply.
    call.lease = id;
  }
  const std::string auth = request.Header("Authorization");
  if (!auth.starts_with("Bearer ") || !tokens_.contains(auth.substr(7))) return ErrorAnswer(401, "unauthorized");
  if (call.op == Op::kOther) return ErrorAnswer(404, "not found");

  if (auto s = scripts_.find(call.op); s != scripts_.end() && s->second.status != 0) {
    // A scripted success has an empty body and leaves the leases alone: a scripted 200 for an
    // acquire creates no lease.
    if (s->second.status >= 200 && s->second.status < 300) {
      FakeResponse r;
      r.status = s->second.status;
      return r;
    }
    return ErrorAnswer(s->second.status, "scripted failure");
  }
  // An empty body is parsed as null, and one that does not parse becomes a default value. Neither
  // is refused here; an acquire then fails for want of expiresAt.
  auto body = lib::json::Parse(request.body.empty() ? std::string("null") : request.body);
  const lib::json::Value doc = body.ok() ? *body : lib::json::Value();
  switch (call.op) {
    case Op::kAcquire: {
      const lib::json::Value* dims = doc.is_object() ? doc.Find("dimensions") : nullptr;
      const std::string tenant = dims ? TextMember(*dims, "tenant") : std::string();
      const std::string expires_at = TextMember(doc, "expiresAt");
      if (expires_at.empty()) return ErrorAnswer(400, "expiresAt is required");
      auto t = thresholds_.find(tenant);
      // Thresholds are kept per tenant but compared per quota: with a threshold of 2, a tenant may
      // hold two leases in each quota, and the third in one gets 429. A threshold of 0 refuses
      // every acquire.
      const int threshold = t == thresholds_.end() ? default_threshold_ : t->second;
      int held = 0;
      for (const auto& [_, lease] : leases_) held += lease.quota == quota && lease.tenant == tenant;
      if (held >= threshold) return ErrorAnswer(429, "quota exceeded");
      const std::string lease_id = "lease-" + std::to_string(++serial_);
      leases_[lease_id] = HeldLease{quota, tenant};
      return JSONAnswer(200, LeaseJSON(lease_id, expires_at));
    }
    case Op::kExtend: {
      auto it = leases_.find(id);
      // A lease is found only under the quota it was acquired from; its id under another quota's
      // path gets 404.
      if (it == leases_.end() || it->second.quota != quota) return ErrorAnswer(404, "no such lease");
      return JSONAnswer(200, LeaseJSON(id, TextMember(doc, "expiresAt")));
    }
    case Op::kRelease: {
      auto it = leases_.find(id);
      if (it == leases_.end() || it->second.quota != quota) return ErrorAnswer(404, "no such lease");
      // Frees the place for the next acquire; releasing the same id again gets 404.
      leases_.erase(it);
      FakeResponse r;
      r.status = 204;
      return r;
    }
    case Op::kOther:
      break;
  }
  return ErrorAnswer(404, "not found");
}

}  // namespace ambry::testing
