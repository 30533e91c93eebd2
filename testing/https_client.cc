/*
 * Two HTTPS clients for tests against a server on 127.0.0.1. Curl makes whole requests with
 * libcurl, streaming bodies in and out through callbacks that share a Transfer on the stack of Do.
 * TlsSocket works one level lower, with OpenSSL on a plain socket, so a test can choose protocol
 * versions, groups and ciphers and send raw bytes. Connect must succeed before Write or Read is
 * used, and Close returns the socket to its unconnected state.
 */
#include "testing/https_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace ambry::testing {
namespace {

// State of one Do call, reached by the callbacks through their void pointer. The request and
// response belong to Do and its caller.
struct Transfer {
  const CurlRequest* req = nullptr;
  CurlResponse* resp = nullptr;
  std::string pending;  // body piece being sent
  size_t sent = 0;
  bool source_done = false;
};

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::string_view piece(data, size * n);
  // Returning fewer bytes than were given makes libcurl abort the transfer with a write error;
  // that is how on_data returning false stops a download. Data given to on_data is not kept in the
  // response body.
  if (t->req->on_data) return t->req->on_data(piece) ? piece.size() : 0;
  t->resp->body.append(piece);
  return piece.size();
}

// Keeps the raw header lines, status line included, with their line ends, which
// CurlResponse::Header relies on to split them.
size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  static_cast<Transfer*>(arg)->resp->headers.append(data, size * n);
  return size * n;
}

// Asks body_source for the next piece once the last is used up. An empty piece marks the end:
// source_done is set and 0 is returned, which tells libcurl the body is complete, and the source
// is not asked again.
size_t onRead(char* buf, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  while (t->sent == t->pending.size()) {
    if (t->source_done) return 0;
    t->pending = t->req->body_source();
    t->sent = 0;
    if (t->pending.empty()) t->source_done = true;
  }
  // A piece larger than the buffer goes out over several calls: with room for 64 bytes, a 100-byte
  // piece is sent as 64 and then 36.
  const size_t k = std::min(size * n, t->pending.size() - t->sent);
  std::memcpy(buf, t->pending.data() + t->sent, k);
  t->sent += k;
  return k;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast is needed because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns the first header of that name, ignoring case, without its leading spaces. A missing
// header and an empty one both give an empty string. The status line has no colon in its usual
// form and is passed over.
std::string CurlResponse::Header(std::string_view name) const {
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find("\r\n", pos);
    if (end == std::string::npos) end = headers.size();
    const std::string_view line(headers.data() + pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequal(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = end + 2;
  }
  return "";
}

Curl::Curl(const TlsCerts& certs, int port, bool client_cert)
    : handle_(curl_easy_init()), certs_(certs), port_(port) {
  if (client_cert) {
    cert_ = certs.client_cert();
    key_ = certs.client_key();
  }
}

Curl::~Curl() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

// Takes file paths, used from the next Do on; an empty cert means none is presented.
void Curl::UseClientCert(std::string cert, std::string key) {
  cert_ = std::move(cert);
  key_ = std::move(key);
}

CurlResponse Curl::Do(const CurlRequest& req) {
  CURL* h = static_cast<CURL*>(handle_);
  CurlResponse resp;
  Transfer t;
  t.req = &req;
  t.resp = &resp;
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + req.path;
  // Clears the options of the previous call but keeps its open connections, so one Curl can show
  // connection reuse: new_connections is then 0.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The path goes out as written: tests send dot segments on purpose.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_CAINFO, certs_.ca_file().c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!cert_.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, cert_.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, key_.c_str());
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Unless held to HTTP/1.1, libcurl offers HTTP/2 in the TLS handshake and falls back to 1.1 if
  // the server does not take it.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, http1_only_ ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (req.method == "HEAD") {
    // With a custom method name alone, libcurl would wait for the body that a HEAD answer
    // announces but does not carry.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    // Set for uploads too, where libcurl would otherwise send PUT. A GET never gets here, so its
    // body fields are ignored.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body_source) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      // A negative size leaves the length unknown, and over HTTP/1.1 the body is then sent
      // chunked.
      if (req.body_size >= 0) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    } else {
      // libcurl does not copy these bytes; req outlives the transfer, so the pointer stays valid.
      // The explicit size lets a body contain NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  curl_slist* list = nullptr;
  for (const std::string& hdr : req.headers) list = curl_slist_append(list, hdr.c_str());
  if (list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(h);
  // The option holds the list by pointer, so it can be freed only once the transfer is over.
  curl_slist_free_all(list);
  resp.code = rc;
  if (rc != CURLE_OK) resp.error = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &resp.new_connections);
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  // Reported as 2 for HTTP/2, 11 for HTTP/1.1 and 0 for anything else, including no answer at all.
  resp.http_version = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_1_1 ? 11 : 0;
  return resp;
}

TlsSocket::~TlsSocket() { Close(); }

// Returns an empty string on success and the error text otherwise. It closes an earlier connection
// first, so one object can connect repeatedly; what a failed attempt opened stays until the next
// Close.
std::string TlsSocket::Connect(const TlsCerts& certs, int port, Options options) {
  Close();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ctx_ = ctx;
  if (options.min_version != 0 && options.min_version < TLS1_2_VERSION) {
    // Old versions are off at the default security level.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  if (options.min_version != 0) SSL_CTX_set_min_proto_version(ctx, options.min_version);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx, options.max_version);
  if (!options.groups.empty()) SSL_CTX_set1_groups_list(ctx, options.groups.c_str());
  // Comes after the level 0 list above, so a test's own ciphers replace it. This list governs TLS
  // 1.2 and older; the TLS 1.3 suites are configured separately.
  if (!options.ciphers.empty()) SSL_CTX_set_cipher_list(ctx, options.ciphers.c_str());
  SSL_CTX_load_verify_locations(ctx, certs.ca_file().c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (options.client_cert) {
    SSL_CTX_use_certificate_file(ctx, certs.client_cert().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, certs.client_key().c_str(), SSL_FILETYPE_PEM);
  }
  // Each name is preceded by its length: 2 for "h2", 8 for "http/1.1", in order of preference.
  static const unsigned char alpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);

  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  // Must precede connect, because the TCP window scale is settled during the connection handshake.
  if (rcvbuf_ > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof rcvbuf_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::strerror(errno);
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_);
  SSL_set1_host(ssl, "127.0.0.1");
  if (SSL_connect(ssl) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return buf;
  }
  // TLS 1.3 sends the server's verdict on the client certificate after the
  // handshake; a read makes it visible.
  return "";
}

bool TlsSocket::Write(std::string_view data) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) {
      // The error queue is per thread; an entry left here could be reported by a later Connect as
      // its own failure.
      ERR_clear_error();
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what arrives to out. True means the connection still stands, even if the time ran out
// with nothing read; false means it was closed or failed.
bool TlsSocket::Read(std::string& out, std::chrono::milliseconds timeout) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  for (;;) {
    // Bytes OpenSSL has already decrypted are invisible to poll, so waiting on the socket with
    // some pending could time out with data at hand.
    if (SSL_pending(ssl) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r == 0) return true;
      if (r < 0) return false;
    }
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    // Goes on while more input is ready and returns at the first lull, rather than using up the
    // whole timeout.
    if (SSL_pending(ssl) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) == 0) return true;
    }
  }
}

bool TlsSocket::ReadUntilClosed(std::string& out, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Here Read returning false is the hoped-for end, so the result is true; false means the peer
    // still had the connection open when time ran out.
    if (!Read(out, left)) return true;
  }
  return false;
}

std::string TlsSocket::Version() const { return ssl_ ? SSL_get_version(static_cast<SSL*>(ssl_)) : ""; }

std::string TlsSocket::Cipher() const {
  return ssl_ ? SSL_CIPHER_get_name(SSL_get_current_cipher(static_cast<SSL*>(ssl_))) : "";
}

// Empty when the server chose no protocol or there is no connection.
std::string TlsSocket::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  if (ssl_) SSL_get0_alpn_selected(static_cast<SSL*>(ssl_), &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Frees without SSL_shutdown, so the peer sees the TCP connection end with no TLS close message.
// SSL_free leaves the descriptor given by SSL_set_fd open, hence the separate close. Resetting the
// members lets Connect and the destructor call this repeatedly.
void TlsSocket::Close() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  fd_ = -1;
}

}  // namespace ambry::testing
