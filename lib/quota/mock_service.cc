/*
 * An in-process quota client that keeps quotas in a shared QuotaMap and grants every lease and
 * rate request. Quota calls go to the map, so whoever else holds the same map sees their effect.
 * Lease calls store nothing: they compute an expiry from the request or the clock and return it as
 * text through LeaseTimeText.
 */
#include "lib/quota/mock_service.h"

#include <cstdio>
#include <ctime>

namespace lib::quota {
namespace {

class mockQuotaService : public QuotaClient {
 public:
  mockQuotaService(std::shared_ptr<QuotaMap> qm, std::shared_ptr<const runtime::Clock> clock)
      : qm_(std::move(qm)), clock_(clock ? std::move(clock) : runtime::SystemClock()), start_(clock_->Now()) {}

  Result<Lease> AcquireLease(const std::string& quota, const AcquireLeaseBody& body, Response*) override {
    const auto [now, mono] = nowText();
    // The lease id is the quota name, a dot and the current time text; no record of it is kept.
    return Lease{end(body.ExpiresAt, now, mono), quota + "." + LeaseTimeText(now, mono)};
  }
  Error AllowRate(const std::string&, const AllowRateBody&, Response*) override { return Error(); }
  Error DeleteQuota(const std::string& quota, const DeleteQuotaQueryParams* params, Response*) override {
    qm_->DeleteMatches(quota, params ? params->Dimensions : DimensionFilter{});
    return Error();
  }
  Result<Lease> ExtendLease(const std::string&, const std::string& lease, const ExtendLeaseBody& body,
                            Response*) override {
    const auto [now, mono] = nowText();
    return Lease{end(body.ExpiresAt, now, mono), lease};
  }
  Result<std::vector<Quota>> GetQuotas(const std::string& quota, const GetQuotasQueryParams* params,
                                       Response*) override {
    return qm_->Get(quota, params ? params->Dimensions : DimensionFilter{});
  }
  Error ReleaseLease(const std::string&, const std::string&, Response*) override { return Error(); }
  Error UpsertQuota(const std::string& quota, const UpsertQuotaBody& body, Response*) override {
    // Checked before the dereference below; a request without a threshold leaves the map
    // unchanged.
    if (!body.Threshold) return errors::New("Threshold is a required field");
    qm_->Add(quota, Quota{body.Dimensions, quota, *body.Threshold, std::nullopt});
    return Error();
  }

 private:
  std::pair<Time, std::chrono::nanoseconds> nowText() const {
    return {Time(clock_->WallNow().time_since_epoch()), clock_->Now() - start_};
  }
  // An absent or unparsable expiry falls back to one second from now. With mono at 2 s, that text
  // ends in " m=+3.000000000"; an expiry given by the caller carries no monotonic part.
  static std::string end(const std::optional<std::string>& expires, Time now, std::chrono::nanoseconds mono) {
    if (expires) {
      if (auto t = lib::format::ParseRFC3339(*expires)) return LeaseTimeText(*t, std::nullopt);
    }
    return LeaseTimeText(now + std::chrono::seconds(1), mono + std::chrono::seconds(1));
  }

  std::shared_ptr<QuotaMap> qm_;
  std::shared_ptr<const runtime::Clock> clock_;
  // Must stay declared after clock_, because members are initialised in declaration order and this
  // one reads clock_.
  runtime::SteadyTime start_;
};

}  // namespace

std::string LeaseTimeText(Time t, std::optional<std::chrono::nanoseconds> monotonic) {
  // Rounding down keeps nanos non-negative before 1970 too: -0.5 s becomes second -1 plus
  // 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t nanos = (t - secs).count();
  const time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // 50000000 ns is padded to "050000000" and trimmed to ".05". Zero is excluded, since trimming it
  // would empty the string.
  if (nanos != 0) {
    std::string f = std::to_string(nanos);
    f.insert(0, 9 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += " +0000 UTC";
  if (monotonic) {
    const int64_t m = monotonic->count();
    // Negating as unsigned stays defined even for the smallest int64_t, whose magnitude has no
    // signed form.
    const uint64_t u = m < 0 ? uint64_t(0) - uint64_t(m) : uint64_t(m);
    std::snprintf(buf, sizeof buf, " m=%c%llu.%09llu", m < 0 ? '-' : '+', (unsigned long long)(u / 1000000000),
                  (unsigned long long)(u % 1000000000));
    out += buf;
  }
  return out;
}

std::shared_ptr<QuotaClient> NewMockService(std::shared_ptr<QuotaMap> qm, std::shared_ptr<const runtime::Clock> clock) {
  return std::make_shared<mockQuotaService>(std::move(qm), std::move(clock));
}

}  // namespace lib::quota
