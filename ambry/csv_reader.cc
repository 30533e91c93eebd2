/*
 * Reads CSV rows one at a time from an HTTP body without loading all of it. peek, peekSecond and
 * get hand out bytes from a fixed buffer and refill it when it runs out; Read builds the fields
 * from them. End of input and read errors both show up as -1, and err_ tells them apart.
 */
#include "ambry/csv_reader.h"

#include "lib/errors/error.h"

namespace ambry {

namespace {
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

CSVReader::CSVReader(lib::http::BodyReader& body, size_t maxRowBytes) : body_(body), maxRowBytes_(maxRowBytes) {
  buf_.resize(kReadChunk);
}

int CSVReader::peek() {
  if (pos_ == end_) {
    if (eof_ || err_) return -1;
    lib::Result<size_t> n = body_.Read(buf_.data(), buf_.size());
    if (!n) {
      err_ = n.error();
      return -1;
    }
    pos_ = 0;
    end_ = *n;
    if (end_ == 0) {
      eof_ = true;
      return -1;
    }
  }
  // The cast keeps bytes from 128 up positive, so none equals the -1 for end or error.
  return static_cast<unsigned char>(buf_[pos_]);
}

int CSVReader::peekSecond() {
  if (peek() < 0) return -1;
  if (pos_ + 1 == end_) {
    // The current byte moves to the front before the read, so a CR at the end of one chunk can be
    // seen together with the LF of the next.
    buf_[0] = buf_[pos_];
    pos_ = 0;
    end_ = 1;
    if (eof_ || err_) return -1;
    lib::Result<size_t> n = body_.Read(buf_.data() + 1, buf_.size() - 1);
    if (!n) {
      err_ = n.error();
      return -1;
    }
    if (*n == 0) {
      eof_ = true;
      return -1;
    }
    end_ += *n;
  }
  return static_cast<unsigned char>(buf_[pos_ + 1]);
}

int CSVReader::get() {
  const int c = peek();
  if (c >= 0) ++pos_;
  return c;
}

lib::Error CSVReader::failure(std::string_view what) const {
  return lib::errors::Errorf("parse error on line %d: %s", nextLine_, what);
}

lib::Result<bool> CSVReader::Read(std::vector<std::string>& fields) {
  fields.clear();
  // Empty lines are skipped.
  for (;;) {
    const int c = peek();
    if (c < 0) {
      if (err_) return err_;
      return false;
    }
    if (c == '\n') {
      ++pos_;
      ++nextLine_;
      continue;
    }
    if (c == '\r' && peekSecond() == '\n') {
      pos_ += 2;
      ++nextLine_;
      continue;
    }
    break;
  }
  // nextLine_ moves on at quoted line breaks; line_ keeps the line the row starts on.
  line_ = nextLine_;
  size_t rowBytes = 0;
  bool rowEnded = false;
  while (!rowEnded) {
    // The line a, gives two fields, the second empty, because a comma starts another pass.
    std::string& field = fields.emplace_back();
    if (peek() == '"') {
      ++pos_;
      for (;;) {
        const int c = get();
        if (c < 0) {
          if (err_) return err_;
          return failure("extraneous or missing \" in quoted-field");
        }
        if (c == '"') {
          // Two quotes stand for one: "a""b" gives a"b. A single one closes the field.
          if (peek() == '"') {
            ++pos_;
            field.push_back('"');
            continue;
          }
          break;
        }
        if (c == '\n') ++nextLine_;
        if (c == '\r' && peek() == '\n') continue;  // CRLF inside quotes is LF
        field.push_back(static_cast<char>(c));
        if (++rowBytes > maxRowBytes_) return failure("row too large");
      }
      // Only a comma, a line end or the end of input may follow the closing quote; "a"b fails.
      const int after = get();
      if (after == ',') continue;
      if (after < 0) {
        if (err_) return err_;
        rowEnded = true;
      } else if (after == '\n') {
        ++nextLine_;
        rowEnded = true;
      } else if (after == '\r' && peek() == '\n') {
        ++pos_;
        ++nextLine_;
        rowEnded = true;
      } else {
        return failure("extraneous or missing \" in quoted-field");
      }
      continue;
    }
    for (;;) {
      // The bytes up to the next special one go in at once.
      size_t run = pos_;
      while (run < end_) {
        const char ch = buf_[run];
        if (ch == ',' || ch == '\n' || ch == '\r' || ch == '"') break;
        ++run;
      }
      field.append(buf_, pos_, run - pos_);
      rowBytes += run - pos_;
      pos_ = run;
      if (rowBytes > maxRowBytes_) return failure("row too large");
      if (pos_ == end_) {
        // peek refills the buffer here, so a field can span chunks; run is then taken anew from
        // pos_.
        if (peek() >= 0) continue;
        if (err_) return err_;
        rowEnded = true;
        break;
      }
      const char c = buf_[pos_++];
      if (c == ',') break;
      if (c == '\n') {
        ++nextLine_;
        rowEnded = true;
        break;
      }
      if (c == '"') return failure("bare \" in non-quoted-field");
      if (c == '\r') {
        // CR ends the row only before LF; alone it is kept as data.
        if (peek() == '\n') {
          ++pos_;
          ++nextLine_;
          rowEnded = true;
          break;
        }
        field.push_back('\r');
        ++rowBytes;
      }
    }
  }
  const int n = static_cast<int>(fields.size());
  // Negative until the first row sets the count; if that row has 3 fields, a later one with 2 is
  // an error.
  if (fieldsPerRow_ < 0) {
    fieldsPerRow_ = n;
  } else if (n != fieldsPerRow_) {
    return lib::errors::Errorf("record on line %d: wrong number of fields", line_);
  }
  return true;
}

}  // namespace ambry
