// Decompresses entries of one ZIP archive on worker threads. An entry goes
// either into a file the worker makes or into memory. Stored and deflated
// entries are read straight from the archive at the places the layout
// check found (zip_layout.h): one read for a run of small entries, whole
// members inflated with libdeflate, large ones streamed through zlib.
// Any other entry (another method, encryption) is read through libzip, on
// a handle each thread opens for itself when it first needs one (a zip_t
// is not thread-safe, and opening one costs a pass over the directory).
//
// Jobs start in submission order, several small ones at a time, and finish
// in any order; the caller collects them in its own order with Wait, which
// keeps the calling thread responsive through `idle`. Workers make files
// but no folder: the caller makes those, in entry order.
#pragma once

#include <sys/types.h>
#include <zip.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "install/zip_layout.h"

namespace install {

// The piece a large entry is read and inflated in, and libzip's reads.
inline constexpr std::size_t kExtractBufferBytes = 65536;

class ZipWorkers {
 public:
  // `zip_path`: the native path of the archive; `start`: where the archive
  // starts in it (ZipDirectory::start); `layout`: its entries as
  // CheckZipLayout gave them. Threads start with the first job.
  ZipWorkers(std::string zip_path, std::uint64_t start, std::vector<ZipEntryLayout> layout,
             std::size_t threads);
  // Drops jobs not yet started and waits for the running ones.
  ~ZipWorkers();
  ZipWorkers(const ZipWorkers&) = delete;
  ZipWorkers& operator=(const ZipWorkers&) = delete;

  // Entry `index` into the new temporary file `path` (platform::
  // CreateTempFile: never over a file that is there, never through a
  // symbolic link, locked while written), made with `mode`. Returns the
  // job's ticket.
  // `declared`: the entry's size as its archive declares it; an entry that
  // decompresses to more is stopped there, one that gives less fails too.
  std::size_t SubmitToFile(zip_uint64_t index, std::string path, mode_t mode,
                           std::uint64_t declared);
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

  // One per CPU this process may run on, at most 8.
  static std::size_t DefaultThreads();

 private:
  struct Job {
    zip_uint64_t index = 0;
    std::string path;  // empty: into memory
    mode_t mode = 0;
    std::uint64_t declared = 0;
    bool done = false;
    bool ok = false;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  class Reader;

  std::size_t Submit(Job job);
  // Wakes the workers for what is queued (with m_mutex held).
  void WakeForQueued(bool all);
  void DropUnstarted();  // with m_mutex held, or after the threads ended
  void Run();

  std::string m_zip_path;
  std::uint64_t m_start;
  std::vector<ZipEntryLayout> m_layout;
  std::size_t m_thread_count;
  std::mutex m_mutex;
  std::condition_variable m_work_ready;
  std::condition_variable m_job_done;
  std::deque<Job> m_jobs;  // by ticket; a deque keeps references stable
  static constexpr std::size_t kNobody = SIZE_MAX;
  std::size_t m_next_to_start = 0;
  std::uint64_t m_queued_bytes = 0;    // declared bytes of the jobs not started
  std::size_t m_idle = 0;              // workers asleep, waiting for a job
  std::size_t m_waited_for = kNobody;  // the ticket Wait sleeps on
  bool m_cancelling = false;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace install
