// Test support: a stand-in for the supervisor that runs sidecars. It starts
// a program, writes a bootstrap record to its standard input and closes it
// (or leaves it open), calls the control routes with the test CA's client
// certificate, sends signals, and reports the exit status and what the
// program wrote to standard error and standard output.
// Thread-safe: one test thread drives it; each output is collected on a
// thread of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/https_client.h"
#include "testing/tls_certs.h"

namespace ambry::testing {

class SupervisorStandIn {
 public:
  explicit SupervisorStandIn(const TlsCerts& certs) : certs_(certs) {}
  // Kills a program still running and waits for it.
  ~SupervisorStandIn();
  SupervisorStandIn(const SupervisorStandIn&) = delete;
  SupervisorStandIn& operator=(const SupervisorStandIn&) = delete;

  // Standard Base64 with padding.
  static std::string Base64(std::string_view bytes);
  // A bootstrap record whose control endpoint listens on port with the
  // test CA's server certificate and trusts the CA for client
  // certificates; settings is a JSON object text.
  std::string Bootstrap(int port, std::string_view settings) const;

  // Sets (or replaces) a variable of the environment the next programs
  // start with, on top of this process's own.
  void SetEnv(const std::string& name, const std::string& value);
  // Standard output and standard error of the programs launched from now on
  // are appended to this file (made 0600) instead of standard error being
  // collected; Stderr() reads the file and Stdout() is empty.
  void SetOutputFile(std::string path) { output_file_ = std::move(path); }

  // Starts program with args; writes input to its standard input, then
  // closes it unless keep_stdin_open. The program starts with the default
  // actions for the stop signals and no signal blocked. False when it
  // cannot start.
  bool Launch(const std::string& program, const std::vector<std::string>& args, std::string_view input,
              bool keep_stdin_open = false);
  void Signal(int signo);
  // The exit status (128 + n for a death by signal n), or -1 when the
  // program is still running after limit.
  int Wait(std::chrono::milliseconds limit);
  // Standard error (standard output) so far; all of it once Wait has
  // returned a status.
  std::string Stderr() const;
  std::string Stdout() const;

  // A call of a control route on port.
  CurlResponse Call(int port, const std::string& method, const std::string& path, const std::string& body = "");

 private:
  const TlsCerts& certs_;
  std::vector<std::string> env_;  // "NAME=value"
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int status_ = -1;
  std::string output_file_;
  std::thread err_reader_, out_reader_;
  mutable std::mutex mu_;
  std::string stderr_;  // guarded by mu_
  std::string stdout_;  // guarded by mu_
};

}  // namespace ambry::testing
