// Failure values: every fallible call on a request path returns an `Error`
// (empty when it succeeded) or a `Result<T>`.
//
// An Error is a cheap-to-copy handle on an immutable failure. Failures can
// wrap a cause; `As<T>()` finds the first failure of type T along the chain
// and `Is()` compares against sentinel failures (such as "no rows").
// Thread-safe: Error values are immutable and may be shared across threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/format/format.h"

namespace lib::errors {

class Error;

// Base of every concrete failure type. Derive from it to carry structured
// data (an SQLSTATE, an error code) and find it later with Error::As<T>().
class Failure {
 public:
  virtual ~Failure() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, if any.
  virtual const Error* Unwrap() const { return nullptr; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const Failure> failure) : failure_(std::move(failure)) {}

  explicit operator bool() const { return failure_ != nullptr; }
  bool ok() const { return failure_ == nullptr; }

  // The whole message, causes included. Empty for no failure.
  std::string Message() const { return failure_ ? failure_->Message() : std::string(); }

  // The failure this value holds, nullptr when empty.
  const Failure* failure() const { return failure_.get(); }
  const Error* Unwrap() const { return failure_ ? failure_->Unwrap() : nullptr; }

  // The first failure along the cause chain that is a T, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr && e->failure_; e = e->Unwrap()) {
      if (const T* t = dynamic_cast<const T*>(e->failure_.get())) return t;
    }
    return nullptr;
  }

  // True when target (a sentinel) is this failure or one of its causes.
  bool Is(const Error& target) const {
    if (!target.failure_) return !failure_;
    for (const Error* e = this; e != nullptr && e->failure_; e = e->Unwrap()) {
      if (e->failure_ == target.failure_) return true;
    }
    return false;
  }

  // Makes a failure of type T from its constructor arguments.
  template <class T, class... A>
  static Error Make(A&&... args) {
    return Error(std::make_shared<const T>(std::forward<A>(args)...));
  }

 private:
  std::shared_ptr<const Failure> failure_;
};

// A failure that is just a message.
class TextFailure : public Failure {
 public:
  explicit TextFailure(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// A failure that puts its own text in front of a cause: "text: cause".
class WrappedFailure : public Failure {
 public:
  WrappedFailure(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override;
  const Error* Unwrap() const override { return &cause_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  Error cause_;
};

// A failure whose message was rendered with "%w": the message is complete and
// the cause stays attached.
class FormattedFailure : public Failure {
 public:
  FormattedFailure(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  const Error* Unwrap() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string message_;
  Error cause_;
};

inline Error New(std::string message) { return Error::Make<TextFailure>(std::move(message)); }

// The demangled type of the failure err holds ("lib::sql::pg::PgError"),
// the failure itself and not its causes; empty for no failure.
std::string FailureTypeName(const Error& err);

// "text: cause"; an empty cause gives an empty Error.
inline Error Wrap(Error cause, std::string text) {
  if (!cause) return cause;
  return Error::Make<WrappedFailure>(std::move(text), std::move(cause));
}

namespace detail {
inline const Error* FirstError() { return nullptr; }
template <class T, class... Rest>
const Error* FirstError(const T& first, const Rest&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) {
    if (first) return &first;
  }
  return FirstError(rest...);
}
}  // namespace detail

// A formatted failure; an Error argument (the "%w" operand) stays attached
// as the cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string message = lib::format::Sprintf(format, args...);
  const Error* cause = detail::FirstError(args...);
  return Error::Make<FormattedFailure>(std::move(message), cause ? *cause : Error());
}

}  // namespace lib::errors

namespace lib {
using errors::Error;
}  // namespace lib
