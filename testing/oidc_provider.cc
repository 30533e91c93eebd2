/*
 * Runs the OpenID provider script as a Node.js child and fetches tokens from it. The constructor
 * forks the child, reads one JSON line from its standard output to learn the issuer, and then
 * builds a client that trusts the CA in certs_. AccessToken posts to the issuer's token path
 * through that client, and the destructor stops and reaps the child.
 */
#include "testing/oidc_provider.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "lib/http/curl_round_tripper.h"
#include "lib/json/value.h"

#ifndef AMBRY_OIDC_PROVIDER_SCRIPT
#define AMBRY_OIDC_PROVIDER_SCRIPT "testing/oidc_provider/provider.mjs"
#endif

namespace ambry::testing {

OidcProvider::OidcProvider(std::string_view prefix) {
  // execlp needs zero-terminated text, which a string_view does not promise.
  const std::string path(prefix);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("oidc provider: pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    // The provider warns about its development set-up on every start.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    // Both originals are closed because this pipe is not close-on-exec; standard output remains as
    // the child's write end.
    close(out[0]);
    close(out[1]);
    execlp("node", "node", "--no-warnings", AMBRY_OIDC_PROVIDER_SCRIPT, "--cert", certs_.server_cert().c_str(),
           "--key", certs_.server_key().c_str(), "--prefix", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Ends at a newline, at end of file when the child dies, or after 15 seconds without output.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  auto parsed = lib::json::Parse(line.substr(0, line.find('\n')));
  const lib::json::Value* issuer = parsed.ok() ? parsed->Find("issuer") : nullptr;
  if (issuer == nullptr || !issuer->is_string()) {
    // The child must be reaped here, since a throwing constructor gets no destructor call.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("oidc provider: did not start (output: " + line + ")");
  }
  issuer_ = std::string(issuer->as_string());
  lib::http::CurlOptions options;
  options.ca_file = certs_.ca_file();
  client_ = lib::http::NewCurlRoundTripper(options);
}

OidcProvider::~OidcProvider() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string OidcProvider::AccessToken() const {
  lib::http::ClientRequest r;
  r.method = "POST";
  r.url = issuer_ + "/token";
  r.body = "grant_type=client_credentials&client_id=svc&client_secret=svc-secret&scope=records.read";
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  auto response = client_->RoundTrip(std::move(r));
  if (!response.ok()) throw std::runtime_error("oidc provider: " + response.error().Message());
  auto body = lib::json::Parse(response->body);
  const lib::json::Value* token = body.ok() ? body->Find("access_token") : nullptr;
  // An error answer need not be JSON: a failed parse leaves token null, and the exception carries
  // the raw body.
  if (response->status != 200 || token == nullptr || !token->is_string()) {
    throw std::runtime_error("oidc provider: token answer " + response->body);
  }
  return std::string(token->as_string());
}

}  // namespace ambry::testing
