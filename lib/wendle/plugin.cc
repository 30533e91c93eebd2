#include "lib/wendle/plugin.h"

#include <unistd.h>

namespace lib::wendle {

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace lib::wendle
