/*
 * Prepares the service's configuration for the single-tenant database from the plugin context.
 * setVyxServiceConfig drives it: it discovers the primary and replica ports, reads the password,
 * chooses the SSL mode, writes environment settings and sensitive entries, then registers a
 * password refresher and appends program arguments. The root certificate is either a file the
 * context names or an in-memory file whose descriptor confCtxt owns, so the object must live as
 * long as that path is in use.
 */
#include "cmd/ambry-vyx/config/vyx_config.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "ambry/cfg/config.h"
#include "ambry/secrets/local.h"
#include "cmd/ambry-vyx/config/plain_log.h"
#include "cmd/ambry-vyx/config/program_args.h"
#include "lib/errors/error.h"

namespace ambry_vyx::config {
namespace {

using lib::errors::Errorf;
using lib::errors::New;

// The root certificate in a sealed in-memory file, named by its path under
// /proc/self/fd: it goes with the process, however the process ends, and
// nothing else can change it. *fd is the file (-1 on failure).
lib::Result<std::string> writeMemoryFile(const std::string& pem, int* fd) {
  *fd = ::memfd_create("ambry-vyx-root-ca", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (*fd < 0) return Errorf("create root certificate file: %s", std::strerror(errno));
  size_t done = 0;
  while (done < pem.size()) {
    // A write may take only part of the data, so the loop goes on from done; an interrupted call
    // is simply repeated.
    ssize_t n = ::write(*fd, pem.data() + done, pem.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // From here on a failure returns with *fd still open; rootCertFile closes it through
    // removeRootCertFile.
    if (n <= 0) return Errorf("write root certificate file: %s", std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // Sealing comes after the last write, because the seals forbid writing and resizing. F_SEAL_SEAL
  // also fixes the set of seals itself.
  if (::fcntl(*fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return Errorf("seal root certificate file: %s", std::strerror(errno));
  }
  std::string path = "/proc/self/fd/" + std::to_string(*fd);
  // libpq opens the file by this path, which needs /proc.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("open root certificate file %s (is /proc mounted?): %s", path, std::strerror(errno));
  }
  return path;
}

// Searching from the right finds the port in "[::1]:5432" too. The rest must be digits only and
// lie in 1 to 65535: "host:", "host:0", "host:70000" and "host:54x" all give nothing.
std::optional<int> portOf(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = address.substr(colon + 1);
  int port = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || port <= 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

// An empty discover falls back to the broker's look-up and a null env to the process environment.
// A given env is kept as a pointer, so it must outlive this object.
confCtxt::confCtxt(lib::wendle::PluginContext supCtx, lib::Context ctxt, ServiceDiscoverFunc discover,
                   ambry::cfg::EnvSource* env, RetryPolicy policy)
    : supCtx_(std::move(supCtx)),
      ctxt_(std::move(ctxt)),
      serviceDiscover_(discover ? std::move(discover)
                                : ServiceDiscoverFunc([](const lib::Context& c, const lib::wendle::PluginContext& pc,
                                                         const std::string& sidecar, const std::string& service) {
                                    return lib::brokerclient::ServiceDiscovery(c, pc, sidecar, service);
                                  })),
      env_(env != nullptr ? env : &ambry::cfg::ProcessEnv()),
      policy_(std::move(policy)) {}

// Reads the address map in the plugin context and does not ask the broker. In the error an empty
// address means the service is not in the map; otherwise the address was not "tcp" or had no valid
// port.
lib::Result<int> confCtxt::getMyServicePortNum(const std::string& service) const {
  std::string text;
  if (supCtx_.IPCAddresses) {
    auto it = supCtx_.IPCAddresses->find(service);
    if (it != supCtx_.IPCAddresses->end()) {
      text = it->second.Address;
      if (it->second.Network == "tcp") {
        if (std::optional<int> port = portOf(it->second.Address)) return *port;
      }
    }
  }
  return Errorf("Invalid port number from IPC, for service= %s, address: %s", service, text);
}

// The sidecar name is fixed to "postgres"; service picks which of its ports is asked for.
lib::Result<int> confCtxt::discoverPort(const std::string& service) const {
  lib::Result<lib::brokerclient::ServiceInfo> info = serviceDiscover_(ctxt_, supCtx_, "postgres", service);
  if (!info.ok()) return info.error();
  return static_cast<int>(info->Port);
}

lib::Result<int> confCtxt::getPostgresServicePort() const { return getTraefikPrimaryPort(); }
lib::Result<int> confCtxt::getTraefikPrimaryPort() const { return discoverPort("traefik_primary"); }
lib::Result<int> confCtxt::getTraefikReplicaPort() const { return discoverPort("traefik_replica"); }

lib::Result<std::string> confCtxt::getSSLMode() const {
  if (!supCtx_.Context.OstrelContext) return New("ostrel context is missing in plugin context");
  const auto& ssl = supCtx_.Context.OstrelContext->SslConfig;
  // Only an explicit "off" leaves the connection unencrypted. "require"
  // would encrypt without checking the server: the data-plane root
  // verifies it instead (the proxy is dialled by address, so not its name).
  if (ssl && !ssl->EnableOstreldSsl) {
    PlainLog(kUnencryptedDatabaseWarning);
    return std::string("disable");
  }
  return std::string("verify-ca");
}

confCtxt::~confCtxt() { removeRootCertFile(); }

// A descriptor of -1 means no file is open, which makes repeated calls harmless. Closing it ends
// the /proc/self/fd path handed out earlier.
void confCtxt::removeRootCertFile() {
  if (rootCertFd_ < 0) return;
  ::close(rootCertFd_);
  rootCertFd_ = -1;
}

// Dereferences DataPlaneTLS without a check, so the caller must rule out null first, as
// setVyxServiceConfig does. A named bundle file takes precedence over certificate text held in
// memory.
lib::Result<std::string> confCtxt::rootCertFile() {
  const lib::wendle::PackageServerDataPlaneTLS& tls = *supCtx_.DataPlaneTLS;
  if (!tls.CertificateBundleFile.empty()) {
    std::string path = tls.CertificateBundleFile;
    // "C:\certs\ca.pem" becomes "C:/certs/ca.pem".
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }
  if (tls.CertificateBundle.RootCACertificate.empty()) return New("Data plane root CA certificate is missing");
  // Closes the file of an earlier call first, as rootCertFd_ can hold only one; the path from that
  // call is then no longer valid.
  removeRootCertFile();
  lib::Result<std::string> path = writeMemoryFile(tls.CertificateBundle.RootCACertificate, &rootCertFd_);
  if (!path.ok()) removeRootCertFile();
  return path;
}

// Returns an empty error on success. Ports, password and SSL mode are all fetched before the first
// env_->Set, so a failure in any of them leaves the environment as it was.
lib::Error confCtxt::setVyxServiceConfig() {
  lib::Result<int> primary = getTraefikPrimaryPort();
  if (!primary.ok()) {
    PlainLogf("While fetching the db primary port, encountered error=%s", primary.error().Message());
    return primary.error();
  }
  lib::Result<int> replica = getTraefikReplicaPort();
  if (!replica.ok()) {
    PlainLogf("While fetching the db replica port, encountered error=%s", replica.error().Message());
    return replica.error();
  }
  PlainLogf("IPC asigned primary_port=%d, replica_port=%d for service=%s", *primary, *replica, "postgres");
  lib::Result<std::string> password = getVyxTenantDbPassword(ctxt_, supCtx_, policy_);
  if (!password.ok()) {
    PlainLogf("Encountered error, while fetching the db secret, error=%s", password.error().Message());
    return password.error();
  }
  lib::Result<std::string> mode = getSSLMode();
  if (!mode.ok()) {
    PlainLogf("Encountered error, while fetching the ssl mode, error=%s", mode.error().Message());
    return mode.error();
  }
  env_->Set("AMBRYSERVICE_SINGLE_TENANT_SSL_MODE", *mode);
  env_->Set("AMBRYSERVICE_SINGLE_TENANT_PRIMARY_PORT", std::to_string(*primary));
  env_->Set("AMBRYSERVICE_SINGLE_TENANT_REPLICA_PORT", std::to_string(*replica));
  // The host is the loopback address for both roles; the two connections differ only in the port
  // discovered above.
  env_->Set("AMBRYSERVICE_SINGLE_TENANT_PRIMARY_HOST", "127.0.0.1");
  env_->Set("AMBRYSERVICE_SINGLE_TENANT_REPLICA_HOST", "127.0.0.1");
  env_->Set("AMBRYSERVICE_LOCAL_SECRETS", "1");
  env_->Set("AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS", "20");
  ambry::cfg::EnableInputLookupCursorRecoveryByDefault(*env_);
  if (supCtx_.DataPlaneTLS == nullptr) return New("Data plane TLS config is missing");
  lib::Result<std::string> root = rootCertFile();
  if (!root.ok()) return root.error();
  env_->Set("AMBRYSERVICE_DB_ROOTCERT", *root);
  // The credentials are handed over as sensitive entries and are not set through env_ here. Both
  // roles use the same account, kVyxDbUser, whose password was read above.
  ambry::cfg::UpdateSensitiveConfigEntry("AMBRYSERVICE_DB_ROOT_USER", std::string(kVyxDbUser));
  ambry::cfg::UpdateSensitiveConfigEntry("AMBRYSERVICE_DB_SERVICE_USER", std::string(kVyxDbUser));
  ambry::cfg::UpdateSensitiveConfigEntry("AMBRYSERVICE_DB_PASSWORD", *password);
  // The refresher captures copies instead of this, so it does not need the confCtxt when it is
  // called later. It also uses the context of its own caller, not ctxt_.
  lib::wendle::PluginContext pc = supCtx_;
  RetryPolicy policy = policy_;
  ambry::secrets::SetLocalPasswordRefresher([pc, policy](const lib::Context& ctx) {
    return getVyxTenantDbPassword(ctx, pc, policy);
  });
  // Comes last, so the arguments are added only when everything before has succeeded. A second
  // successful call would append them again.
  AppendProgramArgs({"-v", "--scheme", "https"});
  return {};
}

}  // namespace ambry_vyx::config
