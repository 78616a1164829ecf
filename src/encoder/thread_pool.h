// The encoder's workers: a queue of numbered jobs that up to N threads take
// and run, each with the number of the worker it runs on. When no thread
// can be started the jobs run on the thread that queues them, as worker 0.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "encoder/thread_start.h"

namespace tonepack::internal {

class ThreadPool {
 public:
  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() { Stop(); }

  // Room for capacity jobs waiting at once, and up to threads workers each
  // running run(user, worker, job) for the jobs it takes; false, with
  // nothing started, when the room cannot be had. Threads() tells how many
  // started.
  bool Start(int threads, int capacity, void (*run)(void*, int, int), void* user) {
    queue.reset(new (std::nothrow) int[static_cast<size_t>(capacity)]);
    workers.reset(new (std::nothrow) std::thread[static_cast<size_t>(threads)]);
    if (!queue || !workers) return false;
    this->capacity = capacity;
    this->run = run;
    this->user = user;
    for (started = 0; started < threads; ++started) {
      const int worker = started;
      if (!StartThread(&workers[worker], [this, worker] { Serve(worker); })) break;
    }
    return true;
  }
  // The same with run(worker, job), which outlives the threads.
  template <typename Run>
  bool Start(int threads, int capacity, Run& run) {
    return Start(
        threads, capacity,
        [](void* user, int worker, int job) { (*static_cast<Run*>(user))(worker, job); }, &run);
  }
  int Threads() const { return started; }

  // Queues a job (first: ahead of those waiting); with no thread started,
  // runs it here instead. The queue is never fuller than its room.
  void Queue(int job, bool first = false) {
    if (started == 0) {
      run(user, 0, job);
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (first) {
        head = (head + capacity - 1) % capacity;
        queue[head] = job;
      } else {
        queue[(head + count) % capacity] = job;
      }
      ++count;
    }
    ready.notify_one();
  }

  // Runs what is queued to its end, then ends the threads.
  void Finish() { End(); }
  // Drops what is still queued, and what is queued from now on: the jobs
  // under way go on to their end.
  void Drop() {
    const std::lock_guard<std::mutex> lock(mutex);
    dropping = true;
  }
  // Ends the threads once their jobs under way are done; what is still
  // queued is dropped.
  void Stop() {
    Drop();
    End();
  }

 private:
  void Serve(int worker) {
    for (;;) {
      int job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return ending || dropping || count > 0; });
        if (dropping || count == 0) return;
        job = queue[head];
        head = (head + 1) % capacity;
        --count;
      }
      run(user, worker, job);
    }
  }
  void End() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ending = true;
    }
    ready.notify_all();
    for (int i = 0; i < started; ++i) {
      if (workers[i].joinable()) workers[i].join();
    }
    started = 0;
  }

  std::unique_ptr<std::thread[]> workers;
  int started = 0;
  void (*run)(void*, int, int) = nullptr;
  void* user = nullptr;
  std::mutex mutex;
  std::condition_variable ready;
  std::unique_ptr<int[]> queue;  // a ring of capacity jobs
  int capacity = 0;
  int head = 0;
  int count = 0;
  bool ending = false;
  bool dropping = false;
};

}  // namespace tonepack::internal
