#include "lib/sql/secrets/fetcher.h"

#include "lib/sql/secrets/iam_token.h"

namespace lib::sql::secrets {

namespace {

class awsFetcher final : public Fetcher {
 public:
  awsFetcher(std::shared_ptr<CredentialsProvider> creds, std::string db_endpoint, std::string db_region,
             std::string db_user, Clock clock)
      : creds_(std::move(creds)),
        dbEndpoint_(std::move(db_endpoint)),
        dbRegion_(std::move(db_region)),
        dbUser_(std::move(db_user)),
        clock_(std::move(clock)) {}

  lib::Result<Secret> Fetch(const lib::Context& ctx) override {
    if (!creds_) return lib::errors::New("IAM authentication token: no credentials provider");
    lib::Result<Credentials> creds = creds_->Retrieve(ctx);
    if (!creds.ok()) return creds.error();
    lib::Result<std::string> token = BuildAuthToken(dbEndpoint_, dbRegion_, dbUser_, *creds, clock_());
    if (!token.ok()) return token.error();
    Secret s;
    s.Username = dbUser_;
    s.Password = std::move(*token);
    return s;
  }

 private:
  // Set at construction, read without locks.
  const std::shared_ptr<CredentialsProvider> creds_;
  const std::string dbEndpoint_;
  const std::string dbRegion_;
  const std::string dbUser_;
  const Clock clock_;
};

}  // namespace

std::shared_ptr<Fetcher> NewAWSFetcher(std::shared_ptr<CredentialsProvider> creds, std::string_view endpoint,
                                       int port, std::string_view region, std::string_view user, Clock clock) {
  std::string db_endpoint(endpoint);
  db_endpoint += ':';
  db_endpoint += std::to_string(port);
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::make_shared<awsFetcher>(std::move(creds), std::move(db_endpoint), std::string(region),
                                      std::string(user), std::move(clock));
}

std::shared_ptr<Fetcher> NewAWSFetcherWithCustomCredProviders(
    const std::shared_ptr<CloudSession>& /*session*/, std::string_view endpoint, int port, std::string_view region,
    std::string_view user, std::vector<std::shared_ptr<CredentialsProvider>> providers) {
  return NewAWSFetcher(NewChainProvider(std::move(providers)), endpoint, port, region, user);
}

std::shared_ptr<Fetcher> NewAWSFetcherWithDefaultCredProviders(const std::shared_ptr<CloudSession>& session,
                                                               std::string_view session_name,
                                                               std::string_view endpoint, int port,
                                                               std::string_view region, std::string_view user) {
  return NewAWSFetcherWithCustomCredProviders(session, endpoint, port, region, user,
                                              DefaultCredProviders(session, session_name));
}

}  // namespace lib::sql::secrets
