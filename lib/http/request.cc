/*
 * Splits a request's target at its first '?', builds requests with in-memory bodies, and drains a
 * body by calling Read until it returns 0.
 */
#include "lib/http/request.h"

#include <cstring>

#include "lib/http/canonical_path.h"

namespace lib::http {

Result<size_t> StringBody::Read(char* buf, size_t n) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap; at the end k is 0, which tells
  // the caller to stop.
  const size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string_view Request::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::RawQuery() const {
  std::string_view t = target;
  const size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

Request MakeRequest(std::string method, std::string_view target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = CanonicalTarget(target);
  r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

Result<std::string> ReadAll(BodyReader& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    Result<size_t> n = body.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    // Checked before the append, so out never grows past limit; a body of exactly limit bytes
    // passes.
    if (out.size() + *n > limit) return errors::New("http: request body too large");
    out.append(buf, *n);
  }
}

}  // namespace lib::http
