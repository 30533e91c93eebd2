// The quota service's records and its REST client: quotas per name and
// dimension set, leases (acquire, extend, release) and rate allowances,
// under "/system/quota/v1alpha1/quotas/".
// Thread-safe: Service may be called from many tasks at once; records are
// plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/cloudsdk/base_client.h"
#include "lib/errors/result.h"
#include "lib/quota/time_text.h"

namespace lib::quota {

using QuotaDimensions = std::map<std::string, std::string>;

// Request body for a new lease. Unset Dimensions are sent as null, while an unset ExpiresAt is
// left out of the JSON.
struct AcquireLeaseBody {
  std::optional<QuotaDimensions> Dimensions;
  std::optional<std::string> ExpiresAt;

  // Stores the RFC 3339 text that goes on the wire, not the time itself.
  void SetExpiresAt(Time t) { ExpiresAt = lib::format::FormatRFC3339(t); }
  // Works on a copy, so one body can serve as a template for several requests with different ends.
  AcquireLeaseBody WithExpiresAt(Time t) const {
    AcquireLeaseBody b = *this;
    b.SetExpiresAt(t);
    return b;
  }
  // Gives Time() when the text is unset or does not parse; look at ExpiresAt to tell these cases
  // apart.
  Time GetExpiresAt() const;
};

struct ExtendLeaseBody {
  std::optional<std::string> ExpiresAt;

  // Builds a fresh body from the time alone, which is enough while ExpiresAt is the sole field; a
  // further field would have to be copied here as well.
  ExtendLeaseBody WithExpiresAt(Time t) const { return ExtendLeaseBody{lib::format::FormatRFC3339(t)}; }
  Time GetExpiresAt() const;
};

struct AllowRateBody {
  std::optional<QuotaDimensions> Dimensions;
  // Left out of the request when unset, so an explicit 0 and no quantity are different requests.
  std::optional<int64_t> Quantity;

  AllowRateBody WithQuantity(int64_t n) const {
    AllowRateBody b = *this;
    b.Quantity = n;
    return b;
  }
};

struct UpsertQuotaBody {
  std::optional<QuotaDimensions> Dimensions;
  // Optional so that a threshold of 0 differs from one that was not given.
  std::optional<int32_t> Threshold;
};

// Both fields stay empty when the answer lacks them, so a successful call does not guarantee an
// Id.
struct Lease {
  std::string ExpiresAt;
  std::string Id;

  Time GetExpiresAt() const;
};

// One quota as the service lists it. QuotaMap treats unset Dimensions, an empty map and all values
// "*" alike, as a default quota.
struct Quota {
  std::optional<QuotaDimensions> Dimensions;
  std::string Name;
  int32_t Threshold = 0;
  // Duration text as received, such as "1h30m", which GetWindow turns into 90 minutes.
  std::optional<std::string> Window;

  std::chrono::nanoseconds GetWindow() const;
};

// Accepted values per dimension name. In the query a name is repeated for its values: tenant with
// a and b becomes tenant=a&tenant=b.
struct DimensionsQueryParams {
  std::map<std::string, std::vector<std::string>> Dimensions;

  // Despite its name it leaves this object unchanged and returns a new one, so the result must be
  // used.
  DimensionsQueryParams SetDimensions(std::map<std::string, std::vector<std::string>> m) const {
    return DimensionsQueryParams{std::move(m)};
  }
};
using DeleteQuotaQueryParams = DimensionsQueryParams;
using GetQuotasQueryParams = DimensionsQueryParams;

// The HTTP response of a call, for callers that want it.
using Response = http::ClientResponse;

// Interface shared by the REST client and the in-process mock. A non-null response receives
// details of the HTTP exchange where there is one, and failures come back in the Error or Result.
class QuotaClient {
 public:
  virtual ~QuotaClient() = default;
  virtual Result<Lease> AcquireLease(const std::string& quota, const AcquireLeaseBody& body,
                                     Response* response = nullptr) = 0;
  virtual Error AllowRate(const std::string& quota, const AllowRateBody& body, Response* response = nullptr) = 0;
  // Null params mean no dimension filter, so the request covers the name as a whole.
  virtual Error DeleteQuota(const std::string& quota, const DeleteQuotaQueryParams* params,
                            Response* response = nullptr) = 0;
  virtual Result<Lease> ExtendLease(const std::string& quota, const std::string& lease, const ExtendLeaseBody& body,
                                    Response* response = nullptr) = 0;
  virtual Result<std::vector<Quota>> GetQuotas(const std::string& quota, const GetQuotasQueryParams* params,
                                               Response* response = nullptr) = 0;
  virtual Error ReleaseLease(const std::string& quota, const std::string& lease, Response* response = nullptr) = 0;
  virtual Error UpsertQuota(const std::string& quota, const UpsertQuotaBody& body, Response* response = nullptr) = 0;
};

// Holds nothing but the shared BaseClient, so concurrent calls share no state of its own. The
// default arguments are repeated because C++ takes them from the static type of the object, not
// from the overridden method.
class Service : public QuotaClient {
 public:
  // The client must not be null, as calls use it without a check.
  explicit Service(std::shared_ptr<cloudsdk::BaseClient> client) : Client(std::move(client)) {}

  Result<Lease> AcquireLease(const std::string& quota, const AcquireLeaseBody& body, Response* response = nullptr) override;
  Error AllowRate(const std::string& quota, const AllowRateBody& body, Response* response = nullptr) override;
  Error DeleteQuota(const std::string& quota, const DeleteQuotaQueryParams* params, Response* response = nullptr) override;
  Result<Lease> ExtendLease(const std::string& quota, const std::string& lease, const ExtendLeaseBody& body,
                            Response* response = nullptr) override;
  Result<std::vector<Quota>> GetQuotas(const std::string& quota, const GetQuotasQueryParams* params,
                                       Response* response = nullptr) override;
  Error ReleaseLease(const std::string& quota, const std::string& lease, Response* response = nullptr) override;
  Error UpsertQuota(const std::string& quota, const UpsertQuotaBody& body, Response* response = nullptr) override;

  std::shared_ptr<cloudsdk::BaseClient> Client;

 private:
  // The params keys name the placeholders in path_template; query, body and response are each
  // optional.
  Result<http::ClientResponse> call(const char* method, const std::string& path_template,
                                    std::map<std::string, std::string> params, const DimensionsQueryParams* query,
                                    std::optional<json::Value> body, Response* response);
};

std::shared_ptr<Service> NewService(std::shared_ptr<cloudsdk::BaseClient> client);

}  // namespace lib::quota
