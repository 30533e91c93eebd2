/*
 * Keeps a response in memory, its status and headers fixed by the first WriteHeader or Write.
 */
#include "lib/http/response_writer.h"

namespace lib::http {

void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = pending_;
}

Error ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return Error();
}

}  // namespace lib::http
