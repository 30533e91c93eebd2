/*
 * Runs EnsureDir against a real directory tree under the system's temporary directory and reads
 * modes back with lstat. Each test owns one base path, removed before and after it, and covers one
 * outcome: creation, tightening, or refusal with the exact message.
 */
#include "libx/osx/ensure_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace libx::osx {
namespace {

class EnsureDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the removal in SetUp clears what an
    // earlier process with the same id left.
    base_ = std::filesystem::temp_directory_path() / ("ambry_ensure_dir_test_" + std::to_string(getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base_);
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  static mode_t mode(const std::filesystem::path& p) {
    struct stat st {};
    // lstat reports a link itself rather than its target.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::filesystem::path base_;
};

TEST_F(EnsureDirTest, CreatesEveryMissingLevelClosedToOthers) {
  const auto path = base_ / "a" / "b";
  auto r = EnsureDir(path.string());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, path.string());
  // base_ is missing at the start, so one call creates three levels.
  EXPECT_EQ(mode(base_), 0700u);
  EXPECT_EQ(mode(base_ / "a"), 0700u);
  EXPECT_EQ(mode(path), 0700u);

  // An existing one comes back unchanged, also named with a trailing slash.
  r = EnsureDir(path.string());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, path.string());
  r = EnsureDir(path.string() + "/");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, path.string() + "/");
}

TEST_F(EnsureDirTest, SetsAnExistingDirectoryOfOurOwnTo0700) {
  // Each differs from 0700 in another way: group and others' access, a lone execute bit, a missing
  // owner write bit, the sticky bit.
  for (mode_t before : {0775, 0701, 0500, 01777}) {
    std::filesystem::create_directories(base_);
    ASSERT_EQ(::chmod(base_.c_str(), before), 0);
    auto r = EnsureDir(base_.string());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(mode(base_), 0700u) << std::oct << before;
  }
}

TEST_F(EnsureDirTest, RefusesFilesLinksAndForeignDirectories) {
  std::filesystem::create_directories(base_);
  const auto file = base_ / "file";
  std::ofstream(file) << "x";
  auto r = EnsureDir(file.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unable to create directory '" + file.string() + "', already exists as a file");

  // A file on the way fails the creation.
  r = EnsureDir((file / "below").string());
  // The walk over the parents stops at once because the file exists; the mkdir of the last level
  // then fails with ENOTDIR.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("Not a directory"), std::string::npos) << r.error().Message();

  const auto target = base_ / "target";
  std::filesystem::create_directories(target);
  // 0755 would turn into 0700 if the link were followed, which the check after the loop would
  // show.
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  // A link to a file must be reported as a link too, not as a file.
  for (const auto& [name, to] : {std::pair{"link", target}, std::pair{"file_link", file}}) {
    const auto link = base_ / name;
    std::filesystem::create_symlink(to, link);
    r = EnsureDir(link.string());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Message(), "directory '" + link.string() + "' is a symbolic link");
  }
  EXPECT_EQ(mode(target), 0755u);  // the link's target is left alone

  // Giving a directory away needs root, so other users skip this part.
  if (geteuid() == 0) {
    const auto foreign = base_ / "foreign";
    std::filesystem::create_directories(foreign);
    ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    r = EnsureDir(foreign.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "directory '" + foreign.string() + "' belongs to another user");
    // Root could have changed the mode; that it is still 0777 shows the refusal came first.
    EXPECT_EQ(mode(foreign), 0777u);
  }
}

}  // namespace
}  // namespace libx::osx
