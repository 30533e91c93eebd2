#include "ambry/catalog/snapshot_chunks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "ambry/awsx/session.h"
#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "lib/aws/protocols.h"
#include "lib/aws/standin_support_test.h"
#include "lib/base64/base64.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace fs = std::filesystem;
using testing::FakeRequest;
using testing::LogCapture;

// Empty for no error and the code for an ambry error; any other error gives its message, so a
// failed comparison shows what came instead.
std::string codeOf(const lib::Error& err) {
  if (!err) return "";
  const auto* e = errors::AsAmbryError(err);
  return e ? e->Code().String() : err.Message();
}

// Chunks on the object-store stand-in behind the recording front; the
// temporary directory is the test's own.
class SnapshotChunksTest : public ::testing::Test, public lib::aws::testsupport::StandInTest {
 protected:
  SnapshotChunksTest() : StandInTest("S3"), saved_cluster_(cfg::Cluster), saved_feature_(cfg::Feature) {
    cfg::Cluster.ID = UniqueName("chunks");
    cfg::Cluster.Region = "us-west-2";
    cfg::Cluster.CellEnv = "test";
    // Worked out before TMPDIR changes, so the test's directory lies inside the original temporary
    // directory. createSnapshotTempFile looks up the temporary directory on each call and
    // therefore follows the new value.
    tmp_ = fs::temp_directory_path() / UniqueName("chunks-tmp-");
    fs::create_directories(tmp_);
    // getenv returns null for an unset variable, which a std::string cannot be built from. An
    // empty saved value makes the destructor unset TMPDIR again.
    saved_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    s3_ = awsx::NewS3(NewSession());
  }
  ~SnapshotChunksTest() override {
    if (saved_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    }
    fs::remove_all(tmp_);
    cfg::Cluster = saved_cluster_;
    cfg::Feature = saved_feature_;
  }

  // Sends one raw request under the given operation name. A failed ASSERT leaves only this helper,
  // not the test that called it, but still marks the test as failed.
  void send(const char* op, const std::string& method, const std::string& key, std::string body = "") {
    lib::http::ClientRequest r;
    r.method = method;
    r.url = *s3_->ObjectURL(awsx::GetBucketName(), key);
    // An empty key means the bucket itself, so the last character of the object URL is dropped.
    if (key.empty()) r.url.pop_back();
    r.body = std::move(body);
    auto got = s3_->session()->Send({&lib::aws::kS3, op}, r);
    ASSERT_TRUE(got.ok()) << op << " " << key << ": " << got.error().Message();
  }
  void createBucket() { send("CreateBucket", "PUT", ""); }
  void put(const std::string& key, std::string body) { send("PutObject", "PUT", key, std::move(body)); }
  // Objects are put from a few threads: a thousand one by one are slow.
  void putMany(const std::vector<std::string>& keys) {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while the threads run. Each thread
      // takes every eighth key from its own start: thread 3 sends keys 3, 11, 19 and so on, so no
      // key is sent twice.
      threads.emplace_back([&, t] {
        for (size_t i = t; i < keys.size(); i += 8) put(keys[i], "x");
      });
    }
    // The threads refer to keys and this fixture, so they must end before the function returns.
    for (auto& t : threads) t.join();
  }
  // Files left in the export directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    const fs::path dir = tmp_ / kSnapshotExportDir;
    // The directory first appears when a temporary file is made; before that nothing can be left
    // over.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  lib::Context ctx() const { return log_.context(); }

  cfg::ClusterConfig saved_cluster_;
  cfg::FeatureConfig saved_feature_;
  fs::path tmp_;
  std::string saved_tmpdir_;
  std::shared_ptr<lib::aws::S3Client> s3_;
  LogCapture log_;
};

TEST_F(SnapshotChunksTest, ClientLimit) {
  struct Case {
    int64_t bytes;
    // The first refused size is exactly where the base64 text reaches the limit. 52,428,799 bytes
    // pass the raw comparison but would need 69,905,068 characters, so that case shows the base64
    // comparison is the one that decides.
    bool fits;
  } cases[] = {{0, true}, {39'321'597, true}, {39'321'598, false}, {52'428'799, false}, {52'428'800, false}};
  for (const Case& c : cases) EXPECT_EQ(snapshotPayloadFitsClientLimit(c.bytes), c.fits) << c.bytes;
}

TEST_F(SnapshotChunksTest, ChunkCountOverEveryPage) {
  createBucket();
  auto [none, none_err] = GetSnapshotChunkCount(ctx(), "t", "c", "s1", *s3_);
  EXPECT_FALSE(none_err) << none_err.Message();
  EXPECT_EQ(none, 0);

  std::vector<std::string> keys;
  for (int i = 0; i < 1003; ++i) keys.push_back(SnapshotChunkKey("t", "c", "s1", i));
  // Two neighbours whose keys begin with the same text up to the last character before a slash:
  // "s10" beside "s1" and "cc" beside "c". Either would raise the count above 1003 if the prefix
  // lacked its closing slash or mixed up its parts.
  keys.push_back(SnapshotChunkKey("t", "c", "s10", 0));
  keys.push_back(SnapshotChunkKey("t", "cc", "s1", 0));
  putMany(keys);
  // Drops the GET of the empty listing above, which would otherwise be counted among the page
  // requests.
  fake_.ClearRequests();
  auto [count, err] = GetSnapshotChunkCount(ctx(), "t", "c", "s1", *s3_);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(count, 1003);
  size_t lists = 0;
  for (const auto& r : fake_.Requests()) lists += r.method == "GET";
  // S3 returns at most 1,000 keys per listing page, so 1,003 objects take at least two requests.
  EXPECT_GE(lists, 2u);
}

TEST_F(SnapshotChunksTest, MissingBucketAndChunk) {
  auto [count, err] = GetSnapshotChunkCount(ctx(), "t", "c", "s1", *s3_);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(codeOf(err), "NoSuchBucket");
  auto listed = log_.withMessage("Unable to list items in bucket");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(LogCapture::text(listed[0], "bucket"), awsx::GetBucketName());
  EXPECT_EQ(LogCapture::text(listed[0], "collection"), "c");

  auto no_bucket = DownloadS3BucketObject(ctx(), "t", "c", "s1", 0, *s3_);
  ASSERT_FALSE(no_bucket.ok());
  EXPECT_EQ(codeOf(no_bucket.error()), "NoSuchBucket");
  EXPECT_EQ(no_bucket.error().Message(), "bucket not found");

  createBucket();
  auto no_chunk = DownloadS3BucketObject(ctx(), "t", "c", "s1", 0, *s3_);
  ASSERT_FALSE(no_chunk.ok());
  EXPECT_EQ(codeOf(no_chunk.error()), "NoSuchChunk");
  EXPECT_EQ(no_chunk.error().Message(), "chunk not found");
  auto opened = OpenS3BucketObject(ctx(), "t", "c", "s1", 7, *s3_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(codeOf(opened.error()), "NoSuchChunk");
  auto failed = log_.withMessage("Failed to download bucket object from S3");
  // One record each for the missing bucket, the missing chunk 0 and the missing chunk 7, in call
  // order; the last comes from the stream call.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(LogCapture::text(failed[2], "object"), "t/c/s1/7/data.json");
  EXPECT_TRUE(leftovers().empty());
  // The export directory is private to this user.
  struct stat st {};
  // The directory exists although every download failed, because the temporary file is made before
  // the object is requested.
  ASSERT_EQ(::stat((tmp_ / kSnapshotExportDir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The pair at the limit, an empty chunk and a chunk as a stream, with the
// adaptive buffer on and off.
TEST_F(SnapshotChunksTest, ChunksAtTheLimit) {
  createBucket();
  std::string fits(39'321'597, '\0');
  // i * 7 alone would repeat every 256 bytes; the i / 251 term shifts the pattern slowly. A block
  // written 1,048,576 bytes from its place would then differ in each byte by 81 or 82 modulo 256
  // and fail the comparison.
  for (size_t i = 0; i < fits.size(); ++i) fits[i] = static_cast<char>(i * 7 + i / 251);
  put(SnapshotChunkKey("t", "c", "s1", 0), fits);
  put(SnapshotChunkKey("t", "c", "s1", 1), std::string(39'321'598, 'y'));
  put(SnapshotChunkKey("t", "c", "s1", 2), "");

  for (bool adaptive : {false, true}) {
    SCOPED_TRACE(adaptive);
    cfg::Feature.UseAdaptiveSnapshotExportBuffer = adaptive;
    auto got = DownloadS3BucketObject(ctx(), "t", "c", "s1", 0, *s3_);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // 39,321,597 is divisible by 3, so the text is 4 * 13,107,199 characters with no padding.
    EXPECT_EQ(got->size(), 52'428'796u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of some 50 MB on a
    // mismatch.
    EXPECT_TRUE(*got == lib::base64::EncodeBase64(fits));
    EXPECT_TRUE(leftovers().empty());
  }
  auto read = log_.withMessage("Read contents from file");
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(LogCapture::raw(read.back(), "bytes"), "39321597");
  auto downloaded = log_.withMessage("Downloaded bucket object");
  ASSERT_FALSE(downloaded.empty());
  EXPECT_EQ(LogCapture::raw(downloaded.back(), "bytes"), "39321597");
  EXPECT_NE(downloaded.back().Find("durationMS"), nullptr);

  // Chunk 1 is one byte longer than chunk 0. Both entry points must refuse it and leave no file
  // behind.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    lib::Error e = stream ? OpenS3BucketObject(ctx(), "t", "c", "s1", 1, *s3_).error()
                          : DownloadS3BucketObject(ctx(), "t", "c", "s1", 1, *s3_).error();
    EXPECT_EQ(codeOf(e), "BeyondAPILimits");
    EXPECT_EQ(e.Message(), "Chunk size exceeded");
    EXPECT_TRUE(leftovers().empty());
  }

  // A range of an empty object cannot be satisfied; the service says so
  // where the stand-in's answer stalls.
  auto forward = Forward();
  // Only ranged reads of chunk 2 get the 416 answer; the forwarded rest still serves chunk 0 to
  // the stream check below.
  fake_.SetHandler([forward](const FakeRequest& r) {
    if (r.method == "GET" && r.Path().ends_with("/s1/2/data.json") && r.HasHeader("Range")) {
      return testing::FakeResponse::XMLError(416, "InvalidRange", "The requested range is not satisfiable");
    }
    return forward(r);
  });
  auto empty = DownloadS3BucketObject(ctx(), "t", "c", "s1", 2, *s3_);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  // Zero bytes pass the limit, readWhole returns without reading, and the base64 of nothing is an
  // empty text.
  EXPECT_EQ(*empty, "");

  // The stream's file lives until Close.
  auto opened = OpenS3BucketObject(ctx(), "t", "c", "s1", 0, *s3_);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(leftovers().size(), 1u);
  auto body = readWhole([&](char* b, size_t n) { return (*opened)->Read(b, n); }, fits.size());
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(*body == fits);
  char more = 0;
  // At the end of the file a read succeeds with 0 bytes and is not an error.
  EXPECT_EQ(*(*opened)->Read(&more, 1), 0u);
  EXPECT_FALSE((*opened)->Close());
  EXPECT_TRUE(leftovers().empty());
  // The stream keeps its path after Close, so it can still be asked for here.
  EXPECT_FALSE(fs::exists((*opened)->path()));
}

// The snapshot time comes from the client: it reaches the store as the
// literal key, never resolved to another tenant's object.
TEST_F(SnapshotChunksTest, KeysAreSentAsBuilt) {
  createBucket();
  // This is the object that "t1/c/../../t2/c/x/0/data.json" would name if the dot segments were
  // resolved. Reading it would succeed, so the NoSuchChunk below shows that the key stayed
  // literal.
  put("t2/c/x/0/data.json", "other tenant");
  // The stand-in resolves dot segments itself; the real store keeps them as
  // part of the key, which no object has here.
  auto forward = Forward();
  fake_.SetHandler([forward](const FakeRequest& r) {
    if (r.Path().find("/../") != std::string::npos) {
      return testing::FakeResponse::XMLError(404, "NoSuchKey", "The specified key does not exist.");
    }
    return forward(r);
  });
  fake_.ClearRequests();
  auto got = DownloadS3BucketObject(ctx(), "t1", "c", "../../t2/c/x", 0, *s3_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(codeOf(got.error()), "NoSuchChunk");
  auto sent = fake_.Requests();
  ASSERT_FALSE(sent.empty());
  const std::string want = "/" + awsx::GetBucketName() + "/t1/c/../../t2/c/x/0/data.json";
  // Each recorded request is checked, so a resolved path in any of them fails the test.
  for (const FakeRequest& r : sent) EXPECT_EQ(r.Path(), want);

  fake_.ClearRequests();
  auto [count, err] = GetSnapshotChunkCount(ctx(), "t1", "c", "../../t2/c/x", *s3_);
  EXPECT_FALSE(err);
  EXPECT_EQ(count, 0);
  ASSERT_FALSE(fake_.Requests().empty());
  // In the query the slashes become %2F while the dots stay, and the prefix is compared as text;
  // no stored key begins with it, hence the count of 0.
  EXPECT_NE(fake_.Requests()[0].target.find("prefix=t1%2Fc%2F..%2F..%2Ft2%2Fc%2Fx%2F"), std::string::npos)
      << fake_.Requests()[0].target;
}

TEST(ReadWholeTest, FewBytesPerReadAndShortFiles) {
  const std::string data = "0123456789abcdefghij";
  size_t pos = 0;
  auto trickle = [&](char* buf, size_t n) -> lib::Result<size_t> {
    // Gives at most 3 bytes a call, so the 20 bytes need seven calls, the last one returning 2.
    // Once the data is used up it returns 0, as a file does at its end.
    const size_t k = std::min({n, size_t{3}, data.size() - pos});
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  };
  auto whole = readWhole(trickle, data.size());
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, data);

  pos = 0;
  // Asks for 21 bytes of a 20-byte source: the read after the last byte returns 0 and must become
  // an error, not a shorter result.
  auto cut = readWhole(trickle, data.size() + 1);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().Message().find("short read"), std::string::npos);

  auto failing = readWhole([](char*, size_t) -> lib::Result<size_t> { return lib::errors::New("disk gone"); }, 4);
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().Message(), "disk gone");
}

TEST(SnapshotTempFileTest, PrivateDirectoryRefusesALink) {
  const fs::path tmp = fs::temp_directory_path() / ("tf-" + *lib::aws::NewRequestToken());
  fs::create_directories(tmp);
  const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  fs::create_directories(tmp / "elsewhere");
  // The link points to a directory of the same user, so it is refused for being a link and not for
  // its owner.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / kSnapshotExportDir);
  auto refused = createSnapshotTempFile();
  EXPECT_FALSE(refused.ok());
  // Removes the link itself and leaves its target, so the next call can make a real directory
  // under that name.
  fs::remove(tmp / kSnapshotExportDir);

  auto file = createSnapshotTempFile();
  ASSERT_TRUE(file.ok()) << file.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((*file)->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The name is a 36-character token followed by the 5 characters of ".json".
  EXPECT_EQ(fs::path((*file)->path()).filename().string().size(), 36u + 5u);
  ASSERT_EQ(*(*file)->WriteAt("abc", 3, 2), 3u);
  char buf[8] = {};
  // Writing 3 bytes at offset 2 makes the file 5 bytes long, so asking for 8 from there returns
  // only 3.
  EXPECT_EQ(*(*file)->ReadAt(buf, sizeof buf, 2), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_FALSE((*file)->Close());
  EXPECT_FALSE(fs::exists((*file)->path()));
  EXPECT_FALSE((*file)->Close());  // once only

  if (saved.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace ambry
