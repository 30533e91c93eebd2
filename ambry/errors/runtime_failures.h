// Failures that the API runtime (router, binders) raises before a handler
// runs; ServeError answers them. Validation failures and failure lists are
// the models' kinds (models/validation.h).
// Thread-safe: failures are immutable values.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/errors/error.h"

namespace ambry::errors {

// A runtime failure with an HTTP-like numeric code (404 for no route).
class APIFailure : public lib::errors::Failure {
 public:
  APIFailure(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int Code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

// The matched path does not allow the request's method.
class MethodNotAllowedFailure : public APIFailure {
 public:
  MethodNotAllowedFailure(std::vector<std::string> allowed, std::string message)
      : APIFailure(405, std::move(message)), allowed_(std::move(allowed)) {}
  const std::vector<std::string>& Allowed() const { return allowed_; }

 private:
  std::vector<std::string> allowed_;
};

// A request value (body or parameter) that could not be read.
class ParseFailure : public APIFailure {
 public:
  ParseFailure(std::string name, std::string in, std::string message, lib::Error reason = {})
      : APIFailure(400, std::move(message)), name_(std::move(name)), in_(std::move(in)), reason_(std::move(reason)) {}
  const std::string& Name() const { return name_; }
  const std::string& In() const { return in_; }
  const lib::Error* Unwrap() const override { return reason_ ? &reason_ : nullptr; }

 private:
  std::string name_;
  std::string in_;
  lib::Error reason_;
};

}  // namespace ambry::errors
