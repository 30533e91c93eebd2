// COPY ... FROM STDIN: rows are encoded in COPY text format into a buffer
// and sent in batches (PQputCopyData), then Finish ends the stream and the
// server loads them. Made by Tx::Copy, so a failed load leaves no rows.
// Not thread-safe: one task at a time; must not outlive its transaction.
#pragma once

#include <cstdint>
#include <string>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/pg/params.h"

namespace lib::sql::pg {

namespace detail {
class Session;
}

// Appends one row in COPY text format: tab-separated, newline-ended, NULL as
// \N, and backslash, tab, newline and carriage return escaped. Refuses a
// value with a 0 byte.
Error AppendCopyRow(std::string& out, const Params& values);

class CopyIn {
 public:
  // Bytes buffered before they are sent.
  static constexpr size_t kBatchBytes = 256 * 1024;

  CopyIn(detail::Session* session, Context ctx, int columns);
  CopyIn(CopyIn&& other) noexcept;
  CopyIn& operator=(CopyIn&& other) noexcept;
  CopyIn(const CopyIn&) = delete;
  CopyIn& operator=(const CopyIn&) = delete;
  ~CopyIn();  // aborts an unfinished load

  // Queues one row; it needs one value per column of the COPY statement.
  Error AddRow(const Params& values);
  // Sends the rest, ends the stream and returns the number of rows loaded.
  Result<int64_t> Finish();
  // Ends the stream with a failure: the server loads nothing.
  void Abort();

 private:
  Error Fail(Error err);

  detail::Session* session_ = nullptr;
  Context ctx_;
  uint64_t stream_id_ = 0;
  int columns_ = 0;
  std::string buf_;
  bool done_ = true;
};

}  // namespace lib::sql::pg
