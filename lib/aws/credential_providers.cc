/*
 * Gets AWS keys from a credentials file, from a token exchange with STS or from the instance
 * metadata service. Each source is a fetch function that does its whole job again when called and
 * returns keys with an optional expiry; the caching provider around it decides when to call it.
 * Fetches made on a session hold a shared pointer to its core, so those providers may outlive the
 * Session object. Settings are checked inside the fetch, so a bad set-up appears as an error of
 * Retrieve.
 */
#include "lib/aws/credential_providers.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lib/aws/detail/session_core.h"
#include "lib/aws/protocols.h"
#include "lib/errors/error.h"
#include "lib/http/headers.h"
#include "lib/http/percent_encode.h"

namespace lib::aws {

namespace secrets = lib::sql::secrets;

namespace {

// At most one caller runs fetch_ at a time: it sets refreshing_, and the others wait on done_.
// generation_ goes up when a fetch ends, so a waiter can tell that the one it waited for is over
// even if a new one has started. rt_ is a reference and must outlive the provider.
class cachingProvider final : public secrets::CredentialsProvider {
 public:
  cachingProvider(CredentialsFetch fetch, lib::runtime::Runtime& rt) : fetch_(std::move(fetch)), rt_(rt) {}

  Result<secrets::Credentials> Retrieve(const Context& ctx) override {
    std::unique_lock lock(mu_);
    while (true) {
      if (cached_ && fresh(*cached_)) return cached_->creds;
      if (!refreshing_) break;
      // Share the refresh under way; give up waiting when ctx ends.
      const uint64_t generation = generation_;
      // Both tests are needed: refreshing_ alone could be true again for a later refresh by the
      // time this thread gets the lock.
      while (refreshing_ && generation_ == generation) {
        if (ctx.Done()) return ctx.Err();
        // The end of ctx does not signal done_, so the wait is cut into 20 ms slices to look at
        // ctx again.
        done_.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (generation_ != generation) {
        if (cached_ && fresh(*cached_)) return cached_->creds;
        // With neither fresh keys nor an error, the refresh brought keys already inside the
        // window; the outer loop goes round and this caller waits again or fetches itself.
        if (last_error_) return last_error_;
      }
    }
    refreshing_ = true;
    // The fetch may do file or network work, so it runs unlocked; refreshing_ keeps others from
    // starting a second one meanwhile.
    lock.unlock();
    Result<ExpiringCredentials> got = fetch_(ctx);
    lock.lock();
    refreshing_ = false;
    ++generation_;
    if (got.ok()) {
      cached_ = *got;
      last_error_ = Error();
    } else {
      // Kept for callers already waiting. One that comes later finds refreshing_ false and fetches
      // again, so an error does not stick.
      last_error_ = got.error();
    }
    done_.notify_all();
    if (!got.ok()) return got.error();
    // Returned without the freshness test: keys with four minutes left still serve this caller,
    // while the next call fetches anew.
    return got->creds;
  }

 private:
  // Keys that expire at 01:00 are fresh while the wall clock is before 00:55 and stale from
  // 00:55:00 on.
  bool fresh(const ExpiringCredentials& c) const {
    return !c.expires || rt_.WallNow() + kRefreshWindow < *c.expires;
  }

  const CredentialsFetch fetch_;
  lib::runtime::Runtime& rt_;
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<ExpiringCredentials> cached_;  // guarded by mu_
  bool refreshing_ = false;                    // guarded by mu_
  uint64_t generation_ = 0;                    // guarded by mu_: refreshes ended
  Error last_error_;                           // guarded by mu_: of the last refresh
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Result<std::string> readFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Errorf("%s: cannot read %q", what, path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An unset variable counts as false, and so does "1"; " TRUE " counts as true.
bool isTrue(const std::optional<std::string>& v) { return v && lib::http::EqualFold(trim(*v), "true"); }

}  // namespace

std::shared_ptr<secrets::CredentialsProvider> NewCachingProvider(CredentialsFetch fetch, lib::runtime::Runtime& rt) {
  return std::make_shared<cachingProvider>(std::move(fetch), rt);
}

// Scans the whole text even after the profile is found, so a repeated section adds to the first
// and a repeated key takes its last value. The exception is aws_security_token, which fills the
// session token only while that is empty; aws_session_token replaces it in either order.
Result<secrets::Credentials> ParseSharedCredentials(std::string_view text, std::string_view profile) {
  secrets::Credentials c;
  bool in_profile = false, found = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // npos + 1 wraps to 0, so without this test a last line that has no newline would be read for
    // ever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // A header without its closing bracket is skipped and leaves the current section in force. A
      // lone "[" also stops here, so the size - 2 below cannot wrap.
      if (line.back() != ']') continue;
      std::string_view name = trim(line.substr(1, line.size() - 2));
      if (name.starts_with("profile ")) name = trim(name.substr(8));
      in_profile = name == profile;
      found = found || in_profile;
      continue;
    }
    if (!in_profile) continue;
    // Splits at the first '=', so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "aws_access_key_id") c.AccessKeyID = value;
    if (key == "aws_secret_access_key") c.SecretAccessKey = value;
    if (key == "aws_session_token" || (key == "aws_security_token" && c.SessionToken.empty())) c.SessionToken = value;
  }
  if (!found) return errors::Errorf("profile %q not found", profile);
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return errors::Errorf("profile %q has no aws_access_key_id or aws_secret_access_key", profile);
  }
  return c;
}

// The variables are read inside the fetch, not here. Since the keys carry no expiry, the first
// success is kept for good; after a failure the next call reads the variables and the file again,
// so a file created later is picked up.
std::shared_ptr<secrets::CredentialsProvider> NewSharedFileProvider(secrets::Getenv getenv, lib::runtime::Runtime& rt) {
  if (!getenv) getenv = secrets::ProcessGetenv;
  return NewCachingProvider(
      [getenv](const Context&) -> Result<ExpiringCredentials> {
        std::string path = getenv("AWS_SHARED_CREDENTIALS_FILE").value_or("");
        if (path.empty()) {
          const std::string home = getenv("HOME").value_or("");
          if (home.empty()) return errors::New("shared credentials file: neither AWS_SHARED_CREDENTIALS_FILE nor HOME is set");
          path = home + "/.aws/credentials";
        }
        std::string profile = getenv("AWS_PROFILE").value_or("");
        if (profile.empty()) profile = "default";
        Result<std::string> text = readFile(path, "shared credentials file");
        if (!text.ok()) return text.error();
        Result<secrets::Credentials> c = ParseSharedCredentials(*text, profile);
        if (!c.ok()) return errors::Wrap(c.error(), "shared credentials file " + path);
        return ExpiringCredentials{std::move(*c), std::nullopt};
      },
      rt);
}

namespace detail {

std::shared_ptr<secrets::CredentialsProvider> SessionCore::SharedCredentialsProvider() {
  return NewSharedFileProvider(options.getenv, runtime());
}

// Exchanges the content of the token file for temporary keys of the role. The arguments are copied
// into the fetch, since the views may be gone by the time it runs.
std::shared_ptr<secrets::CredentialsProvider> SessionCore::WebIdentityRoleProvider(std::string_view role_arn,
                                                                                   std::string_view session_name,
                                                                                   std::string_view token_file) {
  std::shared_ptr<SessionCore> core = shared_from_this();
  return NewCachingProvider(
      [core, role = std::string(role_arn), name = std::string(session_name),
       file = std::string(token_file)](const Context& ctx) -> Result<ExpiringCredentials> {
        if (role.empty() || file.empty()) {
          return errors::New("web identity: AWS_ROLE_ARN and AWS_WEB_IDENTITY_TOKEN_FILE must both be set");
        }
        // The token is rotated on disk: read it for every exchange.
        Result<std::string> token = readFile(file, "web identity token file");
        if (!token.ok()) return token.error();
        // trim does not remove newlines, so trailing ones are popped after it: "token-one\n" is
        // sent as "token-one".
        std::string t(trim(*token));
        while (!t.empty() && t.back() == '\n') t.pop_back();
        // The exchange is sent unsigned, because it is itself the step that obtains keys to sign
        // with.
        Session sts(core);
        auto doc = CallQuery(sts, kSTS, "AssumeRoleWithWebIdentity", "2011-06-15",
                             {{"RoleArn", role}, {"RoleSessionName", name.empty() ? "ambry" : name},
                              {"WebIdentityToken", t}},
                             ctx, /*anonymous=*/true);
        if (!doc.ok()) return errors::Wrap(doc.error(), "web identity");
        // In pugixml a missing element gives a null node whose children read as empty strings, so
        // an answer without Credentials ends at the check for empty keys.
        pugi::xml_node c = FindElement(**doc, "Credentials");
        ExpiringCredentials out;
        out.creds.AccessKeyID = c.child("AccessKeyId").text().as_string();
        out.creds.SecretAccessKey = c.child("SecretAccessKey").text().as_string();
        out.creds.SessionToken = c.child("SessionToken").text().as_string();
        if (out.creds.AccessKeyID.empty() || out.creds.SecretAccessKey.empty()) {
          return errors::New("web identity: the answer holds no credentials");
        }
        // A bad expiry fails the fetch: left unset, it would make the cache take these temporary
        // keys for long-term ones and never refresh them.
        Result<lib::runtime::WallTime> expires = ISO8601Time(c.child("Expiration").text().as_string());
        if (!expires.ok()) return errors::Wrap(expires.error(), "web identity: Expiration");
        out.expires = *expires;
        return out;
      },
      runtime());
}

// Makes three calls in order: a PUT for a metadata token, a GET for the role name and a GET for
// that role's keys, both GETs carrying the token. The first failure ends the fetch, so with a
// silent service it costs about one second, not three.
std::shared_ptr<secrets::CredentialsProvider> SessionCore::InstanceRoleProvider() {
  std::shared_ptr<SessionCore> core = shared_from_this();
  return NewCachingProvider(
      [core](const Context& ctx) -> Result<ExpiringCredentials> {
        const auto& env = core->getenv();
        if (isTrue(env("AWS_EC2_METADATA_DISABLED"))) {
          return errors::New("instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
        }
        std::string endpoint = env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("");
        if (endpoint.empty()) endpoint = "http://169.254.169.254";
        while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
        // Each call is bounded to a second, so hosts without the service
        // move on to the next provider quickly.
        auto call = [&](std::string method, std::string path, std::pair<std::string, std::string> header)
            -> Result<std::string> {
          auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(1));
          lib::http::ClientRequest r;
          r.method = std::move(method);
          r.url = endpoint + path;
          r.headers.Set(header.first, header.second);
          r.context = bounded;
          Result<lib::http::ClientResponse> got = core->options.transport->RoundTrip(std::move(r));
          cancel();
          if (!got.ok()) return errors::Wrap(got.error(), "instance metadata");
          if (got->status != 200) return errors::Errorf("instance metadata: %s answered %d", path, got->status);
          return std::move(got->body);
        };
        Result<std::string> token =
            call("PUT", "/latest/api/token", {"X-aws-ec2-metadata-token-ttl-seconds", "21600"});
        if (!token.ok()) return token.error();
        constexpr std::string_view kPath = "/latest/meta-data/iam/security-credentials/";
        Result<std::string> roles = call("GET", std::string(kPath), {"X-aws-ec2-metadata-token", *token});
        if (!roles.ok()) return roles.error();
        // Takes the first line of the list; without a newline, find gives npos and substr keeps
        // the whole body.
        std::string role(trim(std::string_view(*roles).substr(0, roles->find('\n'))));
        if (role.empty()) return errors::New("instance metadata: no instance role");
        Result<std::string> body = call("GET", std::string(kPath) + lib::http::PercentEncode(role),
                                        {"X-aws-ec2-metadata-token", *token});
        if (!body.ok()) return body.error();
        Result<lib::json::Value> doc = lib::json::Parse(*body);
        if (!doc.ok() || !doc->is_object()) return errors::New("instance metadata: the credentials are not JSON");
        // An answer without Code counts as a success; the key check below still applies to it.
        if (StringMember(*doc, "Code").value_or("Success") != "Success") {
          return errors::Errorf("instance metadata: credentials of role %q: %s", role,
                                StringMember(*doc, "Code").value_or(""));
        }
        ExpiringCredentials out;
        out.creds.AccessKeyID = StringMember(*doc, "AccessKeyId").value_or("");
        out.creds.SecretAccessKey = StringMember(*doc, "SecretAccessKey").value_or("");
        out.creds.SessionToken = StringMember(*doc, "Token").value_or("");
        if (out.creds.AccessKeyID.empty() || out.creds.SecretAccessKey.empty()) {
          return errors::New("instance metadata: the answer holds no credentials");
        }
        Result<lib::runtime::WallTime> expires = ISO8601Time(StringMember(*doc, "Expiration").value_or(""));
        if (!expires.ok()) return errors::Wrap(expires.error(), "instance metadata: Expiration");
        out.expires = *expires;
        return out;
      },
      runtime());
}

}  // namespace detail

}  // namespace lib::aws
