/*
 * Builds object-store requests, sends them through the session and turns XML or header answers
 * into structs. Every operation gets its address from ObjectURL, which checks the bucket name
 * first; listing and deleting pass an empty key and append their query to the bucket's URL.
 * ListAllObjects drives ListObjectsV2 page by page with the token of the page before. Failures of
 * the session come back unchanged, while malformed answers become errors naming the operation.
 */
#include "lib/aws/s3_client.h"

#include <openssl/evp.h>

#include <charconv>

#include "lib/aws/protocols.h"
#include "lib/aws/service_error.h"
#include "lib/base64/base64.h"
#include "lib/errors/error.h"
#include "lib/http/percent_encode.h"

namespace lib::aws {

namespace {

using lib::http::PercentEncode;

// The name goes unescaped into a host name or path, so characters such as "/", "?" and "@" must
// not get through. An empty Error means success and tests as false.
Error checkBucket(std::string_view bucket) {
  if (bucket.empty() || bucket.size() > 255) return errors::Errorf("bucket %q: not a bucket name", bucket);
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_')) {
      return errors::Errorf("bucket %q: not a bucket name", bucket);
    }
  }
  return Error();
}

// Works on one input character at a time, so the "&" of an entity it has just written is not
// escaped again: "a&<b" becomes "a&amp;&lt;b".
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Encodes the 16 raw digest bytes, not their hex text, as Content-MD5 requires; the result has 24
// characters.
std::string base64Md5(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_md5(), nullptr);
  return lib::base64::EncodeBase64(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The whole text must be a number: empty text, "12x" and values beyond int64_t all fail.
bool parseInt(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "bytes 0-9/100"
bool parseContentRange(std::string_view v, GetObjectOutput& out) {
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  // For "0-9/100" the dash is at 1 and the slash at 3, so the pieces are "0", "9" and "100". An
  // unknown total, written "*", does not parse and fails the call.
  const size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
  int64_t first, last, total;
  if (!parseInt(v.substr(0, dash), first) || !parseInt(v.substr(dash + 1, slash - dash - 1), last) ||
      !parseInt(v.substr(slash + 1), total)) {
    return false;
  }
  // Written only once all three numbers have parsed, so a refused header leaves out unchanged.
  out.RangeFirst = first;
  out.RangeLast = last;
  out.TotalSize = total;
  return true;
}

}  // namespace

// One failed key "a" gives: DeleteObjects: 1 keys not deleted: "a" (code: message); further ones
// follow after commas.
std::string DeleteObjectsError::Message() const {
  std::string out = "DeleteObjects: " + std::to_string(errors_.size()) + " keys not deleted:";
  for (size_t i = 0; i < errors_.size(); ++i) {
    out += i == 0 ? " " : ", ";
    out += lib::format::Sprintf("%q (%s: %s)", errors_[i].Key, errors_[i].Code, errors_[i].Message);
  }
  return out;
}

std::string EncodeKeyPath(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 16);
  while (true) {
    const size_t slash = key.find('/');
    // On the last segment slash is npos and substr takes all that is left. Empty segments survive,
    // so "a//b" stays "a//b", and an empty key gives an empty path.
    out += PercentEncode(key.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    key.remove_prefix(slash + 1);
  }
  return out;
}

Result<std::string> S3Client::ObjectURL(std::string_view bucket, std::string_view key) const {
  if (Error e = checkBucket(bucket)) return e;
  Result<Endpoint> endpoint = session_->ServiceEndpoint(kS3);
  if (!endpoint.ok()) return endpoint.error();
  std::string url;
  // A dotted bucket also goes into the path, because the service's wildcard certificate covers a
  // single label before the region's host, and "a.b" would add two.
  if (endpoint->overridden || bucket.find('.') != std::string_view::npos) {
    url = endpoint->url + "/" + std::string(bucket);
  } else {
    // https://s3.<region>... becomes https://<bucket>.s3.<region>...
    url = "https://" + std::string(bucket) + "." + endpoint->url.substr(std::string_view("https://").size());
  }
  // The slash is added even for an empty key, so bucket-level callers can append "?..." directly.
  url += "/" + EncodeKeyPath(key);
  return url;
}

Result<ListObjectsPage> S3Client::ListObjectsV2(const Context& ctx, std::string_view bucket, std::string_view prefix,
                                                std::string_view continuation_token, int max_keys) const {
  Result<std::string> url = ObjectURL(bucket, "");
  if (!url.ok()) return url.error();
  lib::http::ClientRequest r;
  r.method = "GET";
  r.url = *url + "?list-type=2&prefix=" + PercentEncode(prefix);
  // Tokens are opaque and may hold characters with a meaning in a query, so they are encoded like
  // any value.
  if (!continuation_token.empty()) r.url += "&continuation-token=" + PercentEncode(continuation_token);
  if (max_keys > 0) r.url += "&max-keys=" + std::to_string(max_keys);
  r.context = ctx;
  Result<lib::http::ClientResponse> got = session_->Send({&kS3, "ListObjectsV2"}, std::move(r));
  if (!got.ok()) return got.error();
  pugi::xml_document doc;
  if (!doc.load_buffer(got->body.data(), got->body.size())) return errors::New("ListObjectsV2: the answer is not XML");
  pugi::xml_node result = FindElement(doc, "ListBucketResult");
  // Without this check, XML of another kind would pass for an empty listing.
  if (!result) return errors::New("ListObjectsV2: the answer holds no ListBucketResult");
  ListObjectsPage page;
  for (const pugi::xml_node& c : result.children("Contents")) {
    S3Object o;
    o.Key = c.child("Key").text().as_string();
    o.Size = c.child("Size").text().as_llong();
    o.ETag = c.child("ETag").text().as_string();
    page.Contents.push_back(std::move(o));
  }
  // A missing IsTruncated reads as false, which makes this the last page.
  page.IsTruncated = std::string_view(result.child("IsTruncated").text().as_string()) == "true";
  page.NextContinuationToken = result.child("NextContinuationToken").text().as_string();
  return page;
}

Error S3Client::ListAllObjects(const Context& ctx, std::string_view bucket, std::string_view prefix,
                               const std::function<Error(const ListObjectsPage&)>& page, int max_keys) const {
  std::string token;
  while (true) {
    Result<ListObjectsPage> got = ListObjectsV2(ctx, bucket, prefix, token, max_keys);
    if (!got.ok()) return got.error();
    // The page is handed over before the truncation checks, so the callback may already have
    // handled several pages when the listing fails. Three pages take three requests, with the
    // tokens empty, then that of page one, then that of page two.
    if (Error e = page(*got)) return e;
    if (!got->IsTruncated) return Error();
    // A truncated page must say where the next one starts; anything else
    // would list the same page for ever.
    if (got->NextContinuationToken.empty() || got->NextContinuationToken == token) {
      return errors::New("ListObjectsV2: a truncated page without a new continuation token");
    }
    token = std::move(got->NextContinuationToken);
  }
}

Error S3Client::DeleteObjects(const Context& ctx, std::string_view bucket, const std::vector<std::string>& keys) const {
  // Returns before the bucket is checked, so an empty list succeeds whatever the bucket.
  if (keys.empty()) return Error();
  if (keys.size() > kMaxDeleteKeys) {
    return errors::Errorf("DeleteObjects: %d keys, at most %d in one request", keys.size(), kMaxDeleteKeys);
  }
  Result<std::string> url = ObjectURL(bucket, "");
  if (!url.ok()) return url.error();
  lib::http::ClientRequest r;
  r.method = "POST";
  r.url = *url + "?delete";
  r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>";
  for (const auto& k : keys) r.body += "<Object><Key>" + xmlEscape(k) + "</Key></Object>";
  r.body += "</Delete>";
  r.headers.Set("Content-Type", "application/xml");
  // Must follow the closing tag: the digest has to cover the body exactly as sent.
  r.headers.Set("Content-MD5", base64Md5(r.body));
  r.context = ctx;
  Result<lib::http::ClientResponse> got = session_->Send({&kS3, "DeleteObjects"}, std::move(r));
  if (!got.ok()) return got.error();
  pugi::xml_document doc;
  if (!doc.load_buffer(got->body.data(), got->body.size())) return errors::New("DeleteObjects: the answer is not XML");
  std::vector<DeleteObjectsError::KeyError> failed;
  // In quiet mode the answer lists only the keys that failed, so no Error entries means that all
  // were deleted.
  for (const pugi::xml_node& e : FindElement(doc, "DeleteResult").children("Error")) {
    failed.push_back({e.child("Key").text().as_string(), e.child("Code").text().as_string(),
                      e.child("Message").text().as_string()});
  }
  // The request is not all or nothing: keys missing from this list are already gone when the error
  // is returned.
  if (!failed.empty()) return Error::Make<DeleteObjectsError>(std::move(failed));
  return Error();
}

Result<GetObjectOutput> S3Client::GetObject(const Context& ctx, std::string_view bucket, std::string_view key,
                                            const GetObjectOptions& options) const {
  Result<std::string> url = ObjectURL(bucket, key);
  if (!url.ok()) return url.error();
  lib::http::ClientRequest r;
  r.method = "GET";
  r.url = *url;
  if (!options.range.empty()) r.headers.Set("Range", options.range);
  if (!options.if_match.empty()) r.headers.Set("If-Match", options.if_match);
  r.context = ctx;
  Result<lib::http::ClientResponse> got = session_->Send({&kS3, "GetObject"}, std::move(r));
  if (!got.ok()) return got.error();
  GetObjectOutput out;
  out.status = got->status;
  out.ETag = std::string(got->headers.Get("ETag"));
  // Only a 206 carries a range to parse. A 200 leaves the three range fields unset, even when a
  // range was asked for, so callers should look at status.
  if (got->status == 206 && !parseContentRange(got->headers.Get("Content-Range"), out)) {
    return errors::Errorf("GetObject: bad Content-Range %q", got->headers.Get("Content-Range"));
  }
  out.Body = std::move(got->body);
  return out;
}

}  // namespace lib::aws
