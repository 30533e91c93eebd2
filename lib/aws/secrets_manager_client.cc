/*
 * Turns the calls of the SecretsManagerClient interface into JSON requests on a shared session.
 * Each method builds a body, sends it through call and picks what it needs from the answer. call
 * is also where service failures are converted to the error type that lib/sql expects, so the
 * methods pass its errors on as they are.
 */
#include "lib/aws/secrets_manager_client.h"

#include "lib/aws/detail/consumer_error.h"
#include "lib/aws/protocols.h"
#include "lib/aws/service_error.h"
#include "lib/errors/error.h"

namespace lib::aws {

namespace {

namespace secrets = lib::sql::secrets;
using lib::json::Value;

// The result can be matched as secrets::ServiceError by the consumer, while As<ServiceError> still
// finds the status and request id.
Error mapped(Error err) { return detail::AsConsumerError<secrets::ServiceError>(std::move(err)); }

class secretsManagerClient final : public secrets::SecretsManagerClient {
 public:
  explicit secretsManagerClient(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  Result<secrets::GetSecretValueOutput> GetSecretValue(const Context& ctx,
                                                       const secrets::GetSecretValueInput& in) override {
    Value body(lib::json::Object{});
    body.Set("SecretId", in.SecretId);
    // Optional input is left out of the body when unset, not sent as null or as an empty string.
    if (in.VersionStage) body.Set("VersionStage", *in.VersionStage);
    Result<Value> got = call(ctx, "GetSecretValue", body);
    if (!got.ok()) return got.error();
    secrets::GetSecretValueOutput out;
    out.SecretString = StringMember(*got, "SecretString");
    out.VersionId = StringMember(*got, "VersionId");
    // An absent or null date leaves CreatedDate at its default, but one that cannot be read fails
    // the whole call. The value counts seconds with a fraction: 1.523477146713E+09 is 1523477146
    // seconds and 713 milliseconds.
    if (const Value* created = got->Find("CreatedDate"); created && !created->is_null()) {
      Result<std::chrono::system_clock::time_point> t = EpochTime(*created);
      if (!t.ok()) return errors::Wrap(t.error(), "GetSecretValue: CreatedDate");
      out.CreatedDate = *t;
    }
    return out;
  }

  Error CreateSecret(const Context& ctx, const secrets::CreateSecretInput& in) override {
    // Made anew for each call of this method and before anything is sent, so a failure here means
    // that no request went out.
    Result<std::string> token = NewRequestToken();
    if (!token.ok()) return token.error();
    Value body(lib::json::Object{});
    body.Set("Name", in.Name);
    body.Set("SecretString", in.SecretString);
    body.Set("ClientRequestToken", *token);
    // The answer's content is not needed; error() is empty when the call succeeded.
    return call(ctx, "CreateSecret", body).error();
  }

  Error DeleteSecret(const Context& ctx, std::string_view secret_id) override {
    return call(ctx, "DeleteSecret", idBody(secret_id)).error();
  }

  Error RestoreSecret(const Context& ctx, std::string_view secret_id) override {
    return call(ctx, "RestoreSecret", idBody(secret_id)).error();
  }

  Result<secrets::PutSecretValueOutput> PutSecretValue(const Context& ctx,
                                                       const secrets::PutSecretValueInput& in) override {
    Result<std::string> token = NewRequestToken();
    if (!token.ok()) return token.error();
    Value body = idBody(in.SecretId);
    body.Set("SecretString", in.SecretString);
    // Without stages the member is omitted, which is not the same request as one with an empty
    // array.
    if (!in.VersionStages.empty()) {
      lib::json::Array stages;
      for (const auto& s : in.VersionStages) stages.push_back(Value(s));
      body.Set("VersionStages", Value(std::move(stages)));
    }
    body.Set("ClientRequestToken", *token);
    Result<Value> got = call(ctx, "PutSecretValue", body);
    if (!got.ok()) return got.error();
    return secrets::PutSecretValueOutput{StringMember(*got, "VersionId")};
  }

  Error UpdateSecretVersionStage(const Context& ctx, const secrets::UpdateSecretVersionStageInput& in) override {
    Value body = idBody(in.SecretId);
    body.Set("VersionStage", in.VersionStage);
    // The two version ids are independent: either, both or neither may be sent, depending on what
    // the caller set.
    if (in.MoveToVersionId) body.Set("MoveToVersionId", *in.MoveToVersionId);
    if (in.RemoveFromVersionId) body.Set("RemoveFromVersionId", *in.RemoveFromVersionId);
    return call(ctx, "UpdateSecretVersionStage", body).error();
  }

  Result<std::string> GetRandomPassword(const Context& ctx, const secrets::GetRandomPasswordInput& in) override {
    Value body(lib::json::Object{});
    body.Set("ExcludePunctuation", in.ExcludePunctuation);
    Result<Value> got = call(ctx, "GetRandomPassword", body);
    if (!got.ok()) return got.error();
    std::optional<std::string> password = StringMember(*got, "RandomPassword");
    // An answer without the password is an error here, so that a caller never takes an empty
    // string for a generated one.
    if (!password) return errors::New("GetRandomPassword: the answer holds no RandomPassword");
    return *password;
  }

 private:
  // Starts the body for the calls that address an existing secret. The id is copied into the body,
  // so the view need not outlive this call.
  static Value idBody(std::string_view id) {
    Value body(lib::json::Object{});
    body.Set("SecretId", std::string(id));
    return body;
  }

  // The body is made once, so a retried CreateSecret or PutSecretValue
  // carries the same request token and the service applies it once.
  Result<Value> call(const Context& ctx, std::string_view op, const Value& body) const {
    Result<Value> got = CallJSON(*session_, kSecretsManagerJSON, op, ctx, body);
    // Only failures of CallJSON are mapped. A failed request token or an unreadable CreatedDate
    // reaches the caller as a plain error.
    if (!got.ok()) return mapped(got.error());
    return got;
  }

  // Shared ownership keeps the session alive for as long as the client exists.
  const std::shared_ptr<Session> session_;
};

}  // namespace

// The class is local to this source, so callers reach it only through the interface.
std::shared_ptr<lib::sql::secrets::SecretsManagerClient> NewSecretsManagerClient(std::shared_ptr<Session> session) {
  return std::make_shared<secretsManagerClient>(std::move(session));
}

}  // namespace lib::aws
