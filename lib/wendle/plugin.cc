/*
 * Closes a listener's descriptor once, even when several threads call Close.
 */
#include "lib/wendle/plugin.h"

#include <unistd.h>

namespace lib::wendle {

void Listener::Close() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace lib::wendle
