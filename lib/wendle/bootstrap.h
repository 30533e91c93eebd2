// The bootstrap record: the JSON document the supervisor writes to the
// sidecar's standard input at start (identity, Ostrel connection, control
// endpoint and its certificates, data-plane sockets, settings, secrets,
// token), how it is read within a time limit, and how its log level and
// data-plane sockets are applied. Byte fields hold the decoded bytes (PEM).
// Thread-safe: records are built once at start and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "lib/runtime/runtime.h"
#include "lib/wendle/socket_config.h"

namespace lib::wendle {

struct Version {
  std::string Id;
  std::string Semver;
};

struct Volumes {
  std::string Data;
  std::string Log;
};

struct SSLConfiguration {
  std::string CaTrustStore;
  std::string CaTrustStorePath;
  std::string CipherSuite;
  bool EnableOstreldSsl = false;
  std::string ServerCert;
  std::string SslAltNameToCheck;
  std::string SslCommonNameToCheck;
  std::string SslPassword;
  std::string SslRootCAPath;
  bool SslVerifyServerCert = false;
  bool SslVerifyServerName = false;
  std::string SslVersions;
  std::string SslVersionsForClient;
};

struct OstrelContext {
  std::string ApiEndpoint;
  std::string Ca;  // PEM
  bool SearchHeadCluster = false;
  std::string SessionToken;
  std::optional<SSLConfiguration> SslConfig;
  std::string Version;
};

struct Context {
  std::string Env;
  std::string PackageName;
  wendle::Version PackageVersion;
  std::optional<std::string> SidecarID;
  std::optional<wendle::OstrelContext> OstrelContext;
  std::string SupervisorGroupID;
  std::string SupervisorID;
  std::string TenantID;
  wendle::Volumes Volumes;
};

struct ClientCredentials {
  std::string ClientID;
  std::string PrivateKey;  // a JSON Web Key
};

struct Token {
  std::string AccessToken;
  std::string ServicePrincipalID;
};

struct NodeFlavorAssignmentSHC {
  std::string Flavor;
};

struct FlavorAssignment {
  std::string Hostname;
  std::string ID;
  std::string IP;
  std::map<std::string, NodeFlavorAssignmentSHC> SHC;
  std::string SearchHeadClusterID;
  std::string Service;
};

struct ServerConfiguration {
  int64_t Port = 0;
  std::string TlsCertificate;  // PEM chain
  std::string TlsClientCA;     // PEM certificates
  std::string TlsPrivateKey;   // PEM key
};

struct CertificateBundle {
  std::string CertificateChain;   // PEM
  std::string PrivateKey;         // PEM
  std::string RootCACertificate;  // PEM
};

struct PackageServerDataPlaneTLS {
  wendle::CertificateBundle CertificateBundle;
  std::string CertificateBundleFile;
  std::string PrivateKeyPassword;
};

struct SocksProxy {
  std::string Password;
  bool ProxyDns = false;
  std::string SocketAddress;
  std::string User;
};

struct Bootstrap {
  std::optional<TCPSocket> IPCBrokerClientConfig;
  std::optional<wendle::ClientCredentials> ClientCredentials;
  wendle::Context Context;
  std::optional<wendle::FlavorAssignment> FlavorAssignment;
  std::string LogLevelConfig;
  std::optional<std::map<std::string, PackageServerDataPlaneConfigValue>> PackageServerDataPlaneConfig;
  std::optional<wendle::PackageServerDataPlaneTLS> PackageServerDataPlaneTLS;
  lib::json::Value Secrets;   // an object of free form, or null
  wendle::ServerConfiguration ServerConfiguration;
  lib::json::Value Settings;  // an object of free form, or null
  std::optional<wendle::SocksProxy> SocksProxy;
  std::optional<wendle::ServerConfiguration> SupervisorControlPlaneClientConfiguration;
  wendle::Token Token;
};

// Decoders of the records from JSON text; also used by the control routes.
lib::Result<Bootstrap> DecodeBootstrap(std::string_view text);
lib::Result<Token> DecodeToken(std::string_view text);
// null gives an absent assignment.
lib::Result<std::optional<FlavorAssignment>> DecodeFlavorAssignment(std::string_view text);

// A byte stream read to its end. Read gives the count of bytes read, 0 at
// the end of the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual lib::Result<size_t> Read(char* buf, size_t n) = 0;
};
// Reads a file descriptor, which the stream does not close.
std::shared_ptr<ByteStream> FdStream(int fd);
std::shared_ptr<ByteStream> StringStream(std::string text);

// Reads the stream to its end and decodes the whole text as a Bootstrap.
lib::Result<Bootstrap> deserialize(ByteStream& in);

// Reads the record on a task of rt within limit. After a time-out the task
// stays blocked on the stream until it ends, then ends too.
lib::Result<Bootstrap> readBootstrap(lib::runtime::Runtime& rt, std::shared_ptr<ByteStream> in,
                                     std::chrono::nanoseconds limit);

// Applies a level name to the process-wide logger; empty: keep the level.
void setSidecarLogLevel(std::string_view level);

}  // namespace lib::wendle
