/*
 * Writes two separate authorities into one folder, the first signing five server certificates and
 * the second the supervisor's client certificate. A failure in the first returns before the second
 * is tried.
 */
#include "testing/devstack/certs.h"

#include <vector>

#include "testing/devstack/stack_folder.h"
#include "testing/tls_certs.h"

namespace ambry::testing::devstack {

lib::Error WriteStackCerts(const std::string& dir) {
  std::vector<LeafCertificate> servers;
  for (std::string_view stem : {kDataPlane, kControl, kOstrel, kBroker, kPostgres}) {
    // The flag is false for a server leaf and true for the client leaf below.
    servers.push_back({std::string(stem), "127.0.0.1", false});
  }
  if (lib::Error err = WriteCertificateAuthority(dir, std::string(kCA), "Ambry local stack CA", servers)) {
    return lib::errors::Wrap(err, "stack authority");
  }
  if (lib::Error err = WriteCertificateAuthority(dir, std::string(kClientCA), "Ambry local stack client CA",
                                                 {{std::string(kClient), "local supervisor", true}})) {
    return lib::errors::Wrap(err, "client authority");
  }
  return {};
}

}  // namespace ambry::testing::devstack
