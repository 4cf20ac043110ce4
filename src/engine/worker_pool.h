// A small pool of threads for data-parallel loops over independent pieces
// (compression chunks). The caller takes part in the work, so a loop also
// completes when no worker is free. One loop runs at a time; a loop started
// from inside a loop, or in a child process after fork, runs inline.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Vela3D {

class WorkerPool {
 public:
  // One thread per CPU the process may use, the caller counted.
  static WorkerPool& Shared();

  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls fn(i) for every i in [0, count), in any order and on any thread,
  // and returns when every call has returned. The first exception a call
  // throws is rethrown here after the loop.
  void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& fn);

  // Threads a loop may use, the caller counted.
  unsigned GetThreadCount() const { return static_cast<unsigned>(m_workers.size()) + 1; }

 private:
  void WorkerMain();
  void RunIndices();

  pid_t m_creator;
  std::mutex m_run_lock;  // one loop at a time
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  const std::function<void(std::size_t)>* m_job = nullptr;
  std::size_t m_count = 0;
  std::atomic<std::size_t> m_next = 0;
  unsigned m_busy = 0;
  unsigned long m_generation = 0;
  bool m_stop = false;
  std::exception_ptr m_error;
  std::vector<std::thread> m_workers;
};

}  // namespace Vela3D
