/*
 * Runs a blocking TLS server with one accept thread and one thread per connection. Each request
 * read goes through answer(), which checks digests and signature, logs the request and then either
 * refuses it or calls the handler. mu_ guards the handler, the request log, the open descriptors
 * and the stop flag; it is not held while a handler runs. Shutdown relies on order: set the flag,
 * wake blocked threads, join the acceptor, then join the connections.
 */
#include "testing/cloud_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <stdexcept>

#include "lib/base64/base64.h"
#include "lib/http/headers.h"
#include "lib/sql/secrets/sigv4.h"

namespace ambry::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace sigv4 = lib::sql::secrets::sigv4;

namespace {

// Returns -1 for a non-hex character, which formDecode uses to recognise a malformed escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "+" into a space and "%2F" into 2 * 16 + 15 = 47, a slash. Incomplete or non-hex escapes
// such as "%4" or "%zz" are kept as they stand.
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first match wins, and names are decoded before the comparison. A missing parameter, one
// without "=" and one with an empty value all give an empty string.
std::string formParam(std::string_view form, std::string_view name) {
  while (!form.empty()) {
    const size_t amp = form.find('&');
    std::string_view pair = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    }
  }
  return std::string();
}

// Encodes the 16 raw digest bytes, not their hex form, because that is what Content-MD5 carries.
std::string base64Md5(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_md5(), nullptr);
  return lib::base64::EncodeBase64(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string jsonEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The answer a front gives a request that fails a check, in the request's
// protocol.
FakeResponse refusal(const FakeRequest& r, int status, std::string_view code, std::string_view message) {
  // The target header is tested first because it marks a JSON request whatever its content type;
  // what matches neither test gets the XML form.
  if (r.HasHeader("X-Amz-Target")) return FakeResponse::JSONError(status, code, message);
  if (r.Header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    return FakeResponse::QueryError(status, code, message);
  }
  return FakeResponse::XMLError(status, code, message);
}

struct Authorization {
  std::string access_key, date, region, service, signed_headers, signature;
};

// Splits the header into its comma-separated parts, then the credential into its scope.
// "AKID/20240102/us-east-1/s3/aws4_request" gives access key AKID, date 20240102, region us-east-1
// and service s3. Unknown parts are ignored, but one without "=" fails the parse. On false, a may
// be partly filled.
bool parseAuthorization(std::string_view v, Authorization& a) {
  constexpr std::string_view kPrefix = "AWS4-HMAC-SHA256 ";
  if (!v.starts_with(kPrefix)) return false;
  v.remove_prefix(kPrefix.size());
  std::string credential;
  while (!v.empty()) {
    const size_t comma = v.find(',');
    std::string_view part = v.substr(0, comma);
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key == "Credential") credential = value;
    if (key == "SignedHeaders") a.signed_headers = value;
    if (key == "Signature") a.signature = value;
  }
  std::vector<std::string> scope;
  for (size_t start = 0;;) {
    const size_t slash = credential.find('/', start);
    // On the last piece slash is npos, so the count is huge and substr cuts it at the end of the
    // string.
    scope.push_back(credential.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Exactly five pieces are required, so an access key containing a slash is rejected, as is a
  // missing Credential, which yields a single empty piece.
  if (scope.size() != 5 || scope[4] != "aws4_request" || a.signed_headers.empty() || a.signature.empty()) return false;
  a.access_key = scope[0];
  a.date = scope[1];
  a.region = scope[2];
  a.service = scope[3];
  return true;
}

}  // namespace

std::string FakeRequest::Query() const {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (lib::http::EqualFold(n, name)) return v;
  }
  return std::string();
}

// Unlike Header(), this tells a header with an empty value from an absent one.
bool FakeRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return lib::http::EqualFold(h.first, name); });
}

std::string FakeRequest::Operation() const {
  const std::string target_header = Header("X-Amz-Target");
  // Without a dot, find gives npos and npos + 1 wraps to 0, so the whole value is returned.
  if (!target_header.empty()) return target_header.substr(target_header.find('.') + 1);
  return Param("Action");
}

std::string FakeRequest::Param(std::string_view name) const {
  // With this content type only the body is searched; a parameter in the query is not found.
  if (Header("Content-Type").starts_with("application/x-www-form-urlencoded")) return formParam(body, name);
  return formParam(Query(), name);
}

FakeResponse FakeResponse::JSONError(int status, std::string_view code, std::string_view message) {
  FakeResponse r;
  r.status = status;
  r.body = "{\"__type\":\"com.amazonaws.fake#" + jsonEscape(code) + "\",\"message\":\"" + jsonEscape(message) + "\"}";
  r.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"x-amzn-RequestId", "fake-request-id"}};
  return r;
}

FakeResponse FakeResponse::QueryError(int status, std::string_view code, std::string_view message) {
  FakeResponse r;
  r.status = status;
  r.body = "<ErrorResponse><Error><Type>Sender</Type><Code>" + xmlEscape(code) + "</Code><Message>" +
           xmlEscape(message) + "</Message></Error><RequestId>fake-request-id</RequestId></ErrorResponse>";
  r.headers = {{"Content-Type", "text/xml"}};
  return r;
}

FakeResponse FakeResponse::XMLError(int status, std::string_view code, std::string_view message) {
  FakeResponse r;
  r.status = status;
  r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xmlEscape(code) + "</Code><Message>" +
           xmlEscape(message) + "</Message><RequestId>fake-request-id</RequestId></Error>";
  r.headers = {{"Content-Type", "application/xml"}, {"x-amz-request-id", "fake-request-id"}};
  return r;
}

// The status stays at its default of 200.
FakeResponse FakeResponse::JSON(std::string body) {
  FakeResponse r;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/x-amz-json-1.1"}};
  return r;
}

FakeResponse FakeResponse::XML(std::string body) {
  FakeResponse r;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/xml"}};
  return r;
}

CloudFake::CloudFake(Handler handler) : CloudFake(std::move(handler), Options()) {}

// ca_ is declared before options_, so it reads options.certs before options is moved from. The
// accept thread starts last, once the other members it uses are ready.
CloudFake::CloudFake(Handler handler, Options options)
    : ca_(options.certs ? TlsCerts(*options.certs) : TlsCerts()),
      options_(std::move(options)),
      handler_(std::move(handler)) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  tls->use_certificate_chain_file(ca_.server_cert());
  tls->use_private_key_file(ca_.server_key(), asio::ssl::context::pem);
  if (options_.require_client_cert) {
    // Client certificates are verified against the same authority that issued the server's own.
    tls->load_verify_file(ca_.ca_file());
    tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
  // The pointer to void still deletes the context with its real type, and keeps the TLS library
  // out of the header.
  tls_ = tls;

  // The port in addr stays 0, so the kernel picks a free one and getsockname writes it back into
  // addr. Once listen succeeds, clients can connect even before the accept thread runs.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("cloud fake: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Waits for handlers that are still running, so a handler that never returns blocks it. It must
// not run on a connection thread, which would then join itself.
CloudFake::~CloudFake() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a thread about to enter its stall cannot miss the notification.
    stopping_ = true;
    // Shutting the sockets down makes blocked reads and writes return; the descriptors themselves
    // are closed by their connection threads.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  // The acceptor has to end before connections_ is taken, as it may still be adding a thread.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  // Joined without the lock, because each connection thread takes mu_ before it ends.
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

std::string CloudFake::URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

void CloudFake::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<FakeRequest> CloudFake::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so later requests do not change what the caller holds.
  return requests_;
}

void CloudFake::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void CloudFake::acceptLoop() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    // The 20 ms limit bounds how long the loop goes without looking at stopping_ when no client
    // connects.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Checked again because the destructor may have gone through open_fds_ since the check above;
    // a connection added after that would not be shut down and the join could hang.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Registering fd and starting its thread under one lock means the thread cannot remove the
    // entry before it is there. Finished threads stay in connections_ until the destructor joins
    // them.
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

// Serves one connection with blocking calls until an error, a stop during a stall or the end of
// keep-alive. Failures set ec and end the loop instead of throwing.
void CloudFake::serveConnection(int fd) {
  asio::io_context io;
  auto& tls = *static_cast<asio::ssl::context*>(tls_.get());
  beast::ssl_stream<asio::ip::tcp::socket> stream(asio::ip::tcp::socket(io), tls);
  beast::error_code ec;
  beast::get_lowest_layer(stream).assign(asio::ip::tcp::v4(), fd, ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::server, ec);
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // round needs.
  beast::flat_buffer buffer;
  while (!ec) {
    // A parser handles a single message, so each round makes a new one.
    http::request_parser<http::string_body> parser;
    // 64 << 20 is 67108864 bytes, 64 MiB. A larger body makes the read fail and the connection
    // ends without an answer.
    parser.body_limit(64 << 20);
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    const auto& in = parser.get();
    FakeRequest request;
    request.method = std::string(in.method_string());
    request.target = std::string(in.target());
    for (const auto& field : in) request.headers.emplace_back(field.name_string(), field.value());
    request.body = in.body();
    FakeResponse response = answer(request);
    if (response.stall.count() > 0) {
      std::unique_lock lock(mu_);
      // The wait releases mu_, so other connections carry on meanwhile. It returns true when the
      // fake is stopping, and the connection then closes without a response.
      if (stopped_cv_.wait_for(lock, response.stall, [this] { return stopping_; })) break;
    }
    http::response<http::string_body> out{static_cast<http::status>(response.status), in.version()};
    // set() replaces an earlier field of the same name, so of repeated response headers the last
    // one is sent.
    for (const auto& [name, value] : response.headers) out.set(name, value);
    out.body() = std::move(response.body);
    // A HEAD answer states the length of the body but must not carry it, so only the header is
    // written; sending the body would be taken by the client as the start of the next response.
    if (request.method == "HEAD") {
      out.content_length(out.body().size());
      http::response_serializer<http::string_body> sr(out);
      sr.split(true);
      http::write_header(stream, sr, ec);
    } else {
      out.prepare_payload();
      http::write(stream, out, ec);
    }
    if (!in.keep_alive()) break;
  }
  stream.shutdown(ec);
  {
    std::lock_guard lock(mu_);
    // Removed before the stream closes the socket, so the destructor cannot shut down a descriptor
    // number that has since been reused.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  // The socket object closes fd.
}

// The checks run in the order MD5, SHA-256, signature, and the first to fail picks the error.
// Refused requests are logged too. Taking the request by reference lets a good signature be
// recorded for both the log and the handler.
FakeResponse CloudFake::answer(FakeRequest& request) {
  const std::string md5 = request.Header("Content-MD5");
  const std::string content_sha = request.Header("x-amz-content-sha256");
  const std::string authorization = request.Header("Authorization");
  std::optional<FakeResponse> refused;
  if (!md5.empty() && md5 != base64Md5(request.body)) {
    refused = refusal(request, 400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
  } else if (!content_sha.empty() && content_sha != sigv4::kUnsignedPayload &&
             content_sha != sigv4::HexSha256(request.body)) {
    refused = refusal(request, 400, "XAmzContentSHA256Mismatch",
                      "The provided 'x-amz-content-sha256' header does not match what was computed.");
  } else if (authorization.starts_with("AWS4-")) {
    // Other schemes (basic, bearer) are for the handler to check.
    Authorization a;
    // Starting from end() gives a header that does not parse the same 403 as an unknown access
    // key.
    auto key = options_.keys.end();
    if (parseAuthorization(authorization, a)) key = options_.keys.find(a.access_key);
    if (key == options_.keys.end()) {
      refused = refusal(request, 403, "InvalidClientTokenId", "The security token included in the request is invalid.");
    } else {
      sigv4::HeaderSignRequest s;
      s.method = request.method;
      s.path = request.Path();
      s.query = request.Query();
      s.region = a.region;
      s.service = a.service;
      // By now a given hash either matches the body or is the unsigned-payload marker, which has
      // to be signed literally. Without the header, the body's hash is used.
      s.payload_hash = content_sha.empty() ? sigv4::HexSha256(request.body) : content_sha;
      // Only headers named in SignedHeaders go into the recomputation, so others, such as ones
      // added in transit, do not affect the signature. Repeated headers are all included.
      for (size_t start = 0;;) {
        const size_t semi = a.signed_headers.find(';', start);
        const std::string name = a.signed_headers.substr(start, semi - start);
        for (const auto& [n, v] : request.headers) {
          if (lib::http::EqualFold(n, name)) s.headers.emplace_back(n, v);
        }
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
      // Signs the request again with the stored secret and compares the results. The last
      // condition ties the scope to the request time: date 20240102 needs an x-amz-date such as
      // 20240102T030405Z.
      auto want = sigv4::SignHeaders(s, lib::sql::secrets::Credentials{key->first, key->second, ""});
      if (!want.ok() || want->signature != a.signature || want->signed_headers != a.signed_headers ||
          !std::string_view(request.Header("x-amz-date")).starts_with(a.date)) {
        refused = refusal(request, 403, "SignatureDoesNotMatch",
                          "The request signature we calculated does not match the signature you provided.");
      } else {
        request.signature = Signature::kValid;
        request.signing_service = a.service;
      }
    }
  }
  // The handler is copied under the lock and called outside it, so handlers can run in parallel,
  // may call SetHandler() or Requests() without deadlock, and survive being replaced in mid-call.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    handler = handler_;
  }
  if (refused) return *refused;
  return handler(request);
}

}  // namespace ambry::testing
