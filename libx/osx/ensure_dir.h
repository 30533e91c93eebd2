// Directories the service keeps for itself (the schema-version directory,
// the tenant catalog's temporary files): private to this user, whatever
// another local user did to the path beforehand.
// Thread-safe: a plain function over the file system.
#pragma once

#include <string>

#include "lib/errors/result.h"

namespace libx::osx {

// Creates path with mode 0700 (missing parents too, each 0700), or accepts an
// existing directory of this user, tightened to 0700 when it was open to
// others. Refuses a file ("unable to create directory '<path>', already
// exists as a file"), a symbolic link and another user's directory; a failure
// to examine the path is reported too. Returns the path.
lib::Result<std::string> EnsureDir(const std::string& path);

}  // namespace libx::osx
