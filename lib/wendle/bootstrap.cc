/*
 * Reads a JSON start-up record from a byte stream within a time limit and turns it into plain
 * structs. The stream is drained to its end, the text parsed, and a tree of small read functions
 * copies members into the structs through ObjectReader. Those functions return nothing: errors
 * stay in the reader, and the public decoders look at them once after the whole record has been
 * walked. The same functions serve the token and flavor decoders, so a change to one affects both
 * uses. The last function applies a level name to the process-wide logger.
 */
#include "lib/wendle/bootstrap.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "lib/observability/logging/logger.h"
#include "lib/wendle/detail/decode.h"

namespace lib::wendle {

namespace json = lib::json;
using detail::ObjectReader;

namespace {

void readVersion(ObjectReader& r, Version& v) {
  r.Text("id", v.Id);
  r.Text("semver", v.Semver);
}

void readSSL(ObjectReader& r, SSLConfiguration& s) {
  r.Text("caTrustStore", s.CaTrustStore);
  r.Text("caTrustStorePath", s.CaTrustStorePath);
  r.Text("cipherSuite", s.CipherSuite);
  r.Bool("enableOstreldSsl", s.EnableOstreldSsl);
  r.Text("serverCert", s.ServerCert);
  r.Text("sslAltNameToCheck", s.SslAltNameToCheck);
  r.Text("sslCommonNameToCheck", s.SslCommonNameToCheck);
  r.Text("sslPassword", s.SslPassword);
  r.Text("sslRootCAPath", s.SslRootCAPath);
  r.Bool("sslVerifyServerCert", s.SslVerifyServerCert);
  r.Bool("sslVerifyServerName", s.SslVerifyServerName);
  r.Text("sslVersions", s.SslVersions);
  r.Text("sslVersionsForClient", s.SslVersionsForClient);
}

void readOstrel(ObjectReader& r, OstrelContext& o) {
  r.Text("apiEndpoint", o.ApiEndpoint);
  r.Bytes("ca", o.Ca);
  r.Bool("searchHeadCluster", o.SearchHeadCluster);
  r.Text("sessionToken", o.SessionToken);
  SSLConfiguration ssl;
  // The object is read into a local and assigned only when Object returns true, so an absent
  // sslConfig stays distinct from one full of defaults. The other optional records follow this
  // pattern.
  if (r.Object("sslConfig", [&](ObjectReader& s) { readSSL(s, ssl); })) o.SslConfig = ssl;
  r.Text("version", o.Version);
}

void readContext(ObjectReader& r, Context& c) {
  r.Text("env", c.Env);
  r.Text("packageName", c.PackageName);
  r.Object("packageVersion", [&](ObjectReader& v) { readVersion(v, c.PackageVersion); });
  // The member is looked up first because Text fills a plain string and could not leave the
  // optional unset. A member holding "" therefore gives a present but empty SidecarID.
  if (r.Member("sidecarID") != nullptr) {
    std::string id;
    r.Text("sidecarID", id);
    c.SidecarID = id;
  }
  OstrelContext o;
  if (r.Object("ostrelContext", [&](ObjectReader& s) { readOstrel(s, o); })) c.OstrelContext = std::move(o);
  r.Text("supervisorGroupID", c.SupervisorGroupID);
  r.Text("supervisorID", c.SupervisorID);
  r.Text("tenantID", c.TenantID);
  r.Object("volumes", [&](ObjectReader& v) {
    v.Text("data", c.Volumes.Data);
    v.Text("log", c.Volumes.Log);
  });
}

void readToken(ObjectReader& r, Token& t) {
  r.Text("accessToken", t.AccessToken);
  r.Text("servicePrincipalID", t.ServicePrincipalID);
}

// Shared by serverConfiguration, a plain member, and supervisorControlPlaneClientConfiguration, an
// optional one, so a key added here is read for both.
void readServerConfiguration(ObjectReader& r, ServerConfiguration& s) {
  r.Int("port", s.Port);
  r.Bytes("tlsCertificate", s.TlsCertificate);
  r.Bytes("tlsClientCA", s.TlsClientCA);
  r.Bytes("tlsPrivateKey", s.TlsPrivateKey);
}

void readFlavor(ObjectReader& r, FlavorAssignment& f) {
  r.Text("Hostname", f.Hostname);
  r.Text("ID", f.ID);
  r.Text("IP", f.IP);
  // The keys of SHC are data and not fixed names, so the object is walked by hand instead of
  // through Object.
  if (const json::Value* shc = r.Member("SHC"); shc != nullptr) {
    if (!shc->is_object()) {
      r.Fail(errors::Errorf("json: cannot decode %s into field %s of type object", json::TypeName(shc->type()),
                            r.path("SHC")));
    } else {
      for (const auto& [name, value] : shc->as_object()) {
        NodeFlavorAssignmentSHC node;
        // A null entry is kept: its name enters the map with an empty Flavor.
        if (!value.is_null()) {
          if (!value.is_object()) {
            r.Fail(errors::Errorf("json: cannot decode %s into field %s of type object",
                                  json::TypeName(value.type()), r.path("SHC." + name)));
            break;
          }
          // The path prefix makes errors name the full place, such as SHC.n1 for an entry called
          // n1.
          ObjectReader n(value, r.path("SHC." + name));
          n.Text("flavor", node.Flavor);
          // The nested reader holds its own error. Without handing it on, r would look successful
          // and the decoder would return a half-read record.
          if (n.err()) r.Fail(n.err());
        }
        f.SHC[name] = node;
      }
    }
  }
  r.Text("SearchHeadClusterID", f.SearchHeadClusterID);
  r.Text("service", f.Service);
}

void readBootstrapObject(ObjectReader& r, Bootstrap& b) {
  TCPSocket broker;
  if (r.Object("IPCBrokerClientConfig", [&](ObjectReader& s) {
        s.Int("port", broker.Port);
        s.Text("transport", broker.Transport);
      })) {
    b.IPCBrokerClientConfig = broker;
  }
  ClientCredentials creds;
  if (r.Object("clientCredentials", [&](ObjectReader& s) {
        s.Text("clientID", creds.ClientID);
        s.Text("privateKey", creds.PrivateKey);
      })) {
    b.ClientCredentials = std::move(creds);
  }
  r.Object("context", [&](ObjectReader& s) { readContext(s, b.Context); });
  FlavorAssignment flavor;
  if (r.Object("flavorAssignment", [&](ObjectReader& s) { readFlavor(s, flavor); })) {
    b.FlavorAssignment = std::move(flavor);
  }
  r.Text("logLevelConfig", b.LogLevelConfig);
  // Skipped once an earlier member has failed, since the record will be refused anyway.
  if (const json::Value* m = r.Member("packageServerDataPlaneConfig"); m != nullptr && !r.err()) {
    if (!m->is_object()) {
      r.Fail(errors::Errorf("json: cannot decode %s into field %s of type object", json::TypeName(m->type()),
                            r.path("packageServerDataPlaneConfig")));
    } else {
      // An empty object gives a present, empty map, while a missing member leaves the optional
      // unset.
      std::map<std::string, PackageServerDataPlaneConfigValue> sockets;
      for (const auto& [name, value] : m->as_object()) {
        (void)sockets[name].UnmarshalJSON(json::Serialize(value));
      }
      b.PackageServerDataPlaneConfig = std::move(sockets);
    }
  }
  PackageServerDataPlaneTLS tls;
  if (r.Object("packageServerDataPlaneTLS", [&](ObjectReader& s) {
        s.Object("certificateBundle", [&](ObjectReader& c) {
          c.Bytes("certificateChain", tls.CertificateBundle.CertificateChain);
          c.Bytes("privateKey", tls.CertificateBundle.PrivateKey);
          c.Bytes("rootCACertificate", tls.CertificateBundle.RootCACertificate);
        });
        s.Text("certificateBundleFile", tls.CertificateBundleFile);
        s.Text("privateKeyPassword", tls.PrivateKeyPassword);
      })) {
    b.PackageServerDataPlaneTLS = std::move(tls);
  }
  r.FreeObject("secrets", b.Secrets);
  r.Object("serverConfiguration", [&](ObjectReader& s) { readServerConfiguration(s, b.ServerConfiguration); });
  r.FreeObject("settings", b.Settings);
  SocksProxy socks;
  if (r.Object("socksProxy", [&](ObjectReader& s) {
        s.Text("password", socks.Password);
        s.Bool("proxyDns", socks.ProxyDns);
        s.Text("socketAddress", socks.SocketAddress);
        s.Text("user", socks.User);
      })) {
    b.SocksProxy = std::move(socks);
  }
  ServerConfiguration supervisor;
  if (r.Object("supervisorControlPlaneClientConfiguration",
               [&](ObjectReader& s) { readServerConfiguration(s, supervisor); })) {
    b.SupervisorControlPlaneClientConfiguration = std::move(supervisor);
  }
  r.Object("token", [&](ObjectReader& s) { readToken(s, b.Token); });
}

// The document must be an object or null (null decodes to an empty record).
Result<json::Value> parseRecord(std::string_view text, std::string_view what) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return v.error();
  // Valid JSON of another type, such as 3 or [], passes the parser and is refused here, where the
  // message can name the record.
  if (!v->is_object() && !v->is_null()) {
    return errors::Errorf("json: cannot decode %s into %s", json::TypeName(v->type()), what);
  }
  return v;
}

class FdByteStream : public ByteStream {
 public:
  explicit FdByteStream(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A read interrupted by a signal is tried again; any other failure ends the stream with an
    // error. The sign is tested before the cast, because -1 as a size_t would look like a huge
    // count.
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return errors::Errorf("read: %s", std::strerror(errno));
    }
  }

 private:
  int fd_;
};

class StringByteStream : public ByteStream {
 public:
  explicit StringByteStream(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap. Five bytes read with n = 4 come
    // as 4, then 1, then 0, which marks the end.
    const size_t k = std::min(n, text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace

Result<Bootstrap> DecodeBootstrap(std::string_view text) {
  Result<json::Value> v = parseRecord(text, "the bootstrap record");
  if (!v.ok()) return v.error();
  Bootstrap b;
  ObjectReader r(*v, "");
  readBootstrapObject(r, b);
  // Checked once after all members are read, so the caller gets either a whole record or an error,
  // never a partly filled one.
  if (r.err()) return r.err();
  return b;
}

Result<Token> DecodeToken(std::string_view text) {
  Result<json::Value> v = parseRecord(text, "a token");
  if (!v.ok()) return v.error();
  Token t;
  ObjectReader r(*v, "");
  readToken(r, t);
  if (r.err()) return r.err();
  return t;
}

Result<std::optional<FlavorAssignment>> DecodeFlavorAssignment(std::string_view text) {
  Result<json::Value> v = parseRecord(text, "a flavor assignment");
  if (!v.ok()) return v.error();
  // Decided before any reader is made, as null would otherwise decode to an assignment with empty
  // fields. The caller thus sees three outcomes: an error, no assignment, or an assignment.
  if (v->is_null()) return std::optional<FlavorAssignment>();
  FlavorAssignment f;
  ObjectReader r(*v, "");
  readFlavor(r, f);
  if (r.err()) return r.err();
  return std::optional<FlavorAssignment>(std::move(f));
}

std::shared_ptr<ByteStream> FdStream(int fd) { return std::make_shared<FdByteStream>(fd); }
std::shared_ptr<ByteStream> StringStream(std::string text) {
  return std::make_shared<StringByteStream>(std::move(text));
}

// A short read is not the end; only a count of 0 is. The writer must therefore close its side, as
// a complete JSON document alone does not stop the loop. If reads fill the buffer, 40000 bytes
// arrive as 16384, 16384 and 7232, followed by the 0.
Result<Bootstrap> deserialize(ByteStream& in) {
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    Result<size_t> n = in.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    text.append(buf, *n);
  }
  return DecodeBootstrap(text);
}

// The blocking read runs on its own task while the caller waits for its signal or the deadline.
// The two share only the slot, and a decoding error travels through it in the same way as a
// record.
Result<Bootstrap> readBootstrap(runtime::Runtime& rt, std::shared_ptr<ByteStream> in, std::chrono::nanoseconds limit) {
  // Room for one result, so the reader never waits on it, also after the
  // caller has gone.
  struct Slot {
    std::mutex mu;
    std::optional<Result<Bootstrap>> result;  // guarded by mu
  };
  // Shared ownership keeps the slot alive for a reader that finishes after the caller has
  // returned.
  auto slot = std::make_shared<Slot>();
  // The cancellable context serves here as a completion signal: cancelling it means that the
  // result is ready.
  auto [done, signal] = WithCancel(lib::Context::Background());
  // Saturating addition keeps a very large limit from overflowing into a deadline in the past.
  const runtime::SteadyTime deadline = runtime::AddSaturating(rt.Now(), limit);
  // Everything is captured by value, since the task may outlive this call and must not refer to
  // its stack. The task ignores its own context, so cancelling that does not interrupt a blocked
  // read.
  rt.Start("bootstrap reader", [slot, in, signal = signal](const lib::Context&) mutable {
    Result<Bootstrap> r = deserialize(*in);
    {
      std::lock_guard lock(slot->mu);
      slot->result.emplace(std::move(r));
    }
    // Signalled only after the result is stored and the lock released, so a caller woken by it
    // finds the slot filled.
    signal();
  });
  if (!rt.SleepUntil(done, deadline)) {
    std::lock_guard lock(slot->mu);
    // A result stored just in time still wins; only an empty slot is reported as a time-out.
    if (!slot->result) return errors::New("read timed out (is package running under supervisor?)");
  }
  // The earlier lock ended with its block, so this does not lock the mutex twice. The result is
  // moved out, which is fine as nobody reads the slot again.
  std::lock_guard lock(slot->mu);
  return std::move(*slot->result);
}

void setSidecarLogLevel(std::string_view level) {
  if (level.empty()) return;
  namespace logging = lib::observability::logging;
  logging::Logger log = logging::globalLogger();
  auto [parsed, err] = logging::ParseLevel(level);
  // An unknown level name is not fatal: it is logged and the current level stays.
  if (err) {
    log.Warn("Log level in bootstrap was set to invalid value", "value", level, "error", err);
    return;
  }
  // Logged before the switch, so the old level decides whether this line appears; a change to a
  // stricter level does not suppress it.
  log.Info("Setting log level from bootstrap", "level", level);
  log.SetLevel(parsed);
}

}  // namespace lib::wendle
