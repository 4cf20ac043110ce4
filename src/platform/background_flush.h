// The background flush of an AtomicFileWriter's file, shared by the
// writer's implementations, which differ only in how a file is flushed.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

// Flushes the file on its own thread whenever asked; the thread starts
// with the first request. A writeback error is reported to only one flush
// of a descriptor, so a background failure is kept here for Commit.
class BackgroundFlush {
 public:
  // `flush` flushes the file and gives 0, or the errno of its failure.
  explicit BackgroundFlush(std::function<int()> flush) : m_flush(std::move(flush)) {}
  ~BackgroundFlush() { Finish(); }
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  void Request() {
    {
      std::lock_guard guard(m_lock);
      if (m_stop) return;
      m_requested = true;
      if (!m_thread.joinable()) {
        try {
          m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
          // No thread to spare: Commit's own flush does all of it.
          m_requested = false;
          return;
        }
      }
    }
    m_wake.notify_one();
  }

  // Lets a requested flush run, stops the thread; the errno of the first
  // flush that failed, else 0.
  int Finish() {
    {
      std::lock_guard guard(m_lock);
      m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
    return m_error;
  }

 private:
  void Run() {
    std::unique_lock guard(m_lock);
    for (;;) {
      m_wake.wait(guard, [this] { return m_requested || m_stop; });
      if (!m_requested) return;  // stopping, nothing left to flush here
      m_requested = false;
      guard.unlock();
      const int error = m_flush();
      guard.lock();
      if (m_error == 0) m_error = error;
    }
  }

  const std::function<int()> m_flush;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_requested = false;
  bool m_stop = false;
  int m_error = 0;
  std::thread m_thread;
};

}  // namespace platform
