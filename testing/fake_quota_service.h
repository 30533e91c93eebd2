// Test support: the quota service's lease API for the HTTPS cloud fake,
// under "/system/quota/v1alpha1/quotas/<quota>/leases". Every request needs a
// bearer token the fake accepts. A tenant (the "tenant" dimension) holds at
// most its threshold of leases of a quota at once; a further acquire is
// answered 429 until one is released. Every request is logged with the time
// it arrived, and each operation can be scripted to answer a given status or
// to stall before answering.
// Thread-safe: Handle may be called from several connection threads; the
// other methods from any thread.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/cloud_fake.h"

namespace ambry::testing {

class FakeQuotaService {
 public:
  enum class Op { kAcquire, kExtend, kRelease, kOther };

  struct Call {
    Op op = Op::kOther;
    std::string method;
    std::string target;
    std::string body;
    std::string lease;  // the id in the path of an extend or release
    int status = 0;     // as answered
    std::chrono::steady_clock::time_point at;
  };

  // token: the bearer token accepted from the start.
  explicit FakeQuotaService(std::string token);

  void AcceptToken(std::string token);
  // The threshold of tenants without one of their own (initially 10).
  void SetDefaultThreshold(int n);
  void SetThreshold(std::string tenant, int n);

  // Every later call of op is answered with status (a 2xx one without a body,
  // another with a JSON error body) after waiting stall; status 0 answers as
  // the service would, after the stall.
  void Script(Op op, int status, std::chrono::milliseconds stall = std::chrono::milliseconds(0));
  void ClearScripts();

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(Op op) const;
  // Leases the tenant holds now, of any quota.
  int Held(const std::string& tenant) const;

  FakeResponse Handle(const FakeRequest& request);
  CloudFake::Handler Handler() {
    return [this](const FakeRequest& r) { return Handle(r); };
  }

 private:
  struct Scripted {
    int status = 0;
    std::chrono::milliseconds stall{0};
  };
  struct HeldLease {
    std::string quota, tenant;
  };

  FakeResponse answer(const FakeRequest& request, Call& call);

  mutable std::mutex mu_;
  std::set<std::string> tokens_;              // guarded by mu_
  int default_threshold_ = 10;                // guarded by mu_
  std::map<std::string, int> thresholds_;     // guarded by mu_
  std::map<Op, Scripted> scripts_;            // guarded by mu_
  std::map<std::string, HeldLease> leases_;      // guarded by mu_
  std::vector<Call> calls_;                   // guarded by mu_
  int serial_ = 0;                            // guarded by mu_
};

}  // namespace ambry::testing
