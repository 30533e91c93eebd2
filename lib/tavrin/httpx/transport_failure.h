// The failure of an HTTP exchange that got no response, by kind, so the
// retry rule and the error conversions can tell a refused dial from an
// untrusted certificate.
// Thread-safe: immutable values.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace lib::tavrin::httpx {

enum class TransportFailureKind {
  kDial,              // name lookup or connection failed
  kTimeout,           // the attempt's time ran out
  kCertificate,       // the server's certificate is not trusted or fails verification
  kTooManyRedirects,
  kUnsupportedScheme,  // a URL or redirect to a scheme that is not allowed
  kInvalidHeader,
  kOther,
};

class TransportFailure : public errors::Failure {
 public:
  TransportFailure(TransportFailureKind kind, std::string method, std::string url, std::string what)
      : kind_(kind), method_(std::move(method)), url_(std::move(url)), what_(std::move(what)) {}
  // `METHOD "url": what`, the URL without its query.
  std::string Message() const override;
  TransportFailureKind kind() const { return kind_; }
  // A failure worth another attempt later (dials and time-outs).
  bool Temporary() const { return kind_ == TransportFailureKind::kDial || kind_ == TransportFailureKind::kTimeout; }

 private:
  TransportFailureKind kind_;
  std::string method_;
  std::string url_;
  std::string what_;
};

}  // namespace lib::tavrin::httpx
