#include "lib/sql/secrets/plaintext_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lib/base64/base64.h"
#include "lib/errors/error.h"

namespace lib::sql::secrets {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPendingSuffix = ".pending";
constexpr std::string_view kPreviousSuffix = ".previous";

// A failed file-system call: "<op> <path>: <reason>".
class PathError final : public lib::errors::Failure {
 public:
  PathError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override {
    return op_ + " " + path_ + ": " + std::error_code(errno_, std::generic_category()).message();
  }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

lib::Error pathError(std::string op, const std::string& path, int err) {
  return lib::Error::Make<PathError>(std::move(op), path, err);
}

// Keys name files below the store's directory and nowhere else.
bool validKey(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

class fileCloser {
 public:
  explicit fileCloser(int fd) : fd_(fd) {}
  ~fileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fileCloser(const fileCloser&) = delete;
  fileCloser& operator=(const fileCloser&) = delete;
  // Closes now and reports the failure.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Creates dir and its missing parents with owner-only access.
lib::Error mkdirAll(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir.string(), ENOTDIR);
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (lib::Error err = mkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir.string(), err);
  }
  return {};
}

lib::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

lib::Result<std::optional<Secret>> readSecret(const fs::path& path) {
  const std::string name = path.string();
  // O_NONBLOCK: opening a FIFO planted under the name must not hang.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Secret>();
    return pathError("open", name, errno);
  }
  fileCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pathError("stat", name, errno);
  if (!S_ISREG(st.st_mode)) return lib::errors::Errorf("secret file %s is not a regular file", name);
  if (st.st_uid != ::geteuid()) {
    return lib::errors::Errorf("secret file %s is owned by uid %d, not by this user (uid %d); refusing to read it",
                               name, static_cast<long long>(st.st_uid), static_cast<long long>(::geteuid()));
  }
  if ((st.st_mode & 077) != 0) {
    return lib::errors::Errorf(
        "secret file %s is accessible by group or others (mode %04o); refusing to read it, it must have mode 0600",
        name, static_cast<unsigned>(st.st_mode & 07777));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", name, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  lib::Result<Secret> s = DecodeSecret(text);
  if (!s.ok()) return s.error();
  s->CreationTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (closer.Close() != 0) return pathError("close", name, errno);
  return std::optional<Secret>(std::move(*s));
}

// Writes the stored form to a new owner-only temporary file beside path and
// renames it into place, so that a reader sees the old value or the whole
// new one, and the value is never readable by others.
lib::Error writeSecret(const fs::path& path, const Secret& secret) {
  const fs::path dir = path.parent_path();
  if (lib::Error err = mkdirAll(dir)) return err;
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return pathError("open", tmp, errno);
  fileCloser closer(fd);
  lib::Error err = [&]() -> lib::Error {
    if (::fchmod(fd, 0600) != 0) return pathError("chmod", tmp, errno);
    if (lib::Error e = writeAll(fd, EncodeSecret(secret), tmp)) return e;
    if (::fsync(fd) != 0) return pathError("sync", tmp, errno);
    if (closer.Close() != 0) return pathError("close", tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return pathError("rename", tmp + " " + path.string(), errno);
    return {};
  }();
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Best effort: make the rename itself durable.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

class plaintextSecretStore final : public Store {
 public:
  plaintextSecretStore(fs::path path, std::string password) : path_(std::move(path)), password_(std::move(password)) {}

  lib::Error BeginRotation(const lib::Context&, std::string_view key, Secret& secret) override {
    lib::Result<fs::path> p = secretPath(key, kPendingSuffix);
    if (!p.ok()) return p.error();
    return writeSecret(*p, secret);
  }

  lib::Error CreateSecret(const lib::Context&, std::string_view key, const Secret& secret) override {
    lib::Result<fs::path> p = secretPath(key, "");
    if (!p.ok()) return p.error();
    return writeSecret(*p, secret);
  }

  lib::Error DeleteSecret(const lib::Context&, std::string_view key) override {
    for (std::string_view suffix : {std::string_view(), kPendingSuffix, kPreviousSuffix}) {
      lib::Result<fs::path> p = secretPath(key, suffix);
      if (!p.ok()) return p.error();
      if (::unlink(p->c_str()) != 0 && errno != ENOENT) return pathError("remove", p->string(), errno);
    }
    return {};
  }

  // The two secrets are not used: the files are the state.
  lib::Error FinishRotation(const lib::Context&, std::string_view key, const Secret&, const Secret&) override {
    lib::Result<fs::path> current = secretPath(key, "");
    if (!current.ok()) return current.error();
    const fs::path pending = *secretPath(key, kPendingSuffix);
    const fs::path previous = *secretPath(key, kPreviousSuffix);
    struct stat st {};
    if (::lstat(current->c_str(), &st) == 0) {
      if (::rename(current->c_str(), previous.c_str()) != 0) {
        return pathError("rename", current->string() + " " + previous.string(), errno);
      }
    } else if (errno != ENOENT) {
      return pathError("stat", current->string(), errno);
    }
    if (::rename(pending.c_str(), current->c_str()) != 0) {
      return pathError("rename", pending.string() + " " + current->string(), errno);
    }
    return {};
  }

  lib::Result<std::string> GenerateSecret(const lib::Context&, std::string_view) override {
    if (!password_.empty()) return password_;
    unsigned char raw[18];
    if (RAND_bytes(raw, sizeof raw) != 1) return lib::errors::New("generate secret: no secure random bytes");
    std::string text = base64::EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    OPENSSL_cleanse(raw, sizeof raw);
    return text;
  }

  lib::Result<std::optional<Secret>> GetPendingSecret(const lib::Context&, std::string_view key) override {
    return read(key, kPendingSuffix);
  }
  lib::Result<std::optional<Secret>> GetPreviousSecret(const lib::Context&, std::string_view key) override {
    return read(key, kPreviousSuffix);
  }
  lib::Result<std::optional<Secret>> GetSecret(const lib::Context&, std::string_view key) override {
    return read(key, "");
  }

  lib::Error RestoreSecret(const lib::Context&, std::string_view) override { return {}; }

 private:
  lib::Result<fs::path> secretPath(std::string_view key, std::string_view suffix) const {
    if (!validKey(key)) return lib::errors::Errorf("invalid secret key %q", key);
    std::string name(key);
    name += suffix;
    return path_ / name;
  }

  lib::Result<std::optional<Secret>> read(std::string_view key, std::string_view suffix) const {
    lib::Result<fs::path> p = secretPath(key, suffix);
    if (!p.ok()) return p.error();
    return readSecret(*p);
  }

  // Set at construction, read without locks.
  const fs::path path_;
  const std::string password_;
};

}  // namespace

std::shared_ptr<Store> NewPlaintextSecretStore(std::string_view prefix, std::string_view password) {
  const char* home = std::getenv("HOME");
  return NewPlaintextSecretStoreInHome(home != nullptr ? home : "", prefix, password);
}

std::shared_ptr<Store> NewPlaintextSecretStoreInHome(std::string_view home, std::string_view prefix,
                                                     std::string_view password) {
  fs::path dir = fs::path(std::string(home)) / ("." + std::string(prefix)) / "secrets";
  return std::make_shared<plaintextSecretStore>(dir.lexically_normal(), std::string(password));
}

}  // namespace lib::sql::secrets
