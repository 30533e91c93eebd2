// CSVReader: reads CSV rows from a request body as RFC 4180 describes them
// (comma separator, fields in double quotes with "" for a quote), buffered,
// one row at a time. Empty lines are skipped, leading spaces kept, a CR
// before LF dropped; a quote inside an unquoted field, text after a closing
// quote and an unclosed quote are failures, and so is a row with another
// number of fields than the first one.
// Not thread-safe: one per body, used by one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/errors/result.h"
#include "lib/http/request.h"

namespace ambry {

// The largest row accepted, in bytes of its fields.
inline constexpr size_t kMaxImportRowBytes = 64u << 20;

class CSVReader {
 public:
  explicit CSVReader(lib::http::BodyReader& body, size_t maxRowBytes = kMaxImportRowBytes);

  // The next row into fields; false at the end of the body. A read failure
  // is returned as it is.
  lib::Result<bool> Read(std::vector<std::string>& fields);

  // Line of the last row read (from 1).
  int64_t line() const { return line_; }

 private:
  // The next byte, or -1 at the end (or on a read failure, kept in err_).
  int get();
  int peek();
  // The byte after the next one, leaving both unread.
  int peekSecond();
  lib::Error failure(std::string_view what) const;

  lib::http::BodyReader& body_;
  const size_t maxRowBytes_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  lib::Error err_;
  int64_t line_ = 0;
  int64_t nextLine_ = 1;
  int fieldsPerRow_ = -1;  // set by the first row
};

}  // namespace ambry
