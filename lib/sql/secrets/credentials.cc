#include "lib/sql/secrets/credentials.h"

#include <cstdlib>

#include "lib/errors/error.h"
#include "lib/json/value.h"

namespace lib::sql::secrets {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

std::string_view shown(const std::string& v) { return v.empty() ? std::string_view() : kRedacted; }

std::optional<std::string> firstSet(const Getenv& getenv, std::string_view a, std::string_view b) {
  std::optional<std::string> v = getenv(a);
  if (!v || v->empty()) v = getenv(b);
  if (v && v->empty()) v.reset();
  return v;
}

class envProvider final : public CredentialsProvider {
 public:
  explicit envProvider(Getenv getenv) : getenv_(std::move(getenv)) {}

  lib::Result<Credentials> Retrieve(const lib::Context&) override {
    std::optional<std::string> id = firstSet(getenv_, "AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY");
    if (!id) return lib::errors::New("environment credentials: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY is not set");
    std::optional<std::string> secret = firstSet(getenv_, "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY");
    if (!secret) {
      return lib::errors::New("environment credentials: AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY is not set");
    }
    Credentials c{std::move(*id), std::move(*secret), getenv_("AWS_SESSION_TOKEN").value_or("")};
    return c;
  }

 private:
  const Getenv getenv_;
};

class chainProvider final : public CredentialsProvider {
 public:
  explicit chainProvider(std::vector<std::shared_ptr<CredentialsProvider>> providers)
      : providers_(std::move(providers)) {}

  lib::Result<Credentials> Retrieve(const lib::Context& ctx) override {
    std::string failures;
    for (const auto& p : providers_) {
      if (!p) continue;
      lib::Result<Credentials> c = p->Retrieve(ctx);
      if (c.ok()) return c;
      if (!failures.empty()) failures += "; ";
      failures += c.error().Message();
    }
    if (failures.empty()) return lib::errors::New("no credential providers in chain");
    return lib::errors::New("no valid credential providers in chain: " + failures);
  }

 private:
  const std::vector<std::shared_ptr<CredentialsProvider>> providers_;
};

}  // namespace

void AppendFormatted(std::string& out, const Credentials& c, const lib::format::Spec& spec) {
  if (spec.sharp) {
    out += "secrets.Credentials{AccessKeyID:";
    lib::format::AppendQuoted(out, c.AccessKeyID);
    out += ", SecretAccessKey:";
    lib::format::AppendQuoted(out, shown(c.SecretAccessKey));
    out += ", SessionToken:";
    lib::format::AppendQuoted(out, shown(c.SessionToken));
    out += '}';
    return;
  }
  out += "{AccessKeyID:";
  out += c.AccessKeyID;
  out += " SecretAccessKey:";
  out += shown(c.SecretAccessKey);
  out += " SessionToken:";
  out += shown(c.SessionToken);
  out += '}';
}

void AppendLogValue(std::string& out, const Credentials& c) {
  out += "{\"accessKeyId\":";
  lib::json::AppendQuoted(out, c.AccessKeyID);
  out += ",\"secretAccessKey\":";
  lib::json::AppendQuoted(out, shown(c.SecretAccessKey));
  out += ",\"sessionToken\":";
  lib::json::AppendQuoted(out, shown(c.SessionToken));
  out += '}';
}

std::optional<std::string> ProcessGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::shared_ptr<CredentialsProvider> NewEnvProvider(Getenv getenv) {
  return std::make_shared<envProvider>(getenv ? std::move(getenv) : Getenv(ProcessGetenv));
}

std::shared_ptr<CredentialsProvider> NewChainProvider(std::vector<std::shared_ptr<CredentialsProvider>> providers) {
  return std::make_shared<chainProvider>(std::move(providers));
}

std::vector<std::shared_ptr<CredentialsProvider>> DefaultCredProviders(const std::shared_ptr<CloudSession>& session,
                                                                       std::string_view session_name,
                                                                       const Getenv& getenv) {
  const Getenv env = getenv ? getenv : Getenv(ProcessGetenv);
  std::vector<std::shared_ptr<CredentialsProvider>> chain{NewEnvProvider(env)};
  if (!session) return chain;
  chain.push_back(session->SharedCredentialsProvider());
  chain.push_back(session->WebIdentityRoleProvider(env("AWS_ROLE_ARN").value_or(""), session_name,
                                                   env("AWS_WEB_IDENTITY_TOKEN_FILE").value_or("")));
  chain.push_back(session->InstanceRoleProvider());
  return chain;
}

}  // namespace lib::sql::secrets
