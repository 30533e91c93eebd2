// The REST server frame: its command-line options and environment, the
// listeners serving the API's handler (a local stream socket and plain
// HTTP with HTTP/1.1, HTTPS with HTTP/2 and HTTP/1.1), the
// reaction to the stop signals and the graceful shutdown that ends in the
// API's shutdown hook.
//
//   restapi::Server s(api);
//   s.ConfigureOptions(app);            // then app.parse(...)
//   s.ConfigureAPI(compose);            // the handler the composition builds
//   if (lib::Error err = s.Serve()) ... // returns once shut down
//
// Thread-safe: Shutdown may be called from any thread at any time; the rest
// runs on the starting task, fields are set before Serve.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/http/response_writer.h"
#include "lib/http/server/settings.h"
#include "restapi/operations/ambry_api.h"

namespace CLI {
class App;
}
namespace lib::http::server {
class Server;
}

namespace restapi {

using Duration = std::chrono::nanoseconds;

// The "AmbryService Server Flags" group.
struct CmdOptions {
  bool Verbose = false;  // -v, --verbose
  bool Quiet = false;    // -q, --quiet
};
// The parsed values of that group; read by the logging set-up.
CmdOptions& cmdOptionsValues();

// Schemes served when none is enabled by name.
const std::vector<std::string>& defaultSchemes();

// Data-plane TLS material handed down by the plugin: a certificate (chain
// and key) and a pool of client authorities, each PEM; empty when not set.
// Written once before Serve, read afterwards.
struct TlsServerConfig {
  std::string CertificateChain;
  std::string PrivateKey;
  std::string ClientCAs;
};
void UpdateTLSServerConfig(const TlsServerConfig& config);
// The log level name handed down from the bootstrap.
void UpdateLogLevelConfig(std::string level);
const std::string& customVyxLogLevel();

// Parses "10s", "1m30s", "250ms", "1h"; a plain "0" is zero.
lib::Result<Duration> ParseDuration(std::string_view text);
// Parses "1MiB", "512KiB", "4096", "1GiB" (units of 1024 bytes).
lib::Result<int64_t> ParseByteSize(std::string_view text);

// Builds the handler from the API (the composition's configureAPI).
using APIComposer = std::function<lib::http::HandlerFunc(operations::AmbryAPI&)>;

class Server {
 public:
  // NewServer; api may be null.
  explicit Server(operations::AmbryAPI* api);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fields, set by the options or directly before Serve.
  std::vector<std::string> EnabledListeners;
  Duration CleanupTimeout = std::chrono::seconds(10);
  Duration GracefulTimeout = std::chrono::seconds(15);
  int64_t MaxHeaderSize = 1024 * 1024;
  std::string SocketPath = "/var/run/ambry.sock";
  std::string Host = "localhost";
  int Port = 0;
  int ListenLimit = 0;
  Duration KeepAlive = std::chrono::minutes(3);
  Duration ReadTimeout = std::chrono::seconds(30);
  Duration WriteTimeout = std::chrono::seconds(60);
  std::string TLSHost;
  int TLSPort = 0;
  std::string TLSCertificate;
  std::string TLSCertificateKey;
  std::string TLSCACertificate;
  int TLSListenLimit = 0;
  Duration TLSKeepAlive{0};
  Duration TLSReadTimeout{0};
  Duration TLSWriteTimeout{0};
  // Handler threads; 0: max(32, 2 x cores).
  int Workers = 0;

  // Adds the server's options (and their environment variables) to app.
  void ConfigureOptions(CLI::App& app);
  // Registers the CmdOptions group on the API (when one is set) and adds its
  // switches to app.
  void ConfigureFlags(CLI::App& app);
  // When an API is set, the handler becomes compose(api).
  void ConfigureAPI(const APIComposer& compose);
  // Null clears the API and the handler.
  void SetAPI(operations::AmbryAPI* api, const APIComposer& compose);
  lib::http::HandlerFunc GetHandler() const { return handler_; }
  void SetHandler(lib::http::HandlerFunc h) { handler_ = std::move(h); }

  // Binds the enabled listeners; TLSPort then holds the port bound.
  lib::Error Listen();
  // Serves until the graceful shutdown is over; an error only before
  // serving starts (listener, key pair, CA file).
  lib::Error Serve();
  // Starts the graceful shutdown; runs it once however often it is called.
  void Shutdown();

  void Logf(std::string_view message) const;
  [[noreturn]] void Fatalf(std::string_view message) const;

  // What every listener was served with: the fixed limits, whatever the
  // options say.
  const lib::http::server::Limits& ServedLimits() const { return limits_; }
  // With other limits than the fixed ones: for tests only.
  void SetLimitsForTest(lib::http::server::Limits limits) { limits_ = limits; }
  // The settings the listeners are built from (after Listen).
  lib::http::server::Settings UnixSettings() const;
  lib::http::server::Settings HTTPSettings() const;
  lib::http::server::Settings TLSSettings() const;

 private:
  bool enabled(std::string_view scheme) const;
  void handleInterrupt();
  void handleShutdown();

  operations::AmbryAPI* api_;
  lib::http::HandlerFunc handler_;
  lib::http::server::Limits limits_ = lib::http::server::kLimits;
  bool hasListeners_ = false;
  int workers() const;
  // Built by Listen, each when its scheme is enabled.
  std::unique_ptr<lib::http::server::Server> unix_;
  std::unique_ptr<lib::http::server::Server> http_;
  std::unique_ptr<lib::http::server::Server> https_;

  std::atomic<int32_t> shuttingDown_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_ = false;  // the queue closed; guarded by mu_
  bool interrupted_ = false;  // touched by the interrupt task only
};

}  // namespace restapi
