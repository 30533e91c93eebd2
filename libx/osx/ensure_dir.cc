/*
 * Makes a private directory in two stages: create whatever is missing, then judge what stands at
 * the name. createParents fills in the levels above, EnsureDir makes the last one, and an entry
 * that already exists counts as success at that point. Type, owner and mode are examined only
 * afterwards, so a new directory and an old one take the same path to the end.
 */
#include "libx/osx/ensure_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace libx::osx {

namespace {

lib::Error failure(const char* what, const std::string& path, int err) {
  return lib::errors::Errorf("%s '%s': %s", what, path, std::strerror(err));
}

// Makes the missing levels above path, outermost first.
lib::Error createParents(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  // Climbs until a level exists: for /a/b/c/d with only /a present, missing becomes /a/b/c, /a/b.
  // A relative name ends at the empty parent.
  for (auto p = path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return failure("unable to examine directory", p.string(), errno);
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have made this level since the lstat, hence EEXIST is no failure.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return failure("unable to create directory", it->string(), errno);
    }
  }
  return {};
}

}  // namespace

lib::Result<std::string> EnsureDir(const std::string& path) {
  // With the slash kept, parent_path of "x/" would be "x" itself, and open would follow a link
  // despite O_NOFOLLOW. The root stays "/".
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.empty()) return lib::errors::New("unable to create directory '': empty path");
  if (lib::Error err = createParents(name)) return err;
  if (::mkdir(name.c_str(), 0700) != 0 && errno != EEXIST) {
    return failure("unable to create directory", path, errno);
  }
  // Examined and tightened through one descriptor, so the checked directory
  // is the one changed even when the name is replaced meanwhile.
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The lstat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // A link can fail the open with the same ENOTDIR as a file, so links are told apart first.
    if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return lib::errors::Errorf("directory '%s' is a symbolic link", path);
    }
    if (err == ENOTDIR) {
      return lib::errors::Errorf("unable to create directory '%s', already exists as a file", path);
    }
    return failure("unable to open directory", path, err);
  }
  struct stat st {};
  lib::Error err;
  // The owner is compared before the mode, so a foreign directory is refused with its mode
  // untouched, even for root.
  if (::fstat(fd, &st) != 0) {
    err = failure("unable to examine directory", path, errno);
  } else if (st.st_uid != ::geteuid()) {
    err = lib::errors::Errorf("directory '%s' belongs to another user", path);
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    err = failure("unable to restrict directory", path, errno);
  }
  ::close(fd);
  if (err) return err;
  return path;
}

}  // namespace libx::osx
