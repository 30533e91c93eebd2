/*
 * Checks that the I/O mark affects only the thread that sets it.
 */
#include "lib/context/io_thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace lib {
namespace {

TEST(IoThreadTest, OnlyMarkedThreadsAreIoThreads) {
  EXPECT_FALSE(IsIoThread());
  bool marked = false;
  // Uses a separate thread because MarkIoThread only sets the mark, and later tests share this
  // one.
  std::thread([&] {
    MarkIoThread();
    marked = IsIoThread();
  }).join();
  EXPECT_TRUE(marked);
  EXPECT_FALSE(IsIoThread());
  AssertMayBlock("test wait");  // not an I/O thread: returns
}

#ifndef NDEBUG
TEST(IoThreadDeathTest, BlockingWaitOnIoThreadAborts) {
  // The statement runs in a child process, so neither the mark nor the abort reaches the test
  // process.
  EXPECT_DEATH(
      {
        MarkIoThread();
        AssertMayBlock("pool acquire");
      },
      "blocking wait \\(pool acquire\\) on an I/O thread");
}
#endif

}  // namespace
}  // namespace lib
