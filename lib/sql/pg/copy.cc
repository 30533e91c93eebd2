/*
 * Encodes rows into a buffer and streams them over a borrowed session. AddRow sends the buffer
 * whenever it reaches the batch size; Finish sends the remainder, ends the stream and reads the
 * server's verdict. Failed sends, destruction and move assignment all go through Abort, which does
 * nothing once done_ is set. The stream id taken at construction ties the object to its own
 * statement, so it leaves the session alone once a later one has started.
 */
#include "lib/sql/pg/copy.h"

#include <array>
#include <utility>

#include "lib/sql/pg/detail/session.h"
#include "lib/sql/pg/errors.h"

namespace lib::sql::pg {

namespace {

// The letter after the backslash for bytes that COPY text needs escaped.
constexpr auto kCopyEscape = [] {
  std::array<char, 256> t{};
  t['\\'] = '\\';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\r'] = 'r';
  return t;
}();

}  // namespace

Error AppendCopyRow(std::string& out, const Params& values) {
  const size_t start = out.size();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back('\t');
    if (!values[i]) {
      // Written past the escaping loop, so it stays distinct from a value whose text is \N, which
      // comes out as \\N.
      out += "\\N";
      continue;
    }
    const std::string& v = *values[i];
    if (Error err = CheckNoZeroByte(v, "COPY value ", i + 1)) {
      // Cuts off the partial row; rows already buffered stay whole and the load can go on.
      out.resize(start);
      return err;
    }
    // One pass over the bytes: documents are long and rarely need escapes.
    const char* run = v.data();
    const char* const end = run + v.size();
    for (const char* p = run; p < end; ++p) {
      // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
      const char escaped = kCopyEscape[static_cast<unsigned char>(*p)];
      if (escaped == 0) continue;
      // For a, tab, b: appends a, then backslash and t; run moves to b, which the final append
      // copies.
      out.append(run, p);
      out.push_back('\\');
      out.push_back(escaped);
      run = p + 1;
    }
    out.append(run, end);
  }
  out.push_back('\n');
  return Error();
}

CopyIn::CopyIn(detail::Session* session, Context ctx, int columns)
    : session_(session), ctx_(std::move(ctx)), stream_id_(session->stream_id()), columns_(columns), done_(false) {
  buf_.reserve(kBatchBytes + 4096);
}

// The member defaults matter here: done_ starts true, so the assignment's Abort returns at once.
CopyIn::CopyIn(CopyIn&& other) noexcept { *this = std::move(other); }

CopyIn& CopyIn::operator=(CopyIn&& other) noexcept {
  if (this != &other) {
    Abort();
    session_ = std::exchange(other.session_, nullptr);
    ctx_ = std::move(other.ctx_);
    stream_id_ = other.stream_id_;
    columns_ = other.columns_;
    buf_ = std::move(other.buf_);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

CopyIn::~CopyIn() { Abort(); }

Error CopyIn::Fail(Error err) {
  Abort();
  return err;
}

Error CopyIn::AddRow(const Params& values) {
  // done_ is tested first because a moved-from object has a null session_.
  if (done_ || session_->stream_id() != stream_id_) return errors::New("pg: COPY has already ended");
  if (static_cast<int>(values.size()) != columns_) {
    return errors::Errorf("pg: COPY row has %d values for %d columns", values.size(), columns_);
  }
  if (Error err = AppendCopyRow(buf_, values)) return err;
  if (buf_.size() >= kBatchBytes) {
    if (Error err = session_->PutCopyData(ctx_, buf_)) return Fail(err);
    buf_.clear();
  }
  return Error();
}

Result<int64_t> CopyIn::Finish() {
  if (done_ || session_->stream_id() != stream_id_) return errors::New("pg: COPY has already ended");
  if (!buf_.empty()) {
    if (Error err = session_->PutCopyData(ctx_, buf_)) return Fail(err);
    buf_.clear();
  }
  if (Error err = session_->PutCopyEnd(ctx_, nullptr, true)) return Fail(err);
  done_ = true;
  int64_t rows = 0;
  Error first;
  // Reads on after a failed result, keeping the first error, since libpq accepts no new command
  // until the results run out.
  for (;;) {
    Result<detail::ResultPtr> r = session_->GetResult(ctx_);
    if (!r) {
      if (!first) first = r.error();
      break;
    }
    if (*r == nullptr) break;
    if (Error err = session_->ResultError(r->get())) {
      if (!first) first = session_->Observe(err);
    } else if (const char* n = PQcmdTuples(r->get()); n != nullptr && *n != '\0') {
      rows = std::strtoll(n, nullptr, 10);
    }
  }
  session_->SetBusy(false);
  if (first) return first;
  return rows;
}

void CopyIn::Abort() {
  if (done_) return;
  done_ = true;
  buf_.clear();
  if (session_ == nullptr || session_->stream_id() != stream_id_ || !session_->busy()) return;
  if (!session_->broken()) {
    // A fresh context, because ctx_ may already have ended.
    auto [ctx, cancel] = detail::CleanupContext();
    if (session_->PutCopyEnd(ctx, "COPY abandoned by the client", false) || session_->Drain(ctx, false)) {
      session_->MarkBroken();
    }
    cancel();
  }
  session_->SetBusy(false);
}

}  // namespace lib::sql::pg
