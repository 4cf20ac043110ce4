// Decompresses entries of one ZIP archive on worker threads, each thread
// with its own libzip handle on the file (a zip_t is not thread-safe). An
// entry goes either into a file the caller opened or into memory. Workers
// touch no folder: creating files in one folder from several threads
// serialises on the folder's lock. Jobs run roughly in submission order and
// finish in any order; the caller collects them in its own order with
// Wait, which keeps the calling thread responsive through `idle`.
#pragma once

#include <zip.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace install {

class ZipWorkers {
 public:
  // `zip_path`: the native path of the archive. Threads start with the
  // first job.
  ZipWorkers(std::string zip_path, std::size_t threads);
  // Drops jobs not yet started and waits for the running ones.
  ~ZipWorkers();
  ZipWorkers(const ZipWorkers&) = delete;
  ZipWorkers& operator=(const ZipWorkers&) = delete;

  // Entry `index` written to `fd` from where it stands; the descriptor is
  // taken over and closed (also when the job is dropped). Returns the
  // job's ticket. `declared`: the entry's size as its archive declares it;
  // an entry that decompresses to more is stopped there, one that gives
  // less fails too.
  std::size_t SubmitToFile(zip_uint64_t index, platform::UniqueFd fd, std::uint64_t declared);
  // Entry `index` into memory, taken with TakeBytes; never more than
  // `declared` bytes (and one read buffer) are held.
  std::size_t SubmitToMemory(zip_uint64_t index, std::uint64_t declared);

  // Waits for the job, calling `idle` every few milliseconds meanwhile.
  // True when the entry was read in full with its checksum and declared
  // size (and written, for a file).
  bool Wait(std::size_t ticket, const std::function<void()>& idle);
  bool IsDone(std::size_t ticket);
  // The bytes of a finished memory job (once).
  std::vector<std::uint8_t> TakeBytes(std::size_t ticket);
  // Why a finished job failed, to follow the entry's name ("is damaged
  // (CRC error)").
  std::string Error(std::size_t ticket);

  // Drops jobs not yet started and waits for the running ones.
  void Cancel();

  static std::size_t DefaultThreads();

 private:
  struct Job {
    zip_uint64_t index = 0;
    platform::UniqueFd fd;  // none: into memory
    std::uint64_t declared = 0;
    bool done = false;
    bool ok = false;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };

  std::size_t Submit(Job job);
  void DropUnstarted();  // with m_Mutex held, or after the threads ended
  void Run();
  static bool Extract(zip_t* archive, Job& job, std::vector<char>& buffer);

  std::string m_ZipPath;
  std::size_t m_nThreads;
  std::mutex m_Mutex;
  std::condition_variable m_WorkReady;
  std::condition_variable m_JobDone;
  std::deque<Job> m_Jobs;  // by ticket; a deque keeps references stable
  static constexpr std::size_t kNobody = SIZE_MAX;
  std::size_t m_nNextToStart = 0;
  std::size_t m_nIdle = 0;             // workers asleep, waiting for a job
  std::size_t m_nWaitedFor = kNobody;  // the ticket Wait sleeps on
  bool m_bCancelling = false;
  bool m_bStopping = false;
  std::vector<std::thread> m_Threads;
};

}  // namespace install
