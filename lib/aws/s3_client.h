// The object-store client: ListObjectsV2 (one page, or every page following
// NextContinuationToken), DeleteObjects (at most 100 keys, quiet, with
// Content-MD5; any per-key error fails the call and names the keys) and
// ranged GetObject. Keys go out exactly as given, each path segment
// percent-encoded ("a/../b" stays "a/../b"), and are signed so. Buckets are
// addressed by path on a configured endpoint, else by host name.
// Thread-safe: calls may run concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/aws/session.h"

namespace lib::aws {

struct S3Object {
  std::string Key;
  int64_t Size = 0;
  std::string ETag;
};

struct ListObjectsPage {
  std::vector<S3Object> Contents;
  bool IsTruncated = false;
  std::string NextContinuationToken;
};

struct GetObjectOptions {
  // "bytes=0-9"; empty: the whole object.
  std::string range = {};
  // Answered only while the object's ETag is this one; empty: always.
  std::string if_match = {};
};

struct GetObjectOutput {
  int status = 0;  // 200, or 206 for a range
  std::string Body;
  std::string ETag;
  // From Content-Range "bytes first-last/total" of a ranged answer.
  std::optional<int64_t> RangeFirst, RangeLast, TotalSize;
};

// The keys DeleteObjects could not delete, each with the service's code and
// message.
class DeleteObjectsError : public lib::errors::Failure {
 public:
  struct KeyError {
    std::string Key, Code, Message;
  };
  explicit DeleteObjectsError(std::vector<KeyError> errors) : errors_(std::move(errors)) {}
  std::string Message() const override;
  const std::vector<KeyError>& Errors() const { return errors_; }

 private:
  std::vector<KeyError> errors_;
};

inline constexpr size_t kMaxDeleteKeys = 100;

class S3Client {
 public:
  explicit S3Client(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  // One page under prefix; max_keys 0 leaves the page size to the service.
  Result<ListObjectsPage> ListObjectsV2(const Context& ctx, std::string_view bucket, std::string_view prefix,
                                        std::string_view continuation_token = {}, int max_keys = 0) const;
  // Every page under prefix, handed to page in order; its failure stops the
  // listing and is returned.
  Error ListAllObjects(const Context& ctx, std::string_view bucket, std::string_view prefix,
                       const std::function<Error(const ListObjectsPage&)>& page, int max_keys = 0) const;
  // Deletes up to kMaxDeleteKeys keys in one request; none: no request.
  Error DeleteObjects(const Context& ctx, std::string_view bucket, const std::vector<std::string>& keys) const;
  Result<GetObjectOutput> GetObject(const Context& ctx, std::string_view bucket, std::string_view key,
                                    const GetObjectOptions& options = {}) const;

  // The URL of bucket (and key) on the session's endpoint.
  Result<std::string> ObjectURL(std::string_view bucket, std::string_view key) const;
  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  const std::shared_ptr<Session> session_;
};

// Each "/"-separated segment of key percent-encoded, the separators kept.
std::string EncodeKeyPath(std::string_view key);

}  // namespace lib::aws
