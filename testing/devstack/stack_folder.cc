/*
 * Builds file paths in the stack's folder and reads and writes files. ReadPort builds on ReadLine,
 * which builds on ReadFile, each adding a stricter check on the same text, and errors name the
 * path. WriteFile goes through a temporary file so that a reader of the final path doesn't see
 * half-written text.
 */
#include "testing/devstack/stack_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "lib/errors/error.h"

namespace ambry::testing::devstack {

std::string Path(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }
std::string CertPath(const std::string& dir, std::string_view stem) { return Path(dir, stem) + ".pem"; }
std::string KeyPath(const std::string& dir, std::string_view stem) { return Path(dir, stem) + ".key"; }

lib::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lib::errors::New("read " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before any data was read, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may change errno.
      const int e = errno;
      ::close(fd);
      return lib::errors::New("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

lib::Result<std::string> ReadLine(const std::string& path) {
  lib::Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  std::string line = std::move(*text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Trailing line ends are gone by now, so "a\r\n" gives "a", while an empty file or "a\nb" is
  // refused.
  if (line.empty() || line.find('\n') != std::string::npos) return lib::errors::New(path + ": not one line of text");
  return line;
}

lib::Result<int> ReadPort(const std::string& path) {
  lib::Result<std::string> line = ReadLine(path);
  if (!line.ok()) return line.error();
  int port = 0;
  auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), port);
  // The whole line has to be a number in range: "4103" passes, "4103x" stops early, and "0" and
  // "70000" are out of range.
  if (ec != std::errc() || end != line->data() + line->size() || port <= 0 || port > 65535) {
    return lib::errors::New(path + ": not a port number");
  }
  return port;
}

lib::Error WriteFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  // Mode 0600 applies when the file is created and keeps its content from other users.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return lib::errors::New("write " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return lib::errors::New("write " + tmp + ": " + std::strerror(e));
    }
    // write may take only part of the text, so the loop continues from what is done.
    done += static_cast<size_t>(n);
  }
  // A failed close skips the rename, leaving any old file at path as it was. rename replaces that
  // file in one step, as both names are in the same folder.
  if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return lib::errors::New("write " + path + ": " + std::strerror(e));
  }
  return {};
}

}  // namespace ambry::testing::devstack
