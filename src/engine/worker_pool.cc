#include "engine/worker_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace Vela3D {
namespace {

thread_local bool t_inLoop = false;

}  // namespace

namespace {

// The CPUs this process may run on (taskset, cgroups' cpusets), not all the
// machine has: more threads than that only queue for the same cores.
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

WorkerPool& WorkerPool::Shared() {
  static WorkerPool pool(UsableCpus());
  return pool;
}

WorkerPool::WorkerPool(unsigned threads) : m_creator(getpid()) {
  for (unsigned i = 1; i < threads; ++i) m_workers.emplace_back([this] { WorkerMain(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  // After fork the threads do not exist in this process; joining them would
  // fail, so they are let go.
  for (std::thread& worker : m_workers) {
    if (getpid() == m_creator)
      worker.join();
    else
      worker.detach();
  }
}

void WorkerPool::ParallelFor(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  if (count == 1 || m_workers.empty() || t_inLoop || getpid() != m_creator) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  std::lock_guard run(m_run_lock);
  {
    std::lock_guard guard(m_lock);
    m_job = &fn;
    m_count = count;
    m_next = 0;
    m_error = nullptr;
    ++m_generation;
  }
  m_wake.notify_all();
  RunIndices();
  std::unique_lock guard(m_lock);
  m_idle.wait(guard, [this] { return m_busy == 0; });
  m_job = nullptr;
  if (m_error) std::rethrow_exception(std::exchange(m_error, nullptr));
}

void WorkerPool::RunIndices() {
  t_inLoop = true;
  for (;;) {
    const std::size_t index = m_next.fetch_add(1);
    if (index >= m_count) break;
    try {
      (*m_job)(index);
    } catch (...) {
      std::lock_guard guard(m_lock);
      if (!m_error) m_error = std::current_exception();
      m_next = m_count;  // stop handing out work
    }
  }
  t_inLoop = false;
}

void WorkerPool::WorkerMain() {
  unsigned long seen = 0;
  std::unique_lock guard(m_lock);
  for (;;) {
    m_wake.wait(guard, [&] { return m_stop || (m_job != nullptr && m_generation != seen); });
    if (m_stop) return;
    seen = m_generation;
    ++m_busy;
    guard.unlock();
    RunIndices();
    guard.lock();
    if (--m_busy == 0) m_idle.notify_all();
  }
}

}  // namespace Vela3D
