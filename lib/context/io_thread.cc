/*
 * Prints which wait was attempted to stderr, then aborts the process, so the caller never blocks.
 */
#include "lib/context/io_thread.h"

#include <cstdio>
#include <cstdlib>

namespace lib::io_thread_detail {

void AbortBlockingOnIoThread(const char* what) {
  std::fprintf(stderr, "blocking wait (%s) on an I/O thread\n", what);
  std::abort();
}

}  // namespace lib::io_thread_detail
