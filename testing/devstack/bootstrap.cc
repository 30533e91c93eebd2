/*
 * Builds the bootstrap JSON by appending fixed fragments and quoted values to one string, in
 * order. Variable text goes through AppendQuoted, which escapes it, and file contents go through
 * appendFile as Base64. The first file that can't be read ends the build, and the partial text is
 * dropped.
 */
#include "testing/devstack/bootstrap.h"

#include "lib/json/value.h"
#include "testing/devstack/stack_folder.h"
#include "testing/supervisor_standin.h"

namespace ambry::testing::devstack {

namespace {

// "key":"<Base64 of the file>"
lib::Error appendFile(std::string& out, std::string_view key, const std::string& path) {
  // Read first, so that on failure nothing has been added to out. The caller writes the commas
  // between members.
  lib::Result<std::string> pem = ReadFile(path);
  if (!pem.ok()) return pem.error();
  lib::json::AppendQuoted(out, key);
  out += ':';
  lib::json::AppendQuoted(out, SupervisorStandIn::Base64(*pem));
  return {};
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  lib::json::AppendQuoted(out, key);
  out += ':';
  lib::json::AppendQuoted(out, value);
}

}  // namespace

lib::Result<std::string> LocalBootstrap(const std::string& dir, const StackPorts& ports,
                                        const std::string& session_token) {
  // The authority is used both ways: its path goes into sslRootCAPath and certificateBundleFile,
  // its contents into ca and rootCACertificate.
  const std::string ca = CertPath(dir, kCA);
  std::string out = R"({"context":{"packageName":"ambry-vyx","ostrelContext":{)";
  appendText(out, "apiEndpoint", "https://127.0.0.1:" + std::to_string(ports.ostrel));
  out += ',';
  if (lib::Error err = appendFile(out, "ca", ca)) return err;
  out += ',';
  appendText(out, "sessionToken", session_token);
  out += R"(,"sslConfig":{"caTrustStore":"ostrel","caTrustStorePath":"","cipherSuite":"","enableOstreldSsl":true,)"
         R"("serverCert":"","sslAltNameToCheck":"","sslCommonNameToCheck":"","sslPassword":"",)";
  appendText(out, "sslRootCAPath", ca);
  // The three closing braces end sslConfig, ostrelContext and context.
  out += R"(,"sslVerifyServerCert":true,"sslVerifyServerName":true,"sslVersions":"",)"
         R"("sslVersionsForClient":"tls1.2,tls1.3"}}},)";
  out += R"("IPCBrokerClientConfig":{"port":)" + std::to_string(ports.broker) + R"(,"transport":"tcp"},)";
  out += R"("serverConfiguration":{"port":)" + std::to_string(ports.control) + ",";
  if (lib::Error err = appendFile(out, "tlsCertificate", CertPath(dir, kControl))) return err;
  out += ',';
  if (lib::Error err = appendFile(out, "tlsPrivateKey", KeyPath(dir, kControl))) return err;
  out += ',';
  if (lib::Error err = appendFile(out, "tlsClientCA", CertPath(dir, kClientCA))) return err;
  // Closes serverConfiguration, then keys the data-plane port by the same name as packageName
  // above.
  out += R"(},"packageServerDataPlaneConfig":{"ambry-vyx":{"port":)" + std::to_string(ports.api) +
         R"(,"transport":"tcp"}},)";
  out += R"("packageServerDataPlaneTLS":{"certificateBundle":{)";
  if (lib::Error err = appendFile(out, "certificateChain", CertPath(dir, kDataPlane))) return err;
  out += ',';
  if (lib::Error err = appendFile(out, "privateKey", KeyPath(dir, kDataPlane))) return err;
  out += ',';
  if (lib::Error err = appendFile(out, "rootCACertificate", ca)) return err;
  out += "},";
  appendText(out, "certificateBundleFile", ca);
  // Closes packageServerDataPlaneTLS and, after the last member, the record itself.
  out += R"(},"logLevelConfig":"info"})";
  return out;
}

}  // namespace ambry::testing::devstack
