#include "install/zip_workers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "install/zip_extraction.h"
#include "platform/fd_io.h"

namespace install {
namespace {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

constexpr auto kIdlePeriod = std::chrono::milliseconds(5);

}  // namespace

ZipWorkers::ZipWorkers(std::string zip_path, std::size_t threads)
    : m_ZipPath(std::move(zip_path)), m_nThreads(std::max<std::size_t>(threads, 1)) {}

ZipWorkers::~ZipWorkers() {
  {
    std::lock_guard lock(m_Mutex);
    m_bStopping = true;
  }
  m_WorkReady.notify_all();
  for (std::thread& thread : m_Threads) thread.join();
  DropUnstarted();
}

void ZipWorkers::DropUnstarted() {
  for (std::size_t i = m_nNextToStart; i < m_Jobs.size(); ++i) {
    m_Jobs[i].fd.reset();
    m_Jobs[i].done = true;
  }
  m_nNextToStart = m_Jobs.size();
}

std::size_t ZipWorkers::DefaultThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

std::size_t ZipWorkers::SubmitToFile(zip_uint64_t index, platform::UniqueFd fd,
                                     std::uint64_t declared) {
  Job job;
  job.index = index;
  job.fd = std::move(fd);
  job.declared = declared;
  return Submit(std::move(job));
}

std::size_t ZipWorkers::SubmitToMemory(zip_uint64_t index, std::uint64_t declared) {
  Job job;
  job.index = index;
  job.declared = declared;
  return Submit(std::move(job));
}

std::size_t ZipWorkers::Submit(Job job) {
  std::size_t ticket = 0;
  bool idle_worker = false;
  {
    std::lock_guard lock(m_Mutex);
    ticket = m_Jobs.size();
    m_Jobs.push_back(std::move(job));
    idle_worker = m_nIdle > 0;
  }
  if (m_Threads.empty()) {
    for (std::size_t i = 0; i < m_nThreads; ++i) m_Threads.emplace_back([this] { Run(); });
  }
  // A busy worker takes the job when it is done; waking one that is not
  // asleep only costs the caller its processor.
  if (idle_worker) m_WorkReady.notify_one();
  return ticket;
}

bool ZipWorkers::Wait(std::size_t ticket, const std::function<void()>& idle) {
  std::unique_lock lock(m_Mutex);
  while (!m_Jobs[ticket].done) {
    m_nWaitedFor = ticket;
    const bool done = m_JobDone.wait_for(lock, kIdlePeriod, [&] { return m_Jobs[ticket].done; });
    m_nWaitedFor = kNobody;
    if (done) break;
    lock.unlock();
    idle();
    lock.lock();
  }
  return m_Jobs[ticket].ok;
}

bool ZipWorkers::IsDone(std::size_t ticket) {
  std::lock_guard lock(m_Mutex);
  return m_Jobs[ticket].done;
}

std::vector<std::uint8_t> ZipWorkers::TakeBytes(std::size_t ticket) {
  std::lock_guard lock(m_Mutex);
  return std::move(m_Jobs[ticket].bytes);
}

std::string ZipWorkers::Error(std::size_t ticket) {
  std::lock_guard lock(m_Mutex);
  return m_Jobs[ticket].error;
}

void ZipWorkers::Cancel() {
  std::unique_lock lock(m_Mutex);
  DropUnstarted();
  m_bCancelling = true;
  m_JobDone.wait(lock, [&] {
    return std::all_of(m_Jobs.begin(), m_Jobs.end(), [](const Job& job) { return job.done; });
  });
  m_bCancelling = false;
}

void ZipWorkers::Run() {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(m_ZipPath.c_str(), ZIP_RDONLY, &code));
  std::vector<char> buffer(kExtractBufferBytes);
  std::unique_lock lock(m_Mutex);
  while (true) {
    ++m_nIdle;
    m_WorkReady.wait(lock, [&] { return m_bStopping || m_nNextToStart < m_Jobs.size(); });
    --m_nIdle;
    if (m_bStopping) return;
    const std::size_t ticket = m_nNextToStart++;
    Job& job = m_Jobs[ticket];
    lock.unlock();
    const bool ok = archive != nullptr && Extract(archive.get(), job, buffer);
    if (archive == nullptr) job.error = "cannot be read: the archive does not open again";
    lock.lock();
    job.ok = ok;
    job.done = true;
    if (m_bCancelling || m_nWaitedFor == ticket) {
      m_JobDone.notify_all();
    }
  }
}

bool ZipWorkers::Extract(zip_t* archive, Job& job, std::vector<char>& buffer) {
  ZipFilePtr file(zip_fopen_index(archive, job.index, 0));
  platform::UniqueFd out = std::move(job.fd);
  const int fd = out.get();
  if (!file) {
    job.error = std::string("is damaged (") + zip_strerror(archive) + ")";
    return false;
  }
  bool ok = true;
  if (fd < 0) {
    try {
      job.bytes.reserve(static_cast<std::size_t>(job.declared));
    } catch (const std::bad_alloc&) {
      job.error = "does not fit into memory";
      return false;
    }
  }
  // The declared size bounds what is read: a stream that goes on past it
  // is stopped within one buffer.
  std::uint64_t total = 0;
  while (ok) {
    zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      job.error = std::string("is damaged (") + zip_file_strerror(file.get()) + ")";
      ok = false;
    }
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > job.declared) {
      job.error = "expands beyond its declared size of " + std::to_string(job.declared) + " bytes";
      ok = false;
      break;
    }
    if (fd >= 0) {
      ok = platform::WriteAll(fd, buffer.data(), static_cast<std::size_t>(n));
      if (!ok) job.error = std::string("cannot be written: ") + std::strerror(errno);
    } else {
      job.bytes.insert(job.bytes.end(), buffer.data(), buffer.data() + n);
    }
  }
  if (ok && total != job.declared) {
    job.error = "holds " + std::to_string(total) + " bytes, not its declared " +
                std::to_string(job.declared);
    ok = false;
  }
  if (fd >= 0 && out.close() != 0 && ok) {
    job.error = std::string("cannot be written: ") + std::strerror(errno);
    ok = false;
  }
  if (!ok) job.bytes = {};
  return ok;
}

}  // namespace install
