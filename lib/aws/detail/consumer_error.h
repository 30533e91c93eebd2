// A service's fault as the error type a consumer of one client declares
// (the RDS client's sqlx::RdsServiceError, the secrets client's
// secrets::ServiceError), keeping the service's own error as its cause.
// Used by the clients' .cc files only.
#pragma once

#include <string>
#include <utility>

#include "lib/aws/service_error.h"
#include "lib/errors/error.h"

namespace lib::aws::detail {

// Consumer is built from the service's code and message.
template <class Consumer>
class consumerError final : public Consumer {
 public:
  explicit consumerError(Error cause)
      : Consumer(std::string(ErrorCode(cause)), cause.As<aws::ServiceError>()->ServiceMessage()),
        cause_(std::move(cause)) {}
  const Error* Unwrap() const override { return &cause_; }

 private:
  Error cause_;
};

// err as a Consumer when it is a service's fault; any other error as it is.
template <class Consumer>
Error AsConsumerError(Error err) {
  if (err.As<aws::ServiceError>() == nullptr) return err;
  return Error::Make<consumerError<Consumer>>(std::move(err));
}

}  // namespace lib::aws::detail
