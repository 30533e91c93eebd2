/*
 * Implements the secret store on AWS Secrets Manager and keeps the process-wide factory that makes
 * its client. Reads share one fetch, which picks a version by its stage label and attaches the
 * version id to the secret as metadata. A rotation depends on that id: BeginRotation writes a new
 * pending version and records its id in the caller's secret, and FinishRotation moves the labels
 * between the versions named by its two secrets. Both secrets must therefore come from this kind
 * of store with their metadata intact.
 */
#include "lib/sql/secrets/aws_secrets_manager.h"

#include <mutex>

#include "lib/errors/error.h"

namespace lib::sql::secrets {

namespace {

// The version of a value read from or written to the cloud store.
class awsSecretsMetadata final : public SecretMetadata {
 public:
  explicit awsSecretsMetadata(std::string version) : version(std::move(version)) {}
  std::string Diagnostic() const override {
    return lib::format::Sprintf("secrets.awsSecretsMetadata{version:%q}", version);
  }
  const std::string version;
};

// Holds nothing but the client, so each operation goes to the service and no secret is cached.
class awsSecretsManager final : public Store {
 public:
  explicit awsSecretsManager(std::shared_ptr<SecretsManagerClient> svc) : svc_(std::move(svc)) {}

  lib::Error BeginRotation(const lib::Context& ctx, std::string_view key, Secret& secret) override {
    // The new version gets the pending label only, so readers of the current secret keep getting
    // the old value until FinishRotation.
    PutSecretValueInput in{std::string(key), EncodeSecret(secret), {std::string(kStagePending)}};
    lib::Result<PutSecretValueOutput> out = svc_->PutSecretValue(ctx, in);
    if (!out.ok()) return out.error();
    // Without a version id the secret cannot take part in FinishRotation.
    if (out->VersionId) {
      secret.metadata = std::make_shared<const awsSecretsMetadata>(*out->VersionId);
    } else {
      // An id left over from an earlier read would make FinishRotation move the current label to
      // the wrong version.
      secret.metadata.reset();
    }
    return {};
  }

  lib::Error CreateSecret(const lib::Context& ctx, std::string_view key, const Secret& secret) override {
    return svc_->CreateSecret(ctx, CreateSecretInput{std::string(key), EncodeSecret(secret)});
  }

  lib::Error DeleteSecret(const lib::Context& ctx, std::string_view key) override {
    lib::Error err = svc_->DeleteSecret(ctx, key);
    // Deleting a secret that does not exist counts as success, so a delete can be repeated.
    if (HasServiceCode(err, kResourceNotFound)) return {};
    return err;
  }

  lib::Error FinishRotation(const lib::Context& ctx, std::string_view key, const Secret& pending,
                            const Secret& previous) override {
    // The cast gives null both for absent metadata and for that of another store. Both secrets are
    // checked before the first service call, so a bad argument changes no label.
    const auto* pending_meta = dynamic_cast<const awsSecretsMetadata*>(pending.metadata.get());
    if (pending_meta == nullptr) {
      return lib::errors::Errorf("Unexpected metadata in pending secrets: %s", MetadataText(pending.metadata));
    }
    const auto* previous_meta = dynamic_cast<const awsSecretsMetadata*>(previous.metadata.get());
    if (previous_meta == nullptr) {
      return lib::errors::Errorf("Unexpected metadata in previous secrets: %s", MetadataText(previous.metadata));
    }
    // Moves the current label in one call. Naming the version it leaves makes the service refuse
    // when the label is no longer there, for example after another rotation finished first.
    UpdateSecretVersionStageInput current{std::string(key), std::string(kStageCurrent), pending_meta->version,
                                          previous_meta->version};
    if (lib::Error err = svc_->UpdateSecretVersionStage(ctx, current)) return err;
    // Runs only once the new version is current. With no target version the label is just removed.
    // If this call fails, the error is returned although the new secret is already in use and
    // still labelled pending.
    UpdateSecretVersionStageInput done{std::string(key), std::string(kStagePending), std::nullopt,
                                       pending_meta->version};
    return svc_->UpdateSecretVersionStage(ctx, done);
  }

  lib::Result<std::string> GenerateSecret(const lib::Context& ctx, std::string_view /*key*/) override {
    return svc_->GetRandomPassword(ctx, GetRandomPasswordInput{.ExcludePunctuation = true});
  }

  lib::Result<std::optional<Secret>> GetPendingSecret(const lib::Context& ctx, std::string_view key) override {
    return fetchSecret(ctx, key, std::string(kStagePending));
  }
  lib::Result<std::optional<Secret>> GetPreviousSecret(const lib::Context& ctx, std::string_view key) override {
    return fetchSecret(ctx, key, std::string(kStagePrevious));
  }
  lib::Result<std::optional<Secret>> GetSecret(const lib::Context& ctx, std::string_view key) override {
    // With no stage given, the service returns the version labelled current.
    return fetchSecret(ctx, key, std::nullopt);
  }

  lib::Error RestoreSecret(const lib::Context& ctx, std::string_view key) override {
    return svc_->RestoreSecret(ctx, key);
  }

 private:
  // Gives an empty optional, not an error, when the secret does not exist or no version carries
  // the stage; for example, a read of the pending stage outside a rotation. Other service failures
  // are returned as they are.
  lib::Result<std::optional<Secret>> fetchSecret(const lib::Context& ctx, std::string_view key,
                                                 std::optional<std::string> stage) {
    lib::Result<GetSecretValueOutput> out = svc_->GetSecretValue(ctx, GetSecretValueInput{std::string(key), stage});
    if (!out.ok()) {
      if (HasServiceCode(out.error(), kResourceNotFound)) return std::optional<Secret>();
      return out.error();
    }
    if (!out->SecretString) return lib::errors::Errorf("secret %q has no text value", key);
    lib::Result<Secret> s = DecodeSecret(*out->SecretString);
    if (!s.ok()) return s.error();
    // A secret read without a version id cannot be passed to FinishRotation.
    if (out->VersionId) s->metadata = std::make_shared<const awsSecretsMetadata>(*out->VersionId);
    if (out->CreatedDate) s->CreationTime = *out->CreatedDate;
    return std::optional<Secret>(std::move(*s));
  }

  // Set at construction, read without locks.
  const std::shared_ptr<SecretsManagerClient> svc_;
};

std::mutex factory_mu;
SecretsManagerClientFactory& clientFactory() {  // guarded by factory_mu
  static SecretsManagerClientFactory factory;
  return factory;
}

}  // namespace

void SetSecretsManagerClientFactory(SecretsManagerClientFactory factory) {
  std::lock_guard lock(factory_mu);
  clientFactory() = std::move(factory);
}

lib::Result<std::shared_ptr<Store>> NewAWSSecretsManager(std::string_view region) {
  SecretsManagerClientFactory factory;
  {
    std::lock_guard lock(factory_mu);
    // Copied under the lock but called after it is released, so a slow factory does not hold up
    // others and one that installs a factory does not deadlock.
    factory = clientFactory();
  }
  if (!factory) return lib::errors::Errorf("secrets manager in region %q: no cloud client is configured", region);
  lib::Result<std::shared_ptr<SecretsManagerClient>> svc = factory(region);
  if (!svc.ok()) return svc.error();
  // A factory can report success and still hand over a null client. It is caught here because the
  // store uses its client without a check.
  if (!*svc) return lib::errors::Errorf("secrets manager in region %q: no cloud client is configured", region);
  return NewAWSSecretsManagerWithClient(std::move(*svc));
}

std::shared_ptr<Store> NewAWSSecretsManagerWithClient(std::shared_ptr<SecretsManagerClient> svc) {
  return std::make_shared<awsSecretsManager>(std::move(svc));
}

}  // namespace lib::sql::secrets
