/*
 * Turns command-line options into listener settings, binds the listeners, serves until asked to
 * stop and then winds them down. Options write straight into Server's fields, which the three
 * settings methods read when Listen builds each listener, so a field changed after Listen no
 * longer reaches a bound listener. Serve calls Listen itself, starts the listeners and waits;
 * Shutdown, called from the signal thread or any other, only raises a flag under mu_, and the
 * thread inside Serve does the stopping. TLS material and the log level live in process-wide
 * statics, to be set beforehand.
 */
#include "restapi/server.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <thread>

#include "lib/context/context.h"
#include "lib/http/server/server.h"
#include "lib/wendle/signal_hub.h"

namespace restapi {

namespace server = lib::http::server;

namespace {

// Written once before Serve, read afterwards.
TlsServerConfig& ambryTlsConfig() {
  static TlsServerConfig config;
  return config;
}
std::string& logLevel() {
  static std::string level;
  return level;
}

// A flag parser for CLI11: the text through parse into *out.
template <class T, class Parse>
std::function<void(const std::string&)> into(T* out, Parse parse, std::string name) {
  // The closure keeps the raw pointer out, so the target must still exist when the app parses its
  // arguments.
  return [out, parse, name](const std::string& text) {
    auto v = parse(text);
    // CLI11 reports a bad value by exception, so the failed Result is turned into one here and
    // *out keeps its earlier value.
    if (!v.ok()) throw CLI::ValidationError("--" + name, v.error().Message());
    *out = *v;
  };
}

}  // namespace

// One instance for the whole process: servers share it, and a test that sets a flag has to reset
// it.
CmdOptions& cmdOptionsValues() {
  static CmdOptions values;
  return values;
}

const std::vector<std::string>& defaultSchemes() {
  static const std::vector<std::string> schemes = {"http", "https"};
  return schemes;
}

// Copies all three fields, so an empty one clears what was set before. Call it ahead of Listen,
// which builds the HTTPS listener from these values; no lock guards them.
void UpdateTLSServerConfig(const TlsServerConfig& config) {
  ambryTlsConfig().CertificateChain = config.CertificateChain;
  ambryTlsConfig().PrivateKey = config.PrivateKey;
  ambryTlsConfig().ClientCAs = config.ClientCAs;
}

void UpdateLogLevelConfig(std::string level) { logLevel() = std::move(level); }
const std::string& customVyxLogLevel() { return logLevel(); }

// Reads an optional sign, then number and unit pairs that are summed in nanoseconds. "1m30s" gives
// 1 x 60e9 + 30 x 1e9 = 90e9, and "1.5s" gives 1.5e9. The text is copied first because the view
// shrinks while parsing and the error quotes the whole input.
lib::Result<Duration> ParseDuration(std::string_view text) {
  const std::string original(text);
  auto bad = [&] { return lib::errors::New("time: invalid duration \"" + original + "\""); };
  if (text.empty()) return bad();
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (text == "0") return Duration::zero();
  // Catches a sign with nothing after it, which would otherwise skip the loop and count as zero.
  if (text.empty()) return bad();
  long double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    // Each round must begin with a number, so "s" and "soon" fail here.
    if (i == 0) return bad();
    long double value = 0;
    try {
      // std::stold throws when there is no digit, as for a lone ".", or when the number is out of
      // range; both become the ordinary error.
      value = std::stold(std::string(text.substr(0, i)));
    } catch (...) {
      return bad();
    }
    text.remove_prefix(i);
    size_t u = 0;
    while (u < text.size() && !((text[u] >= '0' && text[u] <= '9') || text[u] == '.')) ++u;
    // The unit is everything up to the next digit or dot, spaces included: "10" yields an empty
    // unit and "5 s" yields " s", and neither matches below.
    const std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    long double scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\u00b5s") {
      scale = 1e3L;
    } else if (unit == "ms") {
      scale = 1e6L;
    } else if (unit == "s") {
      scale = 1e9L;
    } else if (unit == "m") {
      scale = 60e9L;
    } else if (unit == "h") {
      scale = 3600e9L;
    } else {
      return bad();
    }
    total += value * scale;
  }
  // The bound lies just under the int64_t maximum of about 9.22e18, so the cast below cannot
  // overflow. In time it is roughly 291 years.
  if (total > 9.2e18L) return bad();
  const auto ns = static_cast<int64_t>(total);
  return Duration(negative ? -ns : ns);
}

// Splits the text into leading digits and a unit, then shifts by the unit's power of two: "512KiB"
// is 512 << 10 = 524288. "kb" and "k" also mean 1024, and a text without a unit counts bytes. A
// sign is refused, since it is not a digit.
lib::Result<int64_t> ParseByteSize(std::string_view text) {
  const std::string original(text);
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + i, n);
  // Without digits i is 0; from_chars reports a number too large for int64_t through ec.
  if (i == 0 || ec != std::errc()) return lib::errors::New("invalid byte size \"" + original + "\"");
  std::string unit(text.substr(i));
  // The cast to unsigned char is required because std::tolower is undefined for negative char
  // values.
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int shift = 0;
  if (unit.empty() || unit == "b") {
    shift = 0;
  } else if (unit == "kib" || unit == "kb" || unit == "k") {
    shift = 10;
  } else if (unit == "mib" || unit == "mb" || unit == "m") {
    shift = 20;
  } else if (unit == "gib" || unit == "gb" || unit == "g") {
    shift = 30;
  } else {
    return lib::errors::New("invalid byte size \"" + original + "\"");
  }
  // Comparing against the shifted-down maximum detects overflow before it happens: for GiB the
  // largest n is INT64_MAX >> 30 = 8589934591.
  if (n > (INT64_MAX >> shift)) return lib::errors::New("invalid byte size \"" + original + "\"");
  return n << shift;
}

Server::Server(operations::AmbryAPI* api) : api_(api) {}

// Stops listeners that were bound but perhaps never served, as after Listen alone or an early
// error from Serve. Slots of schemes that were not enabled are null and skipped.
Server::~Server() {
  for (auto* s : {&unix_, &http_, &https_}) {
    if (*s) (void)(*s)->Shutdown();
  }
}

// Binds each option to a field of this Server, which must therefore outlive the parsing. The
// default_str texts only feed the help output; the real defaults are the member initializers, so
// the two have to be changed together.
void Server::ConfigureOptions(CLI::App& app) {
  app.add_option("--scheme", EnabledListeners,
                 "the listeners to enable, this can be repeated and defaults to the schemes in the swagger spec");
  auto duration = [&](const char* name, Duration* out, const char* def, const char* desc) {
    auto* o = app.add_option_function<std::string>(std::string("--") + name, into(out, ParseDuration, name), desc);
    if (def != nullptr) o->default_str(def);
    return o;
  };
  duration("cleanup-timeout", &CleanupTimeout, "10s", "grace period for which to wait before killing idle connections");
  duration("graceful-timeout", &GracefulTimeout, "15s", "grace period for which to wait before shutting down the server");
  // The value is parsed and validated, but the listeners are built with limits_, so it does not
  // alter the header limit in force.
  app.add_option_function<std::string>(
         "--max-header-size", into(&MaxHeaderSize, ParseByteSize, "max-header-size"),
         "controls the maximum number of bytes the server will read parsing the request header's keys and values, "
         "including the request line. It does not limit the size of the request body.")
      ->default_str("1MiB");
  app.add_option("--socket-path", SocketPath, "the unix socket to listen on")->default_str("/var/run/ambry.sock");
  app.add_option("--host", Host, "the IP to listen on")->envname("HOST")->default_str("localhost");
  app.add_option("--port", Port, "the port to listen on for insecure connections, defaults to a random value")
      ->envname("PORT");
  app.add_option("--listen-limit", ListenLimit, "limit the number of outstanding requests");
  constexpr const char* kKeepAlive =
      "sets the TCP keep-alive timeouts on accepted connections. It prunes dead TCP connections ( e.g. closing laptop "
      "mid-download)";
  duration("keep-alive", &KeepAlive, "3m", kKeepAlive);
  duration("read-timeout", &ReadTimeout, "30s", "maximum duration before timing out read of the request");
  duration("write-timeout", &WriteTimeout, "60s", "maximum duration before timing out write of the response");
  app.add_option("--tls-host", TLSHost, "the IP to listen on for tls, when not specified it's the same as --host")
      ->envname("TLS_HOST");
  app.add_option("--tls-port", TLSPort, "the port to listen on for secure connections, defaults to a random value")
      ->envname("TLS_PORT");
  app.add_option("--tls-certificate", TLSCertificate, "the certificate to use for secure connections")
      ->envname("TLS_CERTIFICATE");
  app.add_option("--tls-key", TLSCertificateKey, "the private key to use for secure connections")
      ->envname("TLS_PRIVATE_KEY");
  app.add_option("--tls-ca", TLSCACertificate, "the certificate authority file to be used with mutual tls auth")
      ->envname("TLS_CA_CERTIFICATE");
  app.add_option("--tls-listen-limit", TLSListenLimit, "limit the number of outstanding requests");
  // The TLS durations show no default and stay zero when not given, which Listen takes as a
  // request to copy the plain value.
  duration("tls-keep-alive", &TLSKeepAlive, nullptr, kKeepAlive);
  duration("tls-read-timeout", &TLSReadTimeout, nullptr, "maximum duration before timing out read of the request");
  duration("tls-write-timeout", &TLSWriteTimeout, nullptr, "maximum duration before timing out write of the response");
}

void Server::ConfigureFlags(CLI::App& app) {
  // Without an API the switches are not registered, so the app does not know -v or -q.
  if (api_ == nullptr) return;
  // The assignment replaces any groups registered before, and the entry points at the process-wide
  // values rather than at a copy.
  api_->CommandLineOptionsGroups = {
      {"AmbryService Server Flags", "AmbryService Server Flags", &cmdOptionsValues()}};
  CLI::Option_group* group = app.add_option_group("AmbryService Server Flags", "AmbryService Server Flags");
  group->add_flag("-v,--verbose", cmdOptionsValues().Verbose, "Show verbose debug logging");
  group->add_flag("-q,--quiet", cmdOptionsValues().Quiet, "Only show error logging");
}

// A null API or an empty compose leaves the current handler as it is; if there is none, Serve
// builds the default one from the API.
void Server::ConfigureAPI(const APIComposer& compose) {
  if (api_ != nullptr && compose) handler_ = compose(*api_);
}

// Clearing the API drops the handler as well, because a composed handler may still refer to the
// old API.
void Server::SetAPI(operations::AmbryAPI* api, const APIComposer& compose) {
  if (api == nullptr) {
    api_ = nullptr;
    handler_ = nullptr;
    return;
  }
  api_ = api;
  ConfigureAPI(compose);
}

// Naming any scheme replaces the defaults instead of adding to them, so "unix" is served only when
// listed.
bool Server::enabled(std::string_view scheme) const {
  const std::vector<std::string>& list = EnabledListeners.empty() ? defaultSchemes() : EnabledListeners;
  return std::find(list.begin(), list.end(), scheme) != list.end();
}

// With Workers unset, 8 cores give max(32, 16) = 32 threads and 24 cores give 48.
int Server::workers() const {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return Workers > 0 ? Workers : std::max(32, 2 * cores);
}

server::Settings Server::UnixSettings() const {
  server::Settings s;
  s.transport = server::Transport::kUnix;
  s.socket_path = SocketPath;
  s.cleanup_timeout = CleanupTimeout;
  s.graceful_timeout = GracefulTimeout;
  s.workers = workers();
  return s;
}

server::Settings Server::HTTPSettings() const {
  server::Settings s;
  s.transport = server::Transport::kTcp;
  s.host = Host;
  s.port = Port;
  s.cleanup_timeout = CleanupTimeout;
  s.graceful_timeout = GracefulTimeout;
  s.keep_alive = KeepAlive > Duration::zero();
  // Negative limits are folded into 0, the same value as an unset limit.
  s.listen_limit = ListenLimit > 0 ? ListenLimit : 0;
  s.workers = workers();
  return s;
}

// Calculates the settings afresh from the fields and the process-wide material on each call. The
// inherited TLS values are filled in by Listen, so before it TLSHost and the TLS keep-alive may
// still be unset.
server::Settings Server::TLSSettings() const {
  server::Settings s;
  s.transport = server::Transport::kTls;
  s.host = TLSHost;
  s.port = TLSPort;
  s.http2 = true;
  s.certificate_file = TLSCertificate;
  s.key_file = TLSCertificateKey;
  s.ca_file = TLSCACertificate;
  s.cleanup_timeout = CleanupTimeout;
  s.graceful_timeout = GracefulTimeout;
  s.keep_alive = TLSKeepAlive > Duration::zero();
  s.listen_limit = TLSListenLimit > 0 ? TLSListenLimit : 0;
  s.workers = workers();
  // configureTLS: the data-plane material replaces the files' certificate
  // and pool; client certificates stay required only when a CA file asked.
  const TlsServerConfig& tls = ambryTlsConfig();
  // Both halves must be present: a chain without its key, or the reverse, leaves the configured
  // files in use.
  if (!tls.CertificateChain.empty() && !tls.PrivateKey.empty()) {
    s.certificate_file.clear();
    s.key_file.clear();
    s.certificate_pem = tls.CertificateChain;
    s.key_pem = tls.PrivateKey;
  }
  if (!tls.ClientCAs.empty() && !s.ca_file.empty()) {
    s.ca_file.clear();
    s.ca_pem = tls.ClientCAs;
  }
  return s;
}

// Binds in the order unix, http, https and does nothing once it has succeeded, so callers may bind
// early, read the ports and then call Serve.
lib::Error Server::Listen() {
  if (hasListeners_) return lib::Error();
  if (enabled("https")) {
    // Must run before the http listener is bound, since that step overwrites Host with the bound
    // address; TLSHost has to inherit the configured name.
    if (TLSHost.empty()) TLSHost = Host;
    if (TLSListenLimit == 0) TLSListenLimit = ListenLimit;
    // Zero means unset, so only a negative value such as "-1s" survives here and switches
    // keep-alive off for TLS alone.
    if (TLSKeepAlive == Duration::zero()) TLSKeepAlive = KeepAlive;
    if (TLSReadTimeout == Duration::zero()) TLSReadTimeout = ReadTimeout;
    if (TLSWriteTimeout == Duration::zero()) TLSWriteTimeout = WriteTimeout;
  }
  auto listen = [this](std::unique_ptr<server::Server>& out, server::Settings settings) -> lib::Error {
    // The TLS files are read when serving; the listener is only bound here.
    out = std::make_unique<server::Server>(
        std::move(settings), [this](lib::http::ResponseWriter& w, lib::http::Request& r) { handler_(w, r); },
        limits_);
    // One failure releases the listeners bound so far as well, so the server never stays half
    // bound and hasListeners_ remains false.
    if (lib::Error err = out->Listen()) {
      unix_.reset();
      http_.reset();
      https_.reset();
      return err;
    }
    return lib::Error();
  };
  if (enabled("unix")) {
    if (lib::Error err = listen(unix_, UnixSettings())) return err;
  }
  if (enabled("http")) {
    if (lib::Error err = listen(http_, HTTPSettings())) return err;
    // The bound address replaces the configured one. The last colon separates the port, so
    // "[::1]:8080" gives "[::1]", and stripping the brackets leaves "::1".
    const std::string address = http_->Address();
    Host = address.substr(0, address.rfind(':'));
    if (Host.size() > 1 && Host.front() == '[') Host = Host.substr(1, Host.size() - 2);
    Port = http_->Port();
  }
  if (enabled("https")) {
    if (lib::Error err = listen(https_, TLSSettings())) return err;
    TLSPort = https_->Port();
  }
  hasListeners_ = true;
  return lib::Error();
}

// Blocks the calling thread for the whole life of the server. Handler and signal thread are in
// place before the first listener starts, so no request meets an empty handler.
lib::Error Server::Serve() {
  if (lib::Error err = Listen()) return err;
  if (!handler_) {
    if (api_ == nullptr) return lib::errors::New("can't create the default handler, as no api is set");
    handler_ = api_->Serve(lib::http::Middleware());
  }
  auto [ctx, cancel] = lib::WithCancel(lib::Context::Background());
  std::shared_ptr<lib::wendle::SignalQueue> interrupt = lib::wendle::SubscribeStopSignals(1);
  // This thread only asks for the shutdown and goes back to waiting, so further signals during the
  // grace period are logged instead of being lost.
  std::thread interrupts([this, interrupt, ctx = ctx] {
    while (std::optional<int> sig = interrupt->Pop(ctx)) {
      if (interrupted_) {
        Logf("Server already shutting down");
        continue;
      }
      interrupted_ = true;
      Logf("Shutting down... ");
      Shutdown();
    }
  });
  // Has to run on every way out: cancel ends the blocking Pop, and destroying a thread that was
  // not joined would terminate the process.
  auto stopInterrupts = [&, cancel = cancel] {
    cancel();
    interrupts.join();
  };

  if (unix_) {
    if (lib::Error err = unix_->Start()) {
      stopInterrupts();
      return err;
    }
    Logf("Serving ambry at unix://" + SocketPath);
  }
  if (http_) {
    if (lib::Error err = http_->Start()) {
      stopInterrupts();
      return err;
    }
    Logf("Serving ambry at http://" + http_->Address());
  }
  if (https_) {
    // Checked before Start so that missing flags are named exactly; in-memory material makes the
    // files unnecessary.
    const server::Settings s = TLSSettings();
    if (s.certificate_pem.empty() && (s.certificate_file.empty() || s.key_file.empty())) {
      // Fatalf leaves through std::exit, which destroys static objects, so the signal thread is
      // joined first.
      stopInterrupts();
      if (TLSCertificate.empty() && TLSCertificateKey.empty()) {
        Fatalf("the required flags `--tls-certificate` and `--tls-key` were not specified");
      }
      if (TLSCertificate.empty()) Fatalf("the required flag `--tls-certificate` was not specified");
      // Reached only when the certificate is given, which leaves the key as the missing one.
      Fatalf("the required flag `--tls-key` was not specified");
    }
    if (lib::Error err = https_->Start()) {
      stopInterrupts();
      return err;
    }
    Logf("Serving ambry at https://" + https_->Address());
  }

  handleShutdown();
  stopInterrupts();
  return lib::Error();
}

// The compare-exchange lets the first caller through and turns later calls into no-ops. A call
// made before Serve begins to wait is not lost, because shutdown_ stays set.
void Server::Shutdown() {
  int32_t expected = 0;
  if (!shuttingDown_.compare_exchange_strong(expected, 1)) return;
  std::lock_guard lock(mu_);
  shutdown_ = true;
  cv_.notify_all();
}

// Runs on the thread inside Serve: waits for the flag, calls the API's pre-shutdown hook while the
// listeners are still up, then stops them.
void Server::handleShutdown() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return shutdown_; });
  }
  if (api_ != nullptr && api_->PreServerShutdown) api_->PreServerShutdown();
  // Each stops accepting, closes its idle connections and lets active
  // requests run until GracefulTimeout, all at once.
  struct Served {
    server::Server* server;
    std::string stopped;
    lib::Error err;
  };
  std::vector<Served> served;
  // The closing messages are composed now, while the listeners can still report the address they
  // are bound to.
  if (unix_) served.push_back({unix_.get(), "Stopped serving ambry at unix://" + SocketPath, {}});
  if (http_) served.push_back({http_.get(), "Stopped serving ambry at http://" + http_->Address(), {}});
  if (https_) served.push_back({https_.get(), "Stopped serving ambry at https://" + https_->Address(), {}});
  std::vector<std::thread> stopping;
  // The threads hold references into served, which must not grow from here on. Each writes only
  // its own err, and the joins make those writes visible to the loop below.
  for (Served& s : served) stopping.emplace_back([&s] { s.err = s.server->Shutdown(); });
  for (std::thread& t : stopping) t.join();
  bool ok = true;
  for (const Served& s : served) {
    if (s.err) {
      Logf("HTTP server Shutdown: " + s.err.Message());
      ok = false;
    }
    Logf(s.stopped);
  }
  // The final hook is withheld if even one listener failed to stop cleanly, for instance when
  // requests outlasted the grace period.
  if (ok && api_ != nullptr && api_->ServerShutdown) api_->ServerShutdown();
}

// The API's logger takes precedence; without one the line goes to stderr with a local timestamp.
// Both the serving thread and the signal thread log, hence the reentrant localtime_r.
void Server::Logf(std::string_view message) const {
  if (api_ != nullptr && api_->Logger) {
    api_->Logger(message);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // A string_view need not end in a null byte, so the length is passed explicitly.
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(message.size()), message.data());
}

void Server::Fatalf(std::string_view message) const {
  Logf(message);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace restapi
