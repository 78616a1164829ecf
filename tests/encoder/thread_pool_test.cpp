// The encoder's thread pool: every job queued runs once, on the workers that
// started or on the queuing thread when none did; jobs queued first run
// before those waiting, and a stop drops what is still queued.
#include "encoder/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace tonepack::internal;

namespace {

// Starts allowed before the check refuses; below 0, every one.
std::atomic<int> startsLeft{-1};
bool TakeStart() { return startsLeft.load() < 0 || startsLeft.fetch_sub(1) > 0; }

class ThreadPoolTest : public testing::Test {
 protected:
  void SetUp() override { SetThreadStartCheck(TakeStart); }
  void TearDown() override {
    SetThreadStartCheck(nullptr);
    startsLeft.store(-1);
  }
};

struct Record {
  std::mutex mutex;
  std::vector<int> jobs;
  std::set<int> workers;
  std::set<std::thread::id> threads;
  void operator()(int worker, int job) {
    const std::lock_guard<std::mutex> lock(mutex);
    jobs.push_back(job);
    workers.insert(worker);
    threads.insert(std::this_thread::get_id());
  }
};

TEST_F(ThreadPoolTest, EveryJobRunsOnceOnTheWorkersThatStarted) {
  // allowed: the starts the check lets through out of 4 asked for.
  for (const int allowed : {-1, 2, 0}) {
    SCOPED_TRACE(allowed);
    startsLeft.store(allowed);
    Record record;
    ThreadPool pool;
    ASSERT_TRUE(pool.Start(4, 64, record));
    const int started = allowed < 0 ? 4 : allowed;
    EXPECT_EQ(pool.Threads(), started);
    for (int job = 0; job < 64; ++job) pool.Queue(job);
    pool.Finish();
    std::vector<int> jobs = record.jobs;
    std::sort(jobs.begin(), jobs.end());
    ASSERT_EQ(jobs.size(), 64u);
    for (int job = 0; job < 64; ++job) EXPECT_EQ(jobs[static_cast<size_t>(job)], job);
    for (const int worker : record.workers) EXPECT_LT(worker, std::max(started, 1));
    if (started == 0) {
      // Run where they were queued, as worker 0, in order.
      EXPECT_EQ(record.threads, std::set<std::thread::id>{std::this_thread::get_id()});
      EXPECT_EQ(record.jobs, jobs);
    } else {
      EXPECT_EQ(record.threads.count(std::this_thread::get_id()), 0u);
    }
  }
}

TEST_F(ThreadPoolTest, FirstJumpsTheQueueAndStopDropsWhatWaits) {
  // One worker held in its first job while the others are queued.
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  std::atomic<bool> running{false};
  std::vector<int> order;
  auto run = [&](int, int job) {
    if (job == 0) {
      running.store(true);
      const std::lock_guard<std::mutex> wait(gate);
    }
    order.push_back(job);
  };
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    order.clear();
    running.store(false);
    if (!hold.owns_lock()) hold.lock();
    ThreadPool pool;
    ASSERT_TRUE(pool.Start(1, 4, run));
    ASSERT_EQ(pool.Threads(), 1);
    pool.Queue(0);
    while (!running.load()) std::this_thread::yield();
    pool.Queue(1);
    pool.Queue(2);
    pool.Queue(3, true);
    if (stop) {
      // Dropped while the worker is held in its job, so that none of the
      // waiting ones can be taken before.
      pool.Drop();
      hold.unlock();
      pool.Stop();
      EXPECT_EQ(order, std::vector<int>{0});
    } else {
      hold.unlock();
      pool.Finish();
      EXPECT_EQ(order, (std::vector<int>{0, 3, 1, 2}));
    }
  }
}

}  // namespace
