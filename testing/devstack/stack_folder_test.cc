/*
 * Writes files into a fresh temporary directory for each test and reads them back, checking mode,
 * content, replacement and which texts count as a port.
 */
#include "testing/devstack/stack_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ambry::testing::devstack {
namespace {

class StackFolderTest : public ::testing::Test {
 protected:
  StackFolderTest() {
    // mkdtemp fills in the X's in place, so it needs the string's own writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "devstack-folder.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~StackFolderTest() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StackFolderTest, WrittenFilesAreOwnerOnlyAndWhole) {
  // Under umask 022 a file created with 0666 would end up 0644, so the 0600 expected below has to
  // come from WriteFile. The old mask is put back before the first ASSERT, which may leave the
  // function.
  const mode_t old = ::umask(022);
  lib::Error err = WriteFile(Path(dir_, "secret"), "s3cret\n");
  ::umask(old);
  ASSERT_FALSE(err);
  struct stat st {};
  ASSERT_EQ(::stat(Path(dir_, "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(Path(dir_, "secret.tmp")));
  lib::Result<std::string> line = ReadLine(Path(dir_, "secret"));
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "s3cret");
  // Rewriting replaces the whole file.
  ASSERT_FALSE(WriteFile(Path(dir_, "secret"), "x"));
  EXPECT_EQ(*ReadFile(Path(dir_, "secret")), "x");
  // The folder "absent" does not exist, and WriteFile reports that instead of creating it.
  EXPECT_TRUE(WriteFile(Path(dir_, "absent/secret"), "x"));
}

TEST_F(StackFolderTest, PortFiles) {
  struct Case {
    std::string text;
    int port;  // 0: refused
  };
  // 1 and 65535 are the ends of the accepted range. The line end may be missing, "\n" or "\r\n"; a
  // sign, a space, a letter or a second line is refused.
  const std::vector<Case> cases = {
      {"5432\n", 5432}, {"1\r\n", 1},   {"65535", 65535}, {"", 0},      {"\n", 0},       {"0\n", 0},
      {"65536\n", 0},   {"-1\n", 0},    {"12ab\n", 0},    {" 12\n", 0}, {"1\n2\n", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    ASSERT_FALSE(WriteFile(Path(dir_, "p"), tc.text));
    lib::Result<int> port = ReadPort(Path(dir_, "p"));
    EXPECT_EQ(port.ok() ? *port : 0, tc.port);
  }
  EXPECT_FALSE(ReadPort(Path(dir_, "missing")).ok());
}

}  // namespace
}  // namespace ambry::testing::devstack
