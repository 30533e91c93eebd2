// Marks the threads that run the network event loop, which must never
// block. Blocking waits (pool acquire, database waits, response backpressure,
// body reads) call AssertMayBlock first; in debug builds a call on an I/O
// thread aborts, in release builds it costs nothing.
// Thread-safe: the mark is per thread.
#pragma once

namespace lib {

namespace io_thread_detail {
inline thread_local bool is_io_thread = false;
[[noreturn]] void AbortBlockingOnIoThread(const char* what);
}  // namespace io_thread_detail

// Called once by each event-loop thread before it runs the loop.
inline void MarkIoThread() { io_thread_detail::is_io_thread = true; }
inline bool IsIoThread() { return io_thread_detail::is_io_thread; }

// what names the wait ("pool acquire"); it appears in the abort message.
inline void AssertMayBlock([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (io_thread_detail::is_io_thread) io_thread_detail::AbortBlockingOnIoThread(what);
#endif
}

}  // namespace lib
