// Test support: a fake of the cloud services' HTTPS front on 127.0.0.1 at a
// free port, with TLS from a certificate authority made at test time. Every
// request is logged as it was received (target, headers and body byte for
// byte), its signature is checked with the test keys and any Content-MD5 or
// x-amz-content-sha256 against the body; requests that fail a check are
// answered with the service's error and never reach the handler. Unsigned
// requests, and those of other authorization schemes, reach the handler,
// which decides.
// Thread-safe: the handler runs on the connection threads, several at once;
// every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/tls_certs.h"

namespace ambry::testing {

enum class Signature { kUnsigned, kValid };

struct FakeRequest {
  std::string method;
  std::string target;  // as received: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Signature signature = Signature::kUnsigned;
  std::string signing_service;  // from the credential scope of a signed request

  std::string Path() const { return target.substr(0, target.find('?')); }
  std::string Query() const;
  // The first value of name (any case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The operation of a JSON request ("GetSecretValue" of "secretsmanager.GetSecretValue")
  // or the Action of a form-encoded one; empty otherwise.
  std::string Operation() const;
  // A form-encoded body's (or, without one, the query's) parameter, decoded.
  std::string Param(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering (cut short when the fake stops).
  std::chrono::milliseconds stall{0};

  // {"__type": "<prefix>#<code>", "message": message}, as the JSON services answer.
  static FakeResponse JSONError(int status, std::string_view code, std::string_view message);
  // <ErrorResponse><Error><Code>.., as the form-encoded services answer.
  static FakeResponse QueryError(int status, std::string_view code, std::string_view message);
  // <Error><Code>.., as the object store answers.
  static FakeResponse XMLError(int status, std::string_view code, std::string_view message);
  static FakeResponse JSON(std::string body);
  static FakeResponse XML(std::string body);
};

class CloudFake {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  struct Options {
    // Refuse TLS handshakes without a client certificate of the test CA.
    bool require_client_cert = false;
    // Access key id -> secret access key of the accepted signatures.
    std::map<std::string, std::string> keys{{"S3RVER", "S3RVER"}};
    // The authority and server certificate to use instead of made ones.
    std::optional<TlsCerts::Files> certs = std::nullopt;
  };

  explicit CloudFake(Handler handler);
  CloudFake(Handler handler, Options options);
  // Stops accepting, ends stalls and open connections, joins every thread.
  ~CloudFake();
  CloudFake(const CloudFake&) = delete;
  CloudFake& operator=(const CloudFake&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "") const;
  const TlsCerts& CA() const { return ca_; }

  void SetHandler(Handler handler);
  std::vector<FakeRequest> Requests() const;
  void ClearRequests();

 private:
  void acceptLoop();
  void serveConnection(int fd);
  FakeResponse answer(FakeRequest& request);

  TlsCerts ca_;
  const Options options_;
  std::shared_ptr<void> tls_;  // the server's SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;                 // guarded by mu_
  Handler handler_;                       // guarded by mu_
  std::vector<FakeRequest> requests_;     // guarded by mu_
  std::vector<int> open_fds_;             // guarded by mu_
  std::vector<std::thread> connections_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace ambry::testing
