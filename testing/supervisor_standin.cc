/*
 * Runs a child program with its standard streams on pipes, or with its output appended to a file,
 * and tracks it until it is reaped. Launch wires the streams, spawns the program, starts one
 * reader thread per output pipe and then feeds the input. Wait polls for the exit, keeps the
 * status and joins the readers, after which the collected output is complete. The readers and the
 * getters share the two output strings under mu_; the process state belongs to the driving thread.
 * SetEnv and SetOutputFile must come before the Launch they are meant for.
 */
#include "testing/supervisor_standin.h"

#include "lib/base64/base64.h"
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

extern char** environ;

namespace ambry::testing {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

SupervisorStandIn::~SupervisorStandIn() {
  // A negative status_ means not yet reaped. Wait also joins the readers; destroying a std::thread
  // that is still joinable would end the process.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(10));
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (err_reader_.joinable()) err_reader_.join();
  if (out_reader_.joinable()) out_reader_.join();
}

std::string SupervisorStandIn::Base64(std::string_view bytes) { return lib::base64::EncodeBase64(bytes); }

// The Base64 texts need no JSON escaping, but settings is inserted as it stands and must be valid
// JSON.
std::string SupervisorStandIn::Bootstrap(int port, std::string_view settings) const {
  return R"({"context": {"packageName": "test-plugin", "env": "test"},)"
         R"("serverConfiguration": {"port": )" +
         std::to_string(port) + R"(, "tlsCertificate": ")" + Base64(readFile(certs_.server_cert())) +
         R"(", "tlsPrivateKey": ")" + Base64(readFile(certs_.server_key())) + R"(", "tlsClientCA": ")" +
         Base64(readFile(certs_.ca_file())) + R"("}, "settings": )" + std::string(settings) + "}";
}

void SupervisorStandIn::SetEnv(const std::string& name, const std::string& value) {
  // With the "=" in the prefix, setting PATH leaves an entry such as PATH_EXTRA alone.
  const std::string prefix = name + "=";
  std::erase_if(env_, [&](const std::string& e) { return e.starts_with(prefix); });
  env_.push_back(prefix + value);
}

bool SupervisorStandIn::Launch(const std::string& program, const std::vector<std::string>& args,
                               std::string_view input, bool keep_stdin_open) {
  // With an output file both streams go there; otherwise each is collected.
  const bool to_file = !output_file_.empty();
  int in[2], err[2] = {-1, -1}, out[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of the child, apart from the copies dup2 makes on its
  // standard streams. An inherited write end of its own input would keep it from seeing end of
  // file.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (!to_file && (pipe2(err, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  if (to_file) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // Sharing one open file description, with O_APPEND, keeps the two streams from overwriting
    // each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  // The child starts with no signal blocked, whatever this thread blocks,
  // and with the default actions of the stop signals even when a shell
  // started this process with them ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &stop);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Compares names including the "=". An entry without "=" yields an empty name, since npos + 1
    // wraps to 0, and is passed on.
    const bool replaced = std::any_of(env_.begin(), env_.end(), [&](const std::string& own) {
      return entry.substr(0, entry.find('=') + 1) == std::string_view(own).substr(0, own.find('=') + 1);
    });
    if (!replaced) envp.push_back(*e);
  }
  for (std::string& own : env_) envp.push_back(own.data());
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, so program must be a path.
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  // The readers see end of file only once every write end is closed, this process's copies
  // included.
  if (!to_file) {
    close(err[1]);
    close(out[1]);
  }
  if (rc != 0) {
    close(in[1]);
    if (!to_file) {
      close(err[0]);
      close(out[0]);
    }
    // Restores the mark for no program, so that Signal and Wait do nothing.
    pid_ = -1;
    return false;
  }
  if (!to_file) {
    auto collect = [this](int fd, std::string* into) {
      return std::thread([this, fd, into] {
        char buf[4096];
        for (;;) {
          const ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0) break;
          std::lock_guard lock(mu_);
          into->append(buf, static_cast<size_t>(n));
        }
        close(fd);
      });
    };
    err_reader_ = collect(err[0], &stderr_);
    out_reader_ = collect(out[0], &stdout_);
  }
  // The readers run already, so a program that prints a lot before reading its input cannot block
  // on a full output pipe while this loop blocks on a full input pipe. A write may take only part
  // of the input, hence the loop.
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (keep_stdin_open) {
    stdin_fd_ = in[1];
  } else {
    close(in[1]);
  }
  return true;
}

void SupervisorStandIn::Signal(int signo) {
  // The check matters: kill with pid -1 would signal every process this one may signal.
  if (pid_ > 0) kill(pid_, signo);
}

int SupervisorStandIn::Wait(std::chrono::milliseconds limit) {
  // A reaped child cannot be waited for again, so later calls return the stored status.
  if (status_ >= 0 || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // exit(3) gives 3, and a death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Checked after the poll, so a limit of zero still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // Joined without holding mu_, which the readers need to append what is left in the pipes.
  if (err_reader_.joinable()) err_reader_.join();
  if (out_reader_.joinable()) out_reader_.join();
  return status_;
}

std::string SupervisorStandIn::Stderr() const {
  if (!output_file_.empty()) return readFile(output_file_);
  std::lock_guard lock(mu_);
  return stderr_;
}

std::string SupervisorStandIn::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

CurlResponse SupervisorStandIn::Call(int port, const std::string& method, const std::string& path,
                                     const std::string& body) {
  Curl curl(certs_, port);
  CurlRequest r;
  r.method = method;
  r.path = path;
  r.body = body;
  return curl.Do(r);
}

}  // namespace ambry::testing
