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

WorkerPool::WorkerPool(unsigned nThreads) : m_creator(getpid()) {
  for (unsigned i = 1; i < nThreads; ++i) m_workers.emplace_back([this] { WorkerMain(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(m_lock);
    m_bStop = true;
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

void WorkerPool::ParallelFor(std::size_t nCount, const std::function<void(std::size_t)>& fn) {
  if (nCount == 0) return;
  if (nCount == 1 || m_workers.empty() || t_inLoop || getpid() != m_creator) {
    for (std::size_t i = 0; i < nCount; ++i) fn(i);
    return;
  }
  std::lock_guard run(m_runLock);
  {
    std::lock_guard guard(m_lock);
    m_pJob = &fn;
    m_nCount = nCount;
    m_nNext = 0;
    m_error = nullptr;
    ++m_nGeneration;
  }
  m_wake.notify_all();
  RunIndices();
  std::unique_lock guard(m_lock);
  m_idle.wait(guard, [this] { return m_nBusy == 0; });
  m_pJob = nullptr;
  if (m_error) std::rethrow_exception(std::exchange(m_error, nullptr));
}

void WorkerPool::RunIndices() {
  t_inLoop = true;
  for (;;) {
    const std::size_t index = m_nNext.fetch_add(1);
    if (index >= m_nCount) break;
    try {
      (*m_pJob)(index);
    } catch (...) {
      std::lock_guard guard(m_lock);
      if (!m_error) m_error = std::current_exception();
      m_nNext = m_nCount;  // stop handing out work
    }
  }
  t_inLoop = false;
}

void WorkerPool::WorkerMain() {
  unsigned long seen = 0;
  std::unique_lock guard(m_lock);
  for (;;) {
    m_wake.wait(guard, [&] { return m_bStop || (m_pJob != nullptr && m_nGeneration != seen); });
    if (m_bStop) return;
    seen = m_nGeneration;
    ++m_nBusy;
    guard.unlock();
    RunIndices();
    guard.lock();
    if (--m_nBusy == 0) m_idle.notify_all();
  }
}

}  // namespace Vela3D
