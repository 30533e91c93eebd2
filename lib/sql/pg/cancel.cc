/*
 * Sends a cancel request for a connection's statement without holding the caller past a given
 * limit. SendCancel shares a CancelRequest with a detached thread that makes the blocking PQcancel
 * call, then waits on the request's condition variable; whichever side lets go last frees it. A
 * process-wide counter caps the requests in flight.
 */
#include "lib/sql/pg/detail/cancel.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "lib/context/io_thread.h"

namespace lib::sql::pg::detail {

namespace {

std::atomic<int> inFlight{0};

struct CancelRequest {
  explicit CancelRequest(PGcancel* c) : cancel(c) {}
  ~CancelRequest() { PQfreeCancel(cancel); }
  CancelRequest(const CancelRequest&) = delete;
  CancelRequest& operator=(const CancelRequest&) = delete;

  PGcancel* const cancel;  // used by the helper only
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  bool sent = false;  // guarded by mu
};

}  // namespace

bool SendCancel(PGconn* conn, std::chrono::nanoseconds limit) {
  lib::AssertMayBlock("pg cancel");
  PGcancel* key = PQgetCancel(conn);
  if (key == nullptr) return false;
  auto request = std::make_shared<CancelRequest>(key);
  // The slot is taken before the test, so concurrent callers cannot slip past the cap together; a
  // refused one gives its slot back.
  if (inFlight.fetch_add(1) >= kMaxCancelsInFlight) {
    inFlight.fetch_sub(1);
    return false;
  }
  try {
    // Detached on purpose: PQcancel cannot be interrupted, and the request
    // it holds is its own.
    std::thread([request] {
      char errbuf[256];
      const bool sent = PQcancel(request->cancel, errbuf, sizeof errbuf) != 0;
      {
        std::lock_guard lock(request->mu);
        request->done = true;
        request->sent = sent;
      }
      request->cv.notify_all();
      inFlight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    inFlight.fetch_sub(1);
    return false;
  }
  std::unique_lock lock(request->mu);
  request->cv.wait_for(lock, limit, [&] { return request->done; });
  // After a timeout done is still false, so the result is false even if the server answers later.
  return request->done && request->sent;
}

int CancelsInFlight() { return inFlight.load(); }

}  // namespace lib::sql::pg::detail
