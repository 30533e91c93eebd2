/*
 * Drives the file secret store through the Store interface and checks the results both through its
 * reads and directly on disk. The fixture builds a store over a temporary home, and most tests
 * combine store calls with the helpers that write files, read them back or take their mode.
 * Rotation tests rely on call order: a value is created, begun as pending, then finished, which
 * shifts current to previous. Tests that change process-wide state, the umask or HOME, put it back
 * before asserting.
 */
#include "lib/sql/secrets/plaintext_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "lib/format/format.h"

namespace lib::sql::secrets {
namespace {

namespace fs = std::filesystem;

Secret makeSecret(std::string user, std::string password) {
  Secret s;
  s.Username = std::move(user);
  s.Password = std::move(password);
  return s;
}

// Each test gets a fresh home directory; the real one is never touched.
class PlaintextStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a mutable string
    // and home_ is set only after the call.
    std::string tmpl = (fs::temp_directory_path() / "secrets-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    dir_ = home_ / ".ambry" / "secrets";
    store_ = NewPlaintextSecretStoreInHome(home_.string(), "ambry", "");
  }
  void TearDown() override {
    std::error_code ec;
    // Removal needs owner access to the home directory. Errors go to ec, so a failed cleanup
    // neither throws nor fails the test.
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(home_, ec);
  }

  static std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Plants a file without going through the store, so a test can pick content and modes the store
  // would not write itself. An existing file is overwritten.
  static void writeFile(const fs::path& p, std::string_view text, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    // The mode given at creation is subject to the umask, so chmod sets the exact one. The
    // temporary stream above is already flushed and closed by then.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
    // regular file of mode 0600 compares equal to 0600.
    return st.st_mode & 07777;
  }
  // For reads that should succeed: an error is recorded as a test failure and comes back as an
  // absent secret. Tests that expect an error call the store directly.
  std::optional<Secret> get(std::string_view key) {
    Result<std::optional<Secret>> s = store_->GetSecret(ctx_, key);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : std::nullopt;
  }

  lib::Context ctx_;
  fs::path home_;
  fs::path dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(PlaintextStoreTest, MissingSecretsAreNotErrors) {
  using Read = Result<std::optional<Secret>> (Store::*)(const lib::Context&, std::string_view);
  // The three reads share one signature, so member pointers run the same check on each: success
  // with no value, not an error.
  for (Read read : {&Store::GetSecret, &Store::GetPendingSecret, &Store::GetPreviousSecret}) {
    Result<std::optional<Secret>> s = (store_.get()->*read)(ctx_, "never/created");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_FALSE(s->has_value());
  }
  EXPECT_TRUE(store_->DeleteSecret(ctx_, "never/created").ok());
  EXPECT_TRUE(store_->RestoreSecret(ctx_, "never/created").ok());
}

TEST_F(PlaintextStoreTest, CreateWritesStoredFormUnderHome) {
  // CreationTime comes from the file's modification time, which can be coarser than the system
  // clock. Two seconds of slack on either side keep the comparison stable.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  ASSERT_TRUE(store_->CreateSecret(ctx_, "ambry/okta/client-credentials", makeSecret("id", "s<&>")).ok());

  const fs::path file = dir_ / "ambry" / "okta" / "client-credentials";
  // Comparing the raw text proves the escapes are on disk; the read below proves they are undone.
  EXPECT_EQ(readFile(file), R"({"username":"id","password":"s\u003c\u0026\u003e"})");
  std::optional<Secret> s = get("ambry/okta/client-credentials");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Username, "id");
  EXPECT_EQ(s->Password, "s<&>");
  EXPECT_GE(s->CreationTime, before);
  EXPECT_LE(s->CreationTime, std::chrono::system_clock::now() + std::chrono::seconds(2));

  // Overwriting replaces the value and leaves no temporary file behind.
  ASSERT_TRUE(store_->CreateSecret(ctx_, "ambry/okta/client-credentials", makeSecret("id2", "p2")).ok());
  EXPECT_EQ(get("ambry/okta/client-credentials")->Username, "id2");
  std::set<std::string> names;
  // Listing the whole directory catches a leftover temporary file without knowing how it is named.
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"client-credentials"});
}

TEST_F(PlaintextStoreTest, NullFileReadsAsEmptySecret) {
  writeFile(dir_ / "k", "null", 0600);
  std::optional<Secret> s = get("k");
  // Empty() is also true for an absent secret, so this check is what tells a null document from a
  // missing file.
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(Empty(s));
}

TEST_F(PlaintextStoreTest, CorruptFileIsAnError) {
  writeFile(dir_ / "k", "{\"username\":", 0600);
  EXPECT_FALSE(store_->GetSecret(ctx_, "k").ok());
}

// Files are owner-only from the start, whatever the process's umask.
TEST_F(PlaintextStoreTest, FileAndDirectoryModes) {
  // With a zero umask nothing is masked off, so a file created as 0666 would show up as 0666 here.
  const mode_t old_mask = ::umask(0);
  // Both results are kept and asserted only after the umask is restored, since a failing ASSERT
  // returns at once and would leave later tests with a zero mask.
  const Error err = store_->CreateSecret(ctx_, "team/db", makeSecret("u", "p"));
  Secret pending = makeSecret("u", "p2");
  const Error begin = store_->BeginRotation(ctx_, "team/db", pending);
  ::umask(old_mask);
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(begin.ok()) << begin.Message();

  EXPECT_EQ(modeOf(dir_ / "team" / "db"), 0600u);
  EXPECT_EQ(modeOf(dir_ / "team" / "db.pending"), 0600u);
  for (const fs::path& d : {home_ / ".ambry", dir_, dir_ / "team"}) {
    SCOPED_TRACE(d.string());
    EXPECT_EQ(modeOf(d), 0700u);
  }
}

TEST_F(PlaintextStoreTest, RotationKeepsPrevious) {
  ASSERT_TRUE(store_->CreateSecret(ctx_, "k", makeSecret("u", "s1")).ok());
  Secret s2 = makeSecret("u", "s2");
  ASSERT_TRUE(store_->BeginRotation(ctx_, "k", s2).ok());

  Result<std::optional<Secret>> pending = store_->GetPendingSecret(ctx_, "k");
  ASSERT_TRUE(pending.ok() && pending->has_value());
  EXPECT_EQ((*pending)->Password, "s2");
  // Beginning a rotation must not disturb the current value: readers still get s1 while s2 is
  // pending.
  EXPECT_EQ(get("k")->Password, "s1");

  // Empty secrets are passed on purpose: s2 becomes current and s1 previous all the same, so the
  // values come from the files and not from the arguments.
  ASSERT_TRUE(store_->FinishRotation(ctx_, "k", Secret{}, Secret{}).ok());
  EXPECT_EQ(get("k")->Password, "s2");
  Result<std::optional<Secret>> previous = store_->GetPreviousSecret(ctx_, "k");
  ASSERT_TRUE(previous.ok() && previous->has_value());
  EXPECT_EQ((*previous)->Password, "s1");
  EXPECT_FALSE(fs::exists(dir_ / "k.pending"));

  // A second rotation replaces the older previous value.
  Secret s3 = makeSecret("u", "s3");
  ASSERT_TRUE(store_->BeginRotation(ctx_, "k", s3).ok());
  ASSERT_TRUE(store_->FinishRotation(ctx_, "k", s3, s2).ok());
  EXPECT_EQ(get("k")->Password, "s3");
  // After two rotations the current value is s3 and the previous one s2; s1 is gone, as a single
  // previous value is kept.
  EXPECT_EQ((*store_->GetPreviousSecret(ctx_, "k"))->Password, "s2");
}

// With no current value to move aside, finishing still promotes the pending one and leaves
// previous absent.
TEST_F(PlaintextStoreTest, RotationOfNewKeyHasNoPrevious) {
  Secret s = makeSecret("u", "first");
  ASSERT_TRUE(store_->BeginRotation(ctx_, "fresh", s).ok());
  ASSERT_TRUE(store_->FinishRotation(ctx_, "fresh", s, Secret{}).ok());
  EXPECT_EQ(get("fresh")->Password, "first");
  EXPECT_FALSE(store_->GetPreviousSecret(ctx_, "fresh")->has_value());
}

// Pins the order inside FinishRotation: current moves to previous before pending is promoted.
// Without a pending file the call fails halfway, leaving no current value and s1 as previous.
TEST_F(PlaintextStoreTest, FinishWithoutPendingFailsAfterMovingCurrent) {
  ASSERT_TRUE(store_->CreateSecret(ctx_, "k", makeSecret("u", "s1")).ok());
  EXPECT_FALSE(store_->FinishRotation(ctx_, "k", Secret{}, Secret{}).ok());
  EXPECT_FALSE(get("k").has_value());
  EXPECT_EQ((*store_->GetPreviousSecret(ctx_, "k"))->Password, "s1");
}

// One full rotation plus a begun second one puts all three files in place: s1 previous, s2
// current, s3 pending.
TEST_F(PlaintextStoreTest, DeleteRemovesEveryValue) {
  ASSERT_TRUE(store_->CreateSecret(ctx_, "k", makeSecret("u", "s1")).ok());
  Secret s2 = makeSecret("u", "s2");
  ASSERT_TRUE(store_->BeginRotation(ctx_, "k", s2).ok());
  ASSERT_TRUE(store_->FinishRotation(ctx_, "k", s2, Secret{}).ok());
  Secret s3 = makeSecret("u", "s3");
  ASSERT_TRUE(store_->BeginRotation(ctx_, "k", s3).ok());

  ASSERT_TRUE(store_->DeleteSecret(ctx_, "k").ok());
  for (const char* name : {"k", "k.pending", "k.previous"}) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
}

TEST_F(PlaintextStoreTest, GenerateSecret) {
  auto configured = NewPlaintextSecretStoreInHome(home_.string(), "ambry", "root-password");
  EXPECT_EQ(*configured->GenerateSecret(ctx_, "any"), "root-password");

  Result<std::string> a = store_->GenerateSecret(ctx_, "any");
  Result<std::string> b = store_->GenerateSecret(ctx_, "any");
  ASSERT_TRUE(a.ok() && b.ok());
  // 18 bytes fill 24 base64 characters exactly (18 / 3 * 4), so there is no padding and "=" is
  // left out of the alphabet below.
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos)
      << *a;
  EXPECT_NE(*a, *b);
}

TEST_F(PlaintextStoreTest, RefusesFilesOthersCanReach) {
  // Each mode grants the owner read and write plus at least one bit to group or others; write-only
  // and execute-only grants count too.
  const mode_t refused[] = {0644, 0640, 0604, 0620, 0602, 0610, 0666};
  for (mode_t mode : refused) {
    SCOPED_TRACE(mode);
    writeFile(dir_ / "k", R"({"username":"u","password":"p"})", mode);
    Result<std::optional<Secret>> s = store_->GetSecret(ctx_, "k");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Message().find("accessible by group or others (mode " + lib::format::Sprintf("%04o", mode)),
              std::string::npos)
        << s.error().Message();
    // The error must not quote the file's password. Searching with the quotes included avoids
    // matching a stray letter p in the path or wording.
    EXPECT_EQ(s.error().Message().find("\"p\""), std::string::npos);
  }
  // Owner-only modes are read.
  for (mode_t mode : {0600, 0400}) {
    SCOPED_TRACE(mode);
    // The file is rewritten on each pass, so 0400 has to come last: an ordinary user could not
    // open it for writing again.
    writeFile(dir_ / "k", R"({"username":"u","password":"p"})", mode);
    ASSERT_TRUE(store_->GetSecret(ctx_, "k").ok());
  }
}

TEST_F(PlaintextStoreTest, RefusesFilesOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  writeFile(dir_ / "k", R"({"username":"u","password":"p"})", 0600);
  // The mode stays 0600, so only the owner can cause the refusal. Root could open the file anyway,
  // which shows that ownership is checked explicitly.
  ASSERT_EQ(::chown((dir_ / "k").c_str(), 65534, 65534), 0);
  Result<std::optional<Secret>> s = store_->GetSecret(ctx_, "k");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("owned by uid 65534"), std::string::npos) << s.error().Message();
}

TEST_F(PlaintextStoreTest, RefusesKeysOutsideTheDirectory) {
  // Covers empty, absolute and climbing keys, and keys with empty or dot components. Both
  // "../escape" and "a/../../escape" would resolve to "escape" beside the secrets directory.
  const char* keys[] = {"", "/etc/passwd", "../escape", "a/../../escape", "a//b", ".", "a/", "a/./b"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(store_->CreateSecret(ctx_, key, makeSecret("u", "p")).ok());
    EXPECT_FALSE(store_->GetSecret(ctx_, key).ok());
    EXPECT_FALSE(store_->DeleteSecret(ctx_, key).ok());
  }
  EXPECT_FALSE(fs::exists(home_ / ".ambry" / "escape"));
  EXPECT_FALSE(fs::exists(home_ / "escape"));
}

TEST_F(PlaintextStoreTest, WriteFailuresAreReturned) {
  // A file where a directory of the key must go.
  ASSERT_TRUE(store_->CreateSecret(ctx_, "a", makeSecret("u", "p")).ok());
  // Key "a" is already a regular file, so the directory that "a/b" needs cannot be made. The
  // pending file of "a/b" meets the same obstacle.
  EXPECT_FALSE(store_->CreateSecret(ctx_, "a/b", makeSecret("u", "p")).ok());
  Secret s = makeSecret("u", "p");
  EXPECT_FALSE(store_->BeginRotation(ctx_, "a/b", s).ok());
}

TEST_F(PlaintextStoreTest, DirectoryFollowsHome) {
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("HOME", home_.c_str(), 1);
  auto store = NewPlaintextSecretStore("other", "");
  // Creation and write both happen while HOME points at the temporary directory. The result is
  // asserted only after HOME is restored, so a failure cannot leak the change.
  const Error err = store->CreateSecret(ctx_, "k", makeSecret("u", "p"));
  if (old != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(fs::exists(home_ / ".other" / "secrets" / "k"));
}

}  // namespace
}  // namespace lib::sql::secrets
