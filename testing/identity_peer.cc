/*
 * Runs a Node.js script as a child process and talks to it over HTTPS. The constructor makes a
 * temporary folder, has the openssl command write a CA and a server certificate there, forks the
 * child and reads the first line of its output as JSON to learn the port. The control client is
 * built after that, and Script and Requests both go through it to paths under /_control. The
 * destructor stops and reaps the child, then removes the folder.
 */
#include "testing/identity_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "lib/http/curl_round_tripper.h"

#ifndef AMBRY_IDENTITY_PEER_SCRIPT
// A relative path: the child keeps the test's working directory, so the default is found from
// there unless the build defines another.
#define AMBRY_IDENTITY_PEER_SCRIPT "testing/identity_peer/peer.mjs"
#endif

namespace ambry::testing {

namespace {

void run(const std::string& command) {
  // A chain joined with && stops at its first failing step, and that step's status ends up here.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("identity peer: failed: " + command);
}

// libcurl matches a wildcard only with two labels after it, so each
// service name of the tests is listed with a wildcard beneath it
// ("acme.trova.localhost" for multi-region hosts).
constexpr const char* kNames =
    "DNS:localhost,DNS:*.localhost,DNS:trova.localhost,DNS:*.trova.localhost,DNS:dorra.localhost,"
    "DNS:*.dorra.localhost,DNS:ostreld.localhost,DNS:*.ostreld.localhost,DNS:auth.localhost,"
    "DNS:*.auth.localhost,DNS:pellix.localhost,DNS:*.pellix.localhost,DNS:ostrel.localhost,"
    "DNS:*.ostrel.localhost,IP:127.0.0.1";

// A CA and a server certificate signed by it, for the loopback names.
void makeCertificates(const std::string& dir) {
  // The quotes keep the shell from splitting the path. This relies on the folder name having no
  // single quote in it.
  const std::string q = "'" + dir + "'";
  // The keys are left unencrypted so that no step asks for a passphrase. The names go through
  // ext.cnf because openssl x509 -req takes the extensions from there. The doubled backslashes
  // reach printf as \n, which gives the file three lines.
  run("cd " + q +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=identity peer CA'"
      " -keyout ca.key -out ca.pem 2>/dev/null"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost'"
      " -keyout server.key -out server.csr 2>/dev/null"
      " && printf 'subjectAltName=" + std::string(kNames) +
      "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
      " -out server.pem 2>/dev/null");
}

}  // namespace

IdentityPeer::IdentityPeer() {
  char tmpl[] = "/tmp/ambry-identity-peer.XXXXXX";
  // mkdtemp replaces the X's in place, so the template must be a writable array.
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("identity peer: mkdtemp failed");
  dir_ = tmpl;
  // A peer that fails to start leaves no folder behind.
  struct RemoveUnlessStarted {
    const std::string& dir;
    bool started = false;
    ~RemoveUnlessStarted() {
      std::error_code ec;
      // The error_code form does not throw, which matters because this may run while another
      // exception unwinds the constructor.
      if (!started) std::filesystem::remove_all(dir, ec);
    }
  } folder{dir_};
  makeCertificates(dir_);
  ca_file_ = dir_ + "/ca.pem";
  const std::string cert = dir_ + "/server.pem", key = dir_ + "/server.key";

  // The peer ends when its standard input closes, so it does not outlive
  // a test process that dies without stopping it.
  int out[2], in[2];
  // Close-on-exec drops the child's copies of all four ends. If node inherited in[1], its own
  // standard input would never reach end of file. The dup2 copies do not carry the flag and stay
  // open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("identity peer: pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(in[0], STDIN_FILENO);
    execlp("node", "node", AMBRY_IDENTITY_PEER_SCRIPT, "--cert", cert.c_str(), "--key", key.c_str(),
           static_cast<char*>(nullptr));
    // Reached when execlp fails. _exit skips the exit handlers and output buffers copied from the
    // test process.
    _exit(127);
  }
  // Without closing this write end the parent would not see end of file when the child dies, and
  // would wait out the poll instead.
  close(out[1]);
  close(in[0]);
  stdin_ = in[1];
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // The line may arrive in pieces. The 15 seconds apply to each wait, not to the whole start.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // Without a newline, find gives npos and the whole text is parsed. {"port":41233} gives port
  // 41233.
  auto parsed = lib::json::Parse(line.substr(0, line.find('\n')));
  const lib::json::Value* port = parsed.ok() ? parsed->Find("port") : nullptr;
  if (port == nullptr || !port->AsInt64()) {
    // The destructor does not run for a constructor that throws, so the child is stopped and
    // reaped here.
    close(stdin_);
    stdin_ = -1;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("identity peer: did not start (output: " + line + ")");
  }
  port_ = static_cast<int>(*port->AsInt64());
  lib::http::CurlOptions options;
  options.ca_file = ca_file_;
  control_ = lib::http::NewCurlRoundTripper(options);
  // Set last, so that a throw in any step above still removes the folder.
  folder.started = true;
}

IdentityPeer::~IdentityPeer() {
  if (stdin_ >= 0) close(stdin_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting avoids a zombie and lets the peer end before its certificate files are removed.
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string IdentityPeer::URL(std::string_view path, std::string_view host) const {
  // The path is appended as it is, so it must bring its leading slash and any escaping.
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

lib::http::ClientResponse IdentityPeer::control(std::string method, std::string target, std::string body) const {
  lib::http::ClientRequest r;
  r.method = std::move(method);
  r.url = URL(target);
  r.body = std::move(body);
  if (!r.body.empty()) r.headers.Set("Content-Type", "application/json");
  auto response = control_->RoundTrip(std::move(r));
  if (!response.ok()) throw std::runtime_error("identity peer: " + response.error().Message());
  // Any status but 200 throws, so callers can use the returned body without checking it.
  if (response->status != 200) throw std::runtime_error("identity peer: control answered " + response->body);
  return std::move(*response);
}

void IdentityPeer::Script(std::string_view path, const lib::json::Value& answers) const {
  lib::json::Value body = lib::json::Object();
  body.Set("path", lib::json::Value(path));
  body.Set("answers", answers);
  control("POST", "/_control/script", lib::json::Serialize(body));
}

std::vector<lib::json::Value> IdentityPeer::Requests(std::string_view path) const {
  std::string escaped;
  for (char c : path) {
    // "/a b" becomes "/a%20b", while slashes stay. The casts to unsigned char matter for bytes
    // above 127: isalnum is undefined for negative values, and the hex form would exceed two
    // digits.
    if (c == '/' || std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') {
      escaped.push_back(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      escaped += buf;
    }
  }
  auto parsed = lib::json::Parse(control("GET", "/_control/requests?path=" + escaped, "").body);
  if (!parsed.ok() || !parsed->is_array()) throw std::runtime_error("identity peer: bad request list");
  return std::vector<lib::json::Value>(parsed->as_array().begin(), parsed->as_array().end());
}

IdentityPeer& SharedIdentityPeer() {
  // Destroyed at exit, which stops the peer.
  static IdentityPeer peer;
  // If the constructor throws, the static stays unset and the next call tries again.
  return peer;
}

}  // namespace ambry::testing
