/*
 * Runs the S3 client and the ranged downloader against an HTTP front, fake_, which records
 * requests and hands them to a handler. The handler from Forward() passes them on to s3rver;
 * SetHandler and FailFirst put scripted answers in its place. The fixture makes a bucket of its
 * own, and the tests store objects with put, then check both the results and the recorded
 * requests. ClearRequests has to come after the setup calls and before the calls under test, or
 * the request counts would include the setup.
 */
#include "lib/aws/s3_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "lib/aws/s3_downloader.h"
#include "lib/aws/service_error.h"
#include "lib/aws/standin_support_test.h"

namespace lib::aws {
namespace {

using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;
using ambry::testing::Signature;

class S3Test : public ::testing::Test, public testsupport::StandInTest {
 protected:
  S3Test() : StandInTest("S3"), bucket_(UniqueName("ambry-")) {
    client_ = std::make_unique<S3Client>(NewSession());
    lib::http::ClientRequest r;
    r.method = "PUT";
    r.url = *client_->ObjectURL(bucket_, "");
    r.url.pop_back();  // "/bucket"
    auto made = client_->session()->Send({&kS3, "CreateBucket"}, r);
    // gtest's ASSERT macros cannot be used in a constructor, so a bucket that cannot be made is
    // reported by throwing.
    if (!made.ok()) throw std::runtime_error(made.error().Message());
  }

  // Sends a signed PUT straight through the session. A failed ASSERT here ends put only; the
  // calling test goes on.
  void put(const std::string& key, const std::string& body) {
    lib::http::ClientRequest r;
    r.method = "PUT";
    r.url = *client_->ObjectURL(bucket_, key);
    r.body = body;
    auto got = client_->session()->Send({&kS3, "PutObject"}, r);
    ASSERT_TRUE(got.ok()) << key << ": " << got.error().Message();
  }

  // Gathers the keys of all pages in the order they arrive. max_keys caps one page, not the
  // listing: with 3, seven keys still all come back, over three requests.
  std::vector<std::string> listAll(const std::string& prefix, int max_keys = 0) {
    std::vector<std::string> keys;
    Error e = client_->ListAllObjects(
        ctx_, bucket_, prefix,
        [&](const ListObjectsPage& p) {
          for (const auto& o : p.Contents) keys.push_back(o.Key);
          return Error();
        },
        max_keys);
    EXPECT_FALSE(e) << e.Message();
    return keys;
  }

  // Copies the matching requests in recorded order, so the result stays usable after
  // ClearRequests.
  std::vector<FakeRequest> requestsFor(std::string_view method) {
    std::vector<FakeRequest> out;
    for (auto& r : fake_.Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  std::string bucket_;
  std::unique_ptr<S3Client> client_;
  Context ctx_;
};

TEST_F(S3Test, ListingFollowsContinuationToTheEnd) {
  for (int i = 0; i < 7; ++i) put("t/c/" + std::to_string(i), "x");
  put("t/other/0", "x");
  put("t/cat", "x");  // shares the text but not the "/" of the prefix
  fake_.ClearRequests();
  // Seven keys at three a page make pages of 3, 3 and 1, hence three GETs. Only the first goes
  // without a token, and each must be signed afresh because its query differs.
  auto keys = listAll("t/c/", 3);
  EXPECT_EQ(keys, (std::vector<std::string>{"t/c/0", "t/c/1", "t/c/2", "t/c/3", "t/c/4", "t/c/5", "t/c/6"}));
  auto lists = requestsFor("GET");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].Query().find("continuation-token"), std::string::npos);
  EXPECT_NE(lists[1].Query().find("continuation-token="), std::string::npos);
  EXPECT_NE(lists[2].Query().find("continuation-token="), std::string::npos);
  for (const auto& r : lists) EXPECT_EQ(r.signature, Signature::kValid);
  EXPECT_TRUE(listAll("t/none/").empty());
}

TEST_F(S3Test, ScriptedListings) {
  put("s/a", "x");
  put("s/b", "x");
  // Builds a listing answer by hand. An empty token leaves the NextContinuationToken element out
  // altogether instead of sending it empty.
  auto page = [](const std::string& keys, bool truncated, const std::string& token) {
    return FakeResponse::XML("<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + keys +
                             "<IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>" +
                             (token.empty() ? "" : "<NextContinuationToken>" + token + "</NextContinuationToken>") +
                             "</ListBucketResult>");
  };
  // A short first page (one key where the service may give a thousand) that
  // says more follow: the next page is asked for with its token.
  fake_.ClearRequests();
  auto next = Forward();
  // The flag sits behind a shared_ptr so that copies of the handler share it. exchange(false)
  // returns true once, so only the first request is shortened.
  auto first = std::make_shared<std::atomic<bool>>(true);
  fake_.SetHandler([next, first](const FakeRequest& r) {
    if (!first->exchange(false)) return next(r);
    FakeRequest shorter = r;
    // Appending with "&" relies on the listing request already having a query. The change is made
    // on a copy, after the client has signed the original.
    shorter.target += "&max-keys=1";
    return next(shorter);
  });
  EXPECT_EQ(listAll("s/"), (std::vector<std::string>{"s/a", "s/b"}));
  auto lists = requestsFor("GET");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_NE(lists[1].Query().find("continuation-token="), std::string::npos);

  // Truncated without a token: refused instead of listing for ever.
  fake_.SetHandler([&](const FakeRequest&) { return page("", true, ""); });
  Error e = client_->ListAllObjects(ctx_, bucket_, "s/", [](const ListObjectsPage&) { return Error(); });
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("without a new continuation token"), std::string::npos);

  // Busy twice, then through: the session's retries, counted at the front.
  fake_.ClearRequests();
  // Two 503 answers and one success make the three requests counted below. SlowDown is one of the
  // codes IsThrottlingCode knows.
  FailFirst("", 2, FakeResponse::XMLError(503, "SlowDown", "Please reduce your request rate."), Forward());
  EXPECT_EQ(listAll("s/"), (std::vector<std::string>{"s/a", "s/b"}));
  EXPECT_EQ(fake_.Requests().size(), 3u);
}

TEST_F(S3Test, DeleteObjects) {
  for (const char* k : {"d/1", "d/2", "d/3", "e/1"}) put(k, "x");
  fake_.ClearRequests();
  ASSERT_FALSE(client_->DeleteObjects(ctx_, bucket_, {"d/1", "d/2", "d/3"}));
  EXPECT_TRUE(listAll("d/").empty());
  EXPECT_EQ(listAll("e/"), (std::vector<std::string>{"e/1"}));
  // s3rver may answer 500 to a batch of keys under one folder (it removes
  // the folder while deleting): the session retries, the same body again.
  auto posts = requestsFor("POST");
  ASSERT_FALSE(posts.empty());
  // The number of POSTs is left open because of the retries; what must hold is that each carries
  // the checksum and the same body as the first.
  for (const auto& p : posts) {
    EXPECT_FALSE(p.Header("Content-MD5").empty());  // checked by the front
    EXPECT_NE(p.body.find("<Quiet>true</Quiet>"), std::string::npos);
    EXPECT_EQ(p.body, posts[0].body);
  }

  // Per-key errors fail the call and name the keys.
  fake_.SetHandler([](const FakeRequest&) {
    // The second key is escaped in the XML, so the error has to name it decoded, as e/<2>.
    return FakeResponse::XML(
        "<DeleteResult><Error><Key>e/1</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
        "<Error><Key>e/&lt;2&gt;</Key><Code>InternalError</Code><Message>try again</Message></Error></DeleteResult>");
  });
  Error e = client_->DeleteObjects(ctx_, bucket_, {"e/1", "e/<2>"});
  ASSERT_TRUE(e);
  const auto* failed = e.As<DeleteObjectsError>();
  ASSERT_NE(failed, nullptr);
  ASSERT_EQ(failed->Errors().size(), 2u);
  EXPECT_EQ(e.Message(),
            "DeleteObjects: 2 keys not deleted: \"e/1\" (AccessDenied: Access Denied), \"e/<2>\" (InternalError: try "
            "again)");

  // Nothing to delete: no request; more than a batch: refused before sending.
  fake_.ClearRequests();
  EXPECT_FALSE(client_->DeleteObjects(ctx_, bucket_, {}));
  // The list of 101 keys must fail and the empty list must succeed, and the check below shows that
  // neither sent anything.
  EXPECT_TRUE(client_->DeleteObjects(ctx_, bucket_, std::vector<std::string>(101, "k")));
  EXPECT_TRUE(fake_.Requests().empty());
}

// s3rver normalises paths, so what goes out is checked at the front.
TEST_F(S3Test, KeysGoOutUnchangedAndSignedSo) {
  // Answers every request itself and echoes the target, so no object has to exist under these
  // keys.
  fake_.SetHandler([](const FakeRequest& r) {
    FakeResponse out;
    out.body = r.target;
    return out;
  });
  struct Case {
    const char* key;
    const char* path;
  };
  // Slashes and dots stay as they are, while reserved characters are percent-encoded: in "a b+%"
  // the space becomes %20, the plus %2B and the percent sign %25. An unescaped "?" or "#" would
  // end the path and address another key.
  const Case cases[] = {{"a/../b", "/a/../b"}, {"a//b", "/a//b"}, {"a/./b", "/a/./b"}, {"a b+%", "/a%20b%2B%25"},
                        {"../x", "/../x"},    {"k?x=1#f", "/k%3Fx%3D1%23f"}};
  for (const Case& c : cases) {
    auto got = client_->GetObject(ctx_, bucket_, c.key);
    ASSERT_TRUE(got.ok()) << c.key << ": " << got.error().Message();
    const FakeRequest r = fake_.Requests().back();
    EXPECT_EQ(r.target, "/" + bucket_ + c.path) << c.key;
    EXPECT_EQ(r.signature, Signature::kValid) << c.key;
  }
  // A slash in the bucket name would shift part of it into the key, so the call must fail.
  EXPECT_FALSE(client_->GetObject(ctx_, "bad/bucket", "k").ok());
}

// Owns a temporary file for one download: the constructor creates it open, the destructor closes
// and removes it.
class TempFile {
 public:
  TempFile() {
    // mkstemp writes the final name over the X's, so this has to be a writable array, and path_ is
    // copied from it afterwards.
    char path[] = "/tmp/ambry-download.XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string Contents() const {
    // Reads through a stream of its own, so the position of fd_ plays no part.
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  off_t Size() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return st.st_size;
  }

 private:
  int fd_;
  std::string path_;
};

// Makes n letters whose sequence shifts by one every 251 bytes, so that a part written at the
// wrong offset shows up. With 1000-byte parts, s[0] is 'a' and s[1000] is (7000 + 3) % 26 = 9,
// 'j'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST_F(S3Test, DownloadsInPartsAtTheirOffsets) {
  struct Case {
    const char* name;
    size_t size;
    DownloadOptions options;
    size_t gets;
  };
  // The last number is the GETs expected: 11 MiB and 3 bytes in 5 MiB parts need 3, 4500 bytes in
  // 1000-byte parts need 5. The empty object needs 2, a refused ranged request and then a plain
  // one.
  const Case cases[] = {
      {"default parts", (11u << 20) + 3, {}, 3},
      {"small parts, two at a time", 4500, {.part_size = 1000, .concurrency = 2}, 5},
      {"exactly one part", 1000, {.part_size = 1000, .concurrency = 5}, 1},
      {"empty object", 0, {}, 2},
  };
  // A range of an empty object cannot be satisfied; the service says so
  // (s3rver never answers such a request, so the front does).
  auto next = Forward();
  fake_.SetHandler([next](const FakeRequest& r) {
    // Matches the encoded path and only requests with a Range header, so the plain GET that
    // follows the 416 still reaches s3rver.
    if (r.method == "GET" && r.Path().ends_with("/dl/empty%20object") && r.HasHeader("Range")) {
      return FakeResponse::XMLError(416, "InvalidRange", "The requested range is not satisfiable");
    }
    return next(r);
  });
  for (const Case& c : cases) {
    const std::string body = pattern(c.size);
    const std::string key = std::string("dl/") + c.name;
    put(key, body);
    fake_.ClearRequests();
    TempFile file;
    auto got = DownloadObject(*client_, ctx_, bucket_, key, file.fd(), c.options);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, static_cast<int64_t>(c.size)) << c.name;
    // Comparing to a bool keeps megabytes of body out of the failure message.
    EXPECT_EQ(file.Contents() == body, true) << c.name;
    auto gets = requestsFor("GET");
    if (c.size == 0) {
      ASSERT_EQ(gets.size(), 2u);
      EXPECT_FALSE(gets[1].HasHeader("Range"));
    } else {
      EXPECT_EQ(gets.size(), c.gets) << c.name;
      EXPECT_FALSE(gets[0].HasHeader("If-Match"));
      // The first answer supplies the ETag, so the first request cannot carry If-Match, and all
      // later ones must carry the same value. Parts run at once and may be recorded in any order,
      // so their ranges are not checked by position.
      for (size_t i = 1; i < gets.size(); ++i) {
        EXPECT_FALSE(gets[i].Header("If-Match").empty()) << c.name;
        EXPECT_EQ(gets[i].Header("If-Match"), gets[1].Header("If-Match"));
      }
    }
  }
}

TEST_F(S3Test, FailedDownloadsLeaveNoHoles) {
  const std::string body = pattern(4500);
  put("f/obj", body);
  auto ranged = [](const FakeRequest& r, const std::string& range) { return r.Header("Range") == range; };
  struct Case {
    const char* name;
    std::function<std::optional<FakeResponse>(const FakeRequest&)> script;
    std::string code;  // of the failure; empty: any
  };
  // The object has 4500 bytes and is fetched in 1000-byte parts. A script that returns nullopt
  // leaves the request to s3rver.
  const Case cases[] = {
      {"object changed after the first part",
       [&](const FakeRequest& r) -> std::optional<FakeResponse> {
         if (ranged(r, "bytes=3000-3999")) {
           return FakeResponse::XMLError(412, "PreconditionFailed", "At least one of the preconditions failed.");
         }
         return std::nullopt;
       },
       "PreconditionFailed"},
      {"short part",
       [&](const FakeRequest& r) -> std::optional<FakeResponse> {
         if (!ranged(r, "bytes=2000-2999")) return std::nullopt;
         FakeResponse out;
         out.status = 206;
         // The headers claim the full range 2000-2999 while the body has 500 bytes, so the range
         // check passes and only the length check can catch it.
         out.body = body.substr(2000, 500);
         out.headers = {{"Content-Range", "bytes 2000-2999/4500"}, {"ETag", r.Header("If-Match")}};
         return out;
       },
       ""},
      {"missing object", [](const FakeRequest&) -> std::optional<FakeResponse> { return std::nullopt; }, "NoSuchKey"},
  };
  for (const Case& c : cases) {
    auto next = Forward();
    // The argument of value_or is evaluated in any case, so next(r) also runs for a scripted
    // request and its answer is dropped.
    fake_.SetHandler([&c, next](const FakeRequest& r) { return c.script(r).value_or(next(r)); });
    TempFile file;
    // Old content in the file makes the size check below meaningful even when the download fails
    // before writing a byte.
    ASSERT_EQ(::pwrite(file.fd(), "stale", 5, 0), 5);
    const std::string key = std::string_view(c.name) == "missing object" ? "f/none" : "f/obj";
    auto got = DownloadObject(*client_, ctx_, bucket_, key, file.fd(), {.part_size = 1000, .concurrency = 2});
    ASSERT_FALSE(got.ok()) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(ErrorCode(got.error()), c.code) << c.name << ": " << got.error().Message();
    }
    EXPECT_EQ(file.Size(), 0) << c.name;
  }
}

}  // namespace
}  // namespace lib::aws
