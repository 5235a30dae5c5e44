// The HTTP server's task queue: jobs beyond its workers wait up to the
// bound; the next is run by the caller itself (the listening thread), so
// neither threads nor waiting connections grow. Stopping runs what waits.
#include "monitor/bounded_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/wait_for.h"

namespace {

TEST(BoundedPool, BeyondTheBoundTheCallerRunsTheJob) {
  BoundedPool pool(1, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0}, done{0};
  std::thread::id caller = std::this_thread::get_id(), ranOn;
  auto blocking = [&] {
    started++;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    done++;
  };
  pool.enqueue(blocking);  // the worker takes it and waits
  ASSERT_TRUE(WaitFor([&] { return started.load() == 1; }));
  pool.enqueue([&] { done++; });  // waits in the queue
  pool.enqueue([&] {
    ranOn = std::this_thread::get_id();
    done++;
  });  // the queue is full: run here, now
  EXPECT_EQ(ranOn, caller);
  EXPECT_EQ(done.load(), 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  pool.shutdown();
  EXPECT_EQ(done.load(), 3) << "what waited ran before the workers stopped";
  pool.enqueue([&] { done++; });  // after shutdown: run by the caller
  EXPECT_EQ(done.load(), 4);
  pool.shutdown();  // a second stop is harmless
}

}  // namespace
