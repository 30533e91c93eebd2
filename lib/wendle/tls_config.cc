/*
 * Builds the TLS settings of the server endpoints and the transports of the client calls. The
 * server side checks the PEM material once and hands it on as text. The client side puts its rules
 * into a shared PeerPolicy, which transportOptions wires into libcurl: on setup a ConnCheck is
 * tied to the connection's SSL_CTX, and verifyPeerCerts then decides the handshake in place of
 * OpenSSL's built-in check. A rejection's reason travels back through the ConnCheck's failure
 * string, and OstrelTransport puts its own prefix before it. The policy must be complete before a
 * transport is made from it, since connections read it without a lock.
 */
#include "lib/wendle/tls_config.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "lib/http/curl_round_tripper.h"
#include "lib/http/curl_transfer.h"
#include "lib/http/server/tls_errors.h"
#include "lib/observability/logging/logger.h"
#include "lib/pellixtls/trusted_roots.h"

namespace lib::wendle {

namespace {

namespace logging = lib::observability::logging;
using lib::http::server::OpenSslErrors;

const char kNoDataPlaneTLS[] = "the pluginContext did not receive DataPlaneTLS configuration from the supervisor";
const char kNoCA[] = "unable to add CA pem to cert pool";

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads the caller's bytes in place and copies nothing, so pem must outlive it. The length
// is passed along, so the text needs no terminating NUL.
BioPtr memBio(std::string_view pem) { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

std::shared_ptr<X509_STORE> newStore() { return std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free); }

// Adds every PEM certificate of pem to store; the count added.
int addPemCerts(X509_STORE* store, std::string_view pem) {
  BioPtr bio = memBio(pem);
  int added = 0;
  // PEM_read_bio_X509 passes over blocks of other types, so a key among the certificates does no
  // harm. The first read that yields no certificate ends the loop, whether at the end of the text
  // or at a block that does not parse.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds a reference of its own, so the local one is dropped whether or not the
    // certificate was accepted.
    X509_free(cert);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  return added;
}

// Loads and matches a key pair as the TLS server will.
Error checkKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  BioPtr certs = memBio(cert_pem);
  // Just the first certificate is read: the leaf must stand at the head of the chain, because its
  // public key is the one compared with the private key.
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    // OpenSSL's error queue belongs to the thread. Entries left here would turn up in the text of
    // a later, unrelated failure.
    ERR_clear_error();
    return errors::New("tls: failed to find any PEM data in certificate input");
  }
  BioPtr key = memBio(key_pem);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  Error err;
  if (pkey == nullptr) {
    ERR_clear_error();
    err = errors::New("tls: failed to find any PEM data in key input");
  } else if (X509_check_private_key(leaf, pkey) != 1) {
    err = errors::New("tls: private key does not match public key: " + OpenSslErrors());
  }
  // EVP_PKEY_free accepts null, so the path without a readable key shares this cleanup with the
  // others.
  EVP_PKEY_free(pkey);
  X509_free(leaf);
  return err;
}

// Shared by both server endpoints. The key pair is tested before the authorities, so a bad key is
// reported first when both are wrong. At least one CA certificate is needed even when require is
// false.
Result<ServerTLSConfig> serverConfig(const std::string& chain, const std::string& key, const std::string& cas,
                                     bool require) {
  if (Error err = checkKeyPair(chain, key)) return err;
  // This pool is a probe: it shows that cas holds a usable certificate and is then dropped. The
  // result carries the PEM texts themselves.
  auto pool = newStore();
  if (addPemCerts(pool.get(), cas) == 0) return errors::New(kNoCA);
  return ServerTLSConfig{chain, key, cas, require};
}

// The non-empty items of a comma-separated list, trimmed of the bytes in
// blanks.
std::vector<std::string> splitItems(std::string_view list, std::string_view blanks) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive so that the item after the last comma is handled too, and the loop ends
  // once start is size + 1. For "tls1.0,,tls1.1" (14 bytes) start is 0, 7 and 8: the middle item
  // is empty and dropped, the last runs to 14, and start becomes 15.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(start, comma - start);
    while (!item.empty() && blanks.find(item.front()) != std::string_view::npos) item.remove_prefix(1);
    while (!item.empty() && blanks.find(item.back()) != std::string_view::npos) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

// The entries of a keyword list (versions, trust stores): trimmed of blanks
// and tabs, in lower case.
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out = splitItems(list, " \t");
  for (std::string& item : out) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may have.
    std::transform(item.begin(), item.end(), item.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  return out;
}

// The entries of a name list as written (trimmed of blanks, case kept).
std::vector<std::string> splitNames(std::string_view list) { return splitItems(list, " "); }

// The buffer has room for an IPv6 address and so fits both families. inet_pton takes neither
// brackets nor short forms: "[::1]" and "127.1" count as names here, which is why urlHost strips
// the brackets.
bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The host of an absolute URL, without brackets.
std::string urlHost(const std::string& url) {
  // Stays empty when libcurl cannot parse the URL or finds no host in it.
  std::string host;
  CURLU* u = curl_url();
  char* h = nullptr;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    host = h;
    // libcurl returns an IPv6 host in brackets. "[::1]" becomes "::1", the form that inet_pton and
    // the address check of OpenSSL expect.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  // Both calls accept null, so the failed and the successful path end in the same cleanup.
  curl_free(h);
  curl_url_cleanup(u);
  return host;
}

// True when the leaf carries one of names as a DNS or IP alternative name or
// as its subject common name.
bool carriesName(X509* leaf, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // The flag keeps X509_check_host to the alternative names, where wildcards and differing case
    // can match. Common names are compared below by their exact bytes instead.
    if (X509_check_host(leaf, name.c_str(), name.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1) {
      return true;
    }
    if (isIPLiteral(name) && X509_check_ip_asc(leaf, name.c_str(), 0) == 1) return true;
    X509_NAME* subject = X509_get_subject_name(leaf);
    // The search resumes after index i, so -1 starts before the first entry and a negative result
    // ends the loop. A subject with several common names has them compared one after another.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
      ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
      // The view is built from the ASN.1 length, so a NUL inside the common name does not cut the
      // comparison short.
      const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn));
      if (text == name) return true;
    }
  }
  return false;
}

// How one transport checks the servers it connects to: the chain always,
// against pool.
struct PeerPolicy {
  // kNone leaves the chain check alone, kHost adds the dialled host in all cases, and
  // kHostUnlessLoopback lets loopbackHost decide at the handshake. The default is the strictest,
  // so a policy that forgets to choose does not lose the name check.
  enum class Name { kNone, kHost, kHostUnlessLoopback };
  Name name = Name::kHost;
  std::shared_ptr<X509_STORE> pool;
  std::vector<std::string> pinned;  // the leaf must carry one of these, when any
  // TLS version bounds as OpenSSL constants; 0 leaves that end of the range at the context's own
  // setting.
  int min_version = 0;
  int max_version = 0;
  // Must be set whenever name is kHostUnlessLoopback, since calling an empty std::function throws.
  // The data plane policy leaves it empty and uses kHost, which does not call it.
  std::function<Result<bool>(const std::string&)> loopback;
};

// One connection's check: the policy, the host dialled and where to report.
struct ConnCheck {
  // Shared ownership keeps the policy alive as long as the SSL_CTX that holds this check.
  std::shared_ptr<const PeerPolicy> policy;
  std::string host;
  // Borrowed, as is failure below: both come from the caller of tls_setup and must stay valid
  // while a handshake can still run on the context.
  const lib::http::TlsPeer* peer;
  std::string* failure;
};

int connCheckIndex() {
  // The slot is registered once per process, and the initialization of a local static is
  // thread-safe. The callback runs when an SSL_CTX is freed; for contexts that were given no check
  // the pointer is null, which delete accepts.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<ConnCheck*>(ptr);
      });
  return index;
}

// Returns the 0 that makes OpenSSL reject the peer, so callers can end with "return fail(...)".
// The error code is set as well, so that the context does not report X509_V_OK for a refused
// certificate.
int fail(X509_STORE_CTX* sctx, ConnCheck* c, std::string message) {
  *c->failure = std::move(message);
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Whether the name check is skipped for a loopback host: a literal loopback
// address, or a name whose every dialled and every resolved address is a
// loopback one (one of them elsewhere could be the peer).
Result<bool> loopbackHost(const ConnCheck& c) {
  if (isIPLiteral(c.host)) return isLoopback(c.host);
  Result<bool> resolved = c.policy->loopback(c.host);
  if (!resolved.ok()) return errors::Errorf("tls failed to resolve address: %w", resolved.error());
  return c.peer->Loopback() && *resolved;
}

// Stands in for OpenSSL's own verification, so nothing is checked on this connection unless it is
// checked here. sctx supplies the leaf and the certificates the server sent along; trust comes
// from the policy's pool alone. Returns 1 to go on with the handshake and 0 to end it.
int verifyPeerCerts(X509_STORE_CTX* sctx, void* arg) {
  auto* c = static_cast<ConnCheck*>(arg);
  const PeerPolicy& p = *c->policy;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (leaf == nullptr) {
    return fail(sctx, c, "tls failed to parse server certificate error: no certificate presented");
  }
  // The pins come on top of the chain and name checks and do not replace them. They stand before
  // the loopback decision, so they bind loopback servers too.
  if (!p.pinned.empty() && !carriesName(leaf, p.pinned)) {
    return fail(sctx, c, "tls failed to verify certificates: the certificate carries none of the names to check");
  }
  bool check_name = p.name != PeerPolicy::Name::kNone;
  if (p.name == PeerPolicy::Name::kHostUnlessLoopback) {
    Result<bool> loop = loopbackHost(*c);
    // A host that cannot be resolved ends the handshake; it does not fall back to either answer
    // about the name.
    if (!loop.ok()) return fail(sctx, c, loop.error().Message());
    check_name = !*loop;
  }
  X509_STORE_CTX* v = X509_STORE_CTX_new();
  // The server's other certificates enter as untrusted: they may link the leaf to a root of the
  // pool but cannot act as roots themselves. An empty pool therefore fails every server.
  if (v == nullptr || X509_STORE_CTX_init(v, p.pool.get(), leaf, X509_STORE_CTX_get0_untrusted(sctx)) != 1) {
    X509_STORE_CTX_free(v);
    return fail(sctx, c, "tls failed to verify certificates: " + OpenSslErrors());
  }
  // A leaf whose extended key usage leaves out server authentication is rejected, even when its
  // chain leads to a root in the pool.
  X509_STORE_CTX_set_purpose(v, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(v);
  if (check_name) {
    // An address is matched against the IP alternative names and a host name against the DNS ones,
    // so the literal has to take the separate setter. Both must run before X509_verify_cert, which
    // does the matching.
    if (isIPLiteral(c->host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, c->host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, c->host.c_str(), c->host.size());
    }
  }
  const bool ok = X509_verify_cert(v) == 1;
  // Read before v is freed, because the code lives in that context.
  const int code = X509_STORE_CTX_get_error(v);
  X509_STORE_CTX_free(v);
  ERR_clear_error();
  if (!ok) return fail(sctx, c, std::string("tls failed to verify certificates: ") + X509_verify_cert_error_string(code));
  // The verdict came from v, so the outer context has to be told. OpenSSL copies its error into
  // the connection's verify result, which a client can query after the handshake.
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

// ostrel: calls to the Ostrel server, which only their overall limit ends.
lib::http::CurlOptions transportOptions(std::shared_ptr<const PeerPolicy> policy, bool ostrel) {
  lib::http::CurlOptions o;
  o.no_proxy = true;
  if (ostrel) o.stall_timeout = std::chrono::milliseconds::zero();
  // Without a policy there is no tls_setup, so libcurl's default verification and connect timeout
  // stay in force.
  if (policy == nullptr) return o;
  o.connect_timeout = std::chrono::seconds(30);
  // The closure holds the policy by shared_ptr, so the options can outlive the function that built
  // it. The version bounds are set before the ConnCheck is allocated, so the early returns have
  // nothing to release.
  o.tls_setup = [policy](void* raw, const lib::http::TlsPeer* peer, std::string* failure) -> Error {
    SSL_CTX* ctx = static_cast<SSL_CTX*>(raw);
    if (policy->min_version != 0 && SSL_CTX_set_min_proto_version(ctx, policy->min_version) != 1) {
      return errors::New("tls: " + OpenSslErrors());
    }
    if (policy->max_version != 0 && SSL_CTX_set_max_proto_version(ctx, policy->max_version) != 1) {
      return errors::New("tls: " + OpenSslErrors());
    }
    auto* check = new ConnCheck{policy, urlHost(peer->url), peer, failure};
    SSL_CTX_set_ex_data(ctx, connCheckIndex(), check);  // freed with the context
    // Needed for the callback's 0 to count: in a client, SSL_VERIFY_NONE would let the handshake
    // go on after a failed verification.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyPeerCerts, check);
    return Error();
  };
  return o;
}

// Every failure of the configured transport is one of establishing the
// connection or of the exchange on it.
// A host whose name is to be checked must resolve; that is told before
// libcurl's own resolution fails the call with a message of its own.
class OstrelTransport final : public lib::http::RoundTripper {
 public:
  OstrelTransport(lib::http::RoundTripperPtr next, std::shared_ptr<const PeerPolicy> policy)
      : next_(std::move(next)), policy_(std::move(policy)) {}
  Result<lib::http::ClientResponse> RoundTrip(lib::http::ClientRequest request) override {
    if (policy_->name == PeerPolicy::Name::kHostUnlessLoopback) {
      const std::string host = urlHost(request.url);
      // A literal needs no lookup, and its loopback test is left to loopbackHost.
      if (!isIPLiteral(host)) {
        // Just the failure matters at this point; the answer itself is dropped, and loopbackHost
        // asks again during the handshake, when the dialled addresses are known too.
        if (Result<bool> r = policy_->loopback(host); !r.ok()) {
          return errors::Errorf("tls failed to establish connection: %w",
                                errors::Errorf("tls failed to resolve address: %w", r.error()));
        }
      }
    }
    Result<lib::http::ClientResponse> r = next_->RoundTrip(std::move(request));
    if (!r.ok()) return errors::Errorf("tls failed to establish connection: %w", r.error());
    return r;
  }

 private:
  lib::http::RoundTripperPtr next_;
  std::shared_ptr<const PeerPolicy> policy_;
};

Result<int> readPemFileInto(X509_STORE* store, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Errorf("tls failed to read cert file: open %s: %s", path, std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  const int added = addPemCerts(store, text.str());
  // A file that opens but holds no certificate, such as one with just a private key, is a failure
  // and not an empty contribution.
  if (added == 0) return errors::New("tls failed to append cert to pool");
  return added;
}

// Fixed at compile time. Anything that is neither Windows nor an Apple system reports "linux", and
// loadCerts then takes the "os" roots from a configured file.
std::string runningOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

}  // namespace

Result<ServerTLSConfig> controlPlaneTLSServerConfig(const ServerConfiguration& config) {
  return serverConfig(config.TlsCertificate, config.TlsPrivateKey, config.TlsClientCA, true);
}

Result<ServerTLSConfig> DataPlaneTLSServerConfig(const PluginContext& pc) {
  if (pc.DataPlaneTLS == nullptr) return errors::New(kNoDataPlaneTLS);
  const CertificateBundle& b = pc.DataPlaneTLS->CertificateBundle;
  return serverConfig(b.CertificateChain, b.PrivateKey, b.RootCACertificate, false);
}

Result<X509Ptr> readCACertFromBytes(std::string_view pem) {
  BioPtr bio = memBio(pem);
  X509Ptr last;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The generic reader shows the type of each block, so other types can be skipped and a
    // CERTIFICATE block that does not parse is told apart from the end of the text.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      break;
    }
    const bool cert = std::string_view(name) == "CERTIFICATE";
    Error err;
    if (cert) {
      // d2i_X509 advances the pointer it is given. It works on a copy so that data still points to
      // the start of the buffer when it is freed.
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      if (x == nullptr) {
        err = errors::Errorf("failed to parse certificate: %v", OpenSslErrors());
      } else {
        // Assigning releases the certificate found before, so the last one wins.
        last = X509Ptr(x, X509_free);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Returned after the three buffers are freed. One bad CERTIFICATE block fails the call even if
    // good ones came before it.
    if (err) return err;
  }
  if (last == nullptr) return errors::New("no certificates found in provided data");
  return last;
}

Result<lib::http::RoundTripperPtr> DataPlaneTLSClientTransport(const PluginContext& pc) {
  if (pc.DataPlaneTLS == nullptr) return errors::New(kNoDataPlaneTLS);
  Result<X509Ptr> root = readCACertFromBytes(pc.DataPlaneTLS->CertificateBundle.RootCACertificate);
  if (!root.ok()) return root.error();
  auto policy = std::make_shared<PeerPolicy>();
  policy->pool = newStore();
  // The bundle's root is added to the system's roots, not put in their place: a server whose chain
  // ends at either is accepted, provided its name matches.
  if (X509_STORE_set_default_paths(policy->pool.get()) != 1) {
    return errors::New("tls: system roots: " + OpenSslErrors());
  }
  X509_STORE_add_cert(policy->pool.get(), root->get());
  ERR_clear_error();  // a root already among the system's
  policy->name = PeerPolicy::Name::kHost;
  return lib::http::NewCurlRoundTripper(transportOptions(policy, false));
}

Result<bool> isLoopback(const std::string& host) {
  addrinfo hints{};
  // Restricting the socket type keeps getaddrinfo from listing the same address once for each
  // type. The family stays open, so IPv4 and IPv6 addresses both count.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return errors::Errorf("lookup %s: %s", host, gai_strerror(rc));
  }
  bool all = res != nullptr;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) all = all && lib::http::IsLoopbackAddress(a->ai_addr);
  freeaddrinfo(res);
  return all;
}

std::pair<int, int> getMinMaxTlsVersion(std::string_view versions) {
  int lo = 0, hi = 0;
  for (const std::string& item : splitList(versions)) {
    int v = item == "tls1.0" ? TLS1_VERSION
            : item == "tls1.1" ? TLS1_1_VERSION
            : item == "tls1.2" ? TLS1_2_VERSION
            : item == "tls1.3" ? TLS1_3_VERSION
                               : 0;
    // Unknown entries are skipped and do not fail the call, so "ssl3" alone gives {0, 0}, which
    // leaves the transport's version range unset.
    if (v == 0) continue;
    // 0 means "none yet", hence the extra test for the minimum. "tls1.3,tls1.2" sets both ends to
    // 1.3 and then lowers lo to 1.2. The result is a range: "tls1.0,tls1.3" also admits the
    // versions between.
    if (lo == 0 || v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return {lo, hi};
}

Result<std::shared_ptr<X509_STORE>> loadCerts(const SSLConfiguration& config, const std::string& os) {
  std::shared_ptr<X509_STORE> pool = newStore();
  // The sources add up in one pool, and unknown names are ignored. On a system other than windows
  // or darwin, "os" without a path adds nothing, so the pool can come back empty without an error;
  // such a pool fails every server later.
  for (const std::string& source : splitList(config.CaTrustStore)) {
    if (source == "os") {
      if (os == "windows" || os == "darwin") {
        if (X509_STORE_set_default_paths(pool.get()) != 1) {
          return errors::Errorf("tls failed to load system cert pool: %w", errors::New(OpenSslErrors()));
        }
      } else if (!config.CaTrustStorePath.empty()) {
        Result<int> n = readPemFileInto(pool.get(), config.CaTrustStorePath);
        if (!n.ok()) return n.error();
      }
    } else if (source == "ostrel" && !config.SslRootCAPath.empty()) {
      Result<int> n = readPemFileInto(pool.get(), config.SslRootCAPath);
      if (!n.ok()) return n.error();
    }
  }
  return pool;
}

Result<lib::http::RoundTripperPtr> TransportProvider::CreateForOstrelAPI(const SSLConfiguration* config,
                                                                         std::string_view ostrel_ca) {
  // The defaults are stored in the provider itself, so later calls find them set. A checker or OS
  // name put there beforehand is kept.
  if (!isLoopbackChecker) isLoopbackChecker = isLoopback;
  if (!getOS) getOS = runningOS;
  if (config == nullptr || !config->EnableOstreldSsl) {
    return lib::http::NewCurlRoundTripper(transportOptions(nullptr, true));
  }
  auto policy = std::make_shared<PeerPolicy>();
  policy->loopback = isLoopbackChecker;
  std::tie(policy->min_version, policy->max_version) = getMinMaxTlsVersion(config->SslVersionsForClient);
  // Both settings end up in one list, and a certificate that carries a single name from either
  // passes. The list is filled before the branches below, so it applies whichever way the chain is
  // verified.
  std::vector<std::string> pinned = splitNames(config->SslAltNameToCheck);
  for (std::string& n : splitNames(config->SslCommonNameToCheck)) pinned.push_back(std::move(n));
  policy->pinned = std::move(pinned);
  if (config->SslVerifyServerCert) {
    Result<std::shared_ptr<X509_STORE>> pool = loadCerts(*config, getOS());
    if (!pool.ok()) {
      return errors::Errorf("tls failed to create dialer: %w",
                            errors::Errorf("tls failed to load certificates: %w", pool.error()));
    }
    policy->pool = std::move(*pool);
    policy->name = config->SslVerifyServerName ? PeerPolicy::Name::kHostUnlessLoopback : PeerPolicy::Name::kNone;
  } else if (!ostrel_ca.empty()) {
    // The token and later secrets travel on this connection: the server is
    // still held to the Ostrel context's own CA.
    policy->pool = newStore();
    if (addPemCerts(policy->pool.get(), ostrel_ca) == 0) {
      return errors::Errorf("tls failed to create dialer: %w",
                            errors::Errorf("tls failed to load certificates: %w",
                                           errors::New("tls failed to append cert to pool")));
    }
    policy->name = PeerPolicy::Name::kNone;
    logging::globalLogger().Warn(
        "sslVerifyServerCert is false: the Ostrel server is verified against the Ostrel context's CA only, "
        "its name is not checked");
  } else {
    // Never a server unchecked: the chain against the system's roots and
    // the pinned ones, the name unless the host is a loopback one.
    policy->pool = newStore();
    if (X509_STORE_set_default_paths(policy->pool.get()) != 1) {
      return errors::Errorf("tls failed to create dialer: %w",
                            errors::Errorf("tls failed to load certificates: %w",
                                           errors::Errorf("tls failed to load system cert pool: %w",
                                                          errors::New(OpenSslErrors()))));
    }
    addPemCerts(policy->pool.get(), lib::pellixtls::TrustedRootsPEM());
    policy->name = PeerPolicy::Name::kHostUnlessLoopback;
    logging::globalLogger().Warn(
        "sslVerifyServerCert is false and the Ostrel context has no CA: the Ostrel server is verified against the "
        "system roots and the pinned roots");
  }
  // The options take their copy of the pointer first, then the wrapper takes over the local one.
  // Swapping the two would hand transportOptions a null policy, which means no checks of ours.
  auto transport = lib::http::NewCurlRoundTripper(transportOptions(policy, true));
  return lib::http::RoundTripperPtr(std::make_shared<OstrelTransport>(std::move(transport), std::move(policy)));
}

}  // namespace lib::wendle
