// Test helper: request bodies that arrive in small pieces, fail part way,
// fail to close, or are generated as they are read (so a test can stream a
// large body without holding it). Not thread-safe: one reader per test.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "lib/errors/error.h"
#include "lib/http/request.h"

namespace ambry::testing {

// Hands out text at most chunk bytes per read; after failAt bytes (when
// set) every read fails.
class PieceBody : public lib::http::BodyReader {
 public:
  explicit PieceBody(std::string text, size_t chunk = 7, size_t failAt = std::string::npos)
      : text_(std::move(text)), chunk_(chunk), failAt_(failAt) {}

  lib::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= failAt_) return lib::errors::New("connection reset by peer");
    size_t k = std::min({n, chunk_, text_.size() - pos_});
    if (failAt_ != std::string::npos) k = std::min(k, failAt_ - pos_);
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  lib::Error Close() override {
    ++closed;
    return closeError;
  }

  int closed = 0;
  lib::Error closeError;

 private:
  std::string text_;
  size_t chunk_;
  size_t failAt_;
  size_t pos_ = 0;
};

// A body made of a head, count pieces made by piece(i) and a tail, produced
// as it is read.
class GeneratedBody : public lib::http::BodyReader {
 public:
  GeneratedBody(std::string head, size_t count, std::function<std::string(size_t)> piece, std::string tail)
      : pending_(std::move(head)), count_(count), piece_(std::move(piece)), tail_(std::move(tail)) {}

  lib::Result<size_t> Read(char* buf, size_t n) override {
    while (pos_ == pending_.size()) {
      if (next_ < count_) {
        pending_ = piece_(next_++);
      } else if (!tailSent_) {
        pending_ = tail_;
        tailSent_ = true;
      } else {
        return size_t{0};
      }
      pos_ = 0;
    }
    const size_t k = std::min(n, pending_.size() - pos_);
    std::memcpy(buf, pending_.data() + pos_, k);
    pos_ += k;
    produced += k;
    return k;
  }

  size_t produced = 0;

 private:
  std::string pending_;
  size_t pos_ = 0;
  size_t count_;
  size_t next_ = 0;
  std::function<std::string(size_t)> piece_;
  std::string tail_;
  bool tailSent_ = false;
};

}  // namespace ambry::testing
