#include "testing/supervisor_standin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace ambry::testing {
namespace {

// The set of ignored signals in a "SigIgn:\t<hex>" line of /proc status.
unsigned long long ignoredSignals(const std::string& output) {
  const size_t at = output.find("SigIgn:");
  if (at == std::string::npos) return ~0ULL;
  return std::strtoull(output.c_str() + at + 7, nullptr, 16);
}

// A program started from a shell's background job inherits ignored stop
// signals; the stand-in's programs must start with the default actions,
// and their output can go to a private file.
TEST(SupervisorStandInTest, ProgramsStartWithDefaultStopSignalsAndWriteToTheOutputFile) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "supervisor-standin.XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string file = dir + "/program.log";
  struct sigaction ignore {}, old_int{}, old_term{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGTERM, &ignore, &old_term);
  TlsCerts certs;
  int status = -1;
  {
    SupervisorStandIn sup(certs);
    sup.SetOutputFile(file);
    ASSERT_TRUE(sup.Launch("/bin/sh", {"-c", "grep ^SigIgn: /proc/$$/status; echo to-stderr >&2"}, ""));
    status = sup.Wait(std::chrono::seconds(10));
    const std::string output = sup.Stderr();
    EXPECT_NE(output.find("to-stderr"), std::string::npos) << output;
    const unsigned long long ignored = ignoredSignals(output);
    EXPECT_EQ(ignored & (1ULL << (SIGINT - 1)), 0u) << output;
    EXPECT_EQ(ignored & (1ULL << (SIGTERM - 1)), 0u) << output;
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  EXPECT_EQ(status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ambry::testing
