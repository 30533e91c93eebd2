/*
 * Passes the text to promtool through a temporary file and a shell, gathers both output streams,
 * and removes the file.
 */
#include "testing/promtool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ambry::testing {

PromtoolReport PromtoolCheck(const std::string& exposition) {
  PromtoolReport report;
  char file[] = "/tmp/ambry-promtool.XXXXXX";
  int fd = mkstemp(file);
  if (fd < 0) return report;
  const bool written = write(fd, exposition.data(), exposition.size()) == static_cast<ssize_t>(exposition.size());
  close(fd);
  if (written) {
    if (FILE* out = popen(("promtool check metrics < " + std::string(file) + " 2>&1").c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, out)) report.output += buf;
      const int status = pclose(out);
      // Stays -1 after a death by signal; a shell that cannot find promtool exits with 127.
      report.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  std::remove(file);
  return report;
}

}  // namespace ambry::testing
