#include "install/zip_workers.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "platform/fd_io.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace install {
namespace {

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct InflaterCloser {
  void operator()(libdeflate_decompressor* inflater) const {
    libdeflate_free_decompressor(inflater);
  }
};

constexpr auto kIdlePeriod = std::chrono::milliseconds(5);

// A worker takes consecutive jobs up to this many entries or declared
// bytes at once: one hand-off, and one read of their compressed bytes.
constexpr std::size_t kBatchEntries = 64;
constexpr std::uint64_t kBatchBytes = 1u << 20;
// Entries up to this size are inflated whole (libdeflate); larger ones are
// streamed through zlib in kExtractBufferBytes pieces.
constexpr std::uint64_t kWholeBytes = 4u << 20;
// The longest single read of a batch; entries that lie further apart are
// read one by one.
constexpr std::uint64_t kBatchReadBytes = 8u << 20;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
// Encrypted, or strongly encrypted.
constexpr std::uint16_t kEncryptedFlags = 0x0041;

// The texts libzip gives for the same faults, so that a damaged patch is
// described alike whichever way its entries are read.
constexpr char kCrcError[] = "is damaged (CRC error)";
constexpr char kDataError[] = "is damaged (Zlib error: data error)";

std::string ExpandsBeyond(std::uint64_t declared) {
  return "expands beyond its declared size of " + std::to_string(declared) + " bytes";
}

std::string Holds(std::uint64_t total, std::uint64_t declared) {
  return "holds " + std::to_string(total) + " bytes, not its declared " + std::to_string(declared);
}

}  // namespace

// One worker's means of reading: its descriptor of the archive, buffers
// kept from entry to entry, and the libzip handle once one is needed.
class ZipWorkers::Reader {
 public:
  Reader(const std::string& zip_path, std::uint64_t start,
         const std::vector<ZipEntryLayout>& layout)
      : m_zip_path(zip_path),
        m_start(start),
        m_layout(layout),
        m_fd(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC)),
        m_inflater(libdeflate_alloc_decompressor()) {}

  // The jobs of one batch, in order; `done` is called after each with its
  // place in `jobs`.
  void RunBatch(const std::vector<Job*>& jobs, const std::function<void(std::size_t, bool)>& done) {
    // Small entries stand one after the other in the archive: their
    // compressed bytes come in with one read.
    std::uint64_t start = UINT64_MAX;
    std::uint64_t end = 0;
    std::size_t whole = 0;
    for (const Job* job : jobs) {
      if (const ZipEntryLayout* entry = Whole(*job)) {
        start = std::min(start, entry->data_offset);
        end = std::max(end, entry->data_offset + entry->compressed);
        ++whole;
      }
    }
    const bool together = whole > 1 && end - start <= kBatchReadBytes &&
                          ReadFull(start, static_cast<std::size_t>(end - start), &m_batch);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const ZipEntryLayout* entry = Whole(*jobs[i]);
      const std::uint8_t* input =
          together && entry != nullptr ? m_batch.data() + (entry->data_offset - start) : nullptr;
      done(i, Extract(*jobs[i], input));
    }
  }

 private:
  // The layout of a stored or deflated entry read straight from the file,
  // or null when libzip reads it.
  const ZipEntryLayout* Direct(const Job& job) const {
    if (m_fd.get() < 0 || job.index >= m_layout.size()) return nullptr;
    const ZipEntryLayout& entry = m_layout[job.index];
    if ((entry.flags & kEncryptedFlags) != 0 || entry.size != job.declared ||
        (entry.method != kMethodStored && entry.method != kMethodDeflated)) {
      return nullptr;
    }
    return &entry;
  }
  // The same, when the entry is small enough to be decoded whole.
  const ZipEntryLayout* Whole(const Job& job) const {
    const ZipEntryLayout* entry = Direct(job);
    return entry != nullptr && entry->compressed <= kWholeBytes && job.declared <= kWholeBytes
               ? entry
               : nullptr;
  }

  bool Extract(Job& job, const std::uint8_t* input) {
    platform::UniqueFd out =
        job.path.empty() ? platform::UniqueFd() : platform::CreateTempFile(job.path, job.mode);
    if (!job.path.empty()) {
      if (!out.valid()) {
        job.error = std::string("cannot be written beside its target: ") + std::strerror(errno);
        return false;
      }
    }
    bool ok = false;
    if (const ZipEntryLayout* entry = Whole(job)) {
      ok = DecodeWhole(job, *entry, input, out.get());
    } else if (const ZipEntryLayout* direct = Direct(job)) {
      ok = Stream(job, *direct, out.get());
    } else {
      ok = ThroughLibzip(job, out.get());
    }
    // The bytes start on their way to the disk now, on this thread, so
    // that the flush before the commit has little left to wait for.
    if (ok && out.valid()) ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (out.valid() && out.close() != 0 && ok) {
      job.error = std::string("cannot be written: ") + std::strerror(errno);
      ok = false;
    }
    if (!ok) job.bytes = {};
    return ok;
  }

  bool ReadFull(std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>* buffer) {
    if (buffer->size() < size) buffer->resize(size);
    errno = 0;
    return platform::PreadAll(m_fd.get(), buffer->data(), size, offset) ==
           static_cast<ssize_t>(size);
  }

  static bool Reserve(Job& job) {
    try {
      job.bytes.reserve(static_cast<std::size_t>(job.declared));
    } catch (const std::bad_alloc&) {
      job.error = "does not fit into memory";
      return false;
    }
    return true;
  }

  bool Put(Job& job, int fd, const std::uint8_t* bytes, std::size_t size) {
    if (fd < 0) {
      job.bytes.insert(job.bytes.end(), bytes, bytes + size);
      return true;
    }
    if (platform::WriteAll(fd, bytes, size)) return true;
    job.error = std::string("cannot be written: ") + std::strerror(errno);
    return false;
  }

  // The checks made once an entry's bytes are all in, in libzip's order:
  // the checksum at the end of the stream, then the declared size.
  static bool CheckEnd(Job& job, std::uint32_t crc, std::uint32_t expected, std::uint64_t total) {
    if (crc != expected) {
      job.error = kCrcError;
      return false;
    }
    if (total != job.declared) {
      job.error = Holds(total, job.declared);
      return false;
    }
    return true;
  }

  bool DecodeWhole(Job& job, const ZipEntryLayout& entry, const std::uint8_t* input, int fd) {
    const auto compressed = static_cast<std::size_t>(entry.compressed);
    if (input == nullptr) {
      if (!ReadFull(entry.data_offset, compressed, &m_in)) return ReadFailed(job);
      input = m_in.data();
    }
    const std::uint8_t* bytes = input;
    std::size_t total = compressed;
    if (entry.method == kMethodDeflated) {
      if (m_inflater == nullptr) {
        job.error = "does not fit into memory";
        return false;
      }
      const auto declared = static_cast<std::size_t>(job.declared);
      if (m_out.size() < declared + 1) m_out.resize(declared + 1);
      const libdeflate_result result = libdeflate_deflate_decompress(
          m_inflater.get(), input, compressed, m_out.data(), declared, &total);
      if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
        job.error = ExpandsBeyond(job.declared);
        return false;
      }
      if (result != LIBDEFLATE_SUCCESS) {
        job.error = kDataError;
        return false;
      }
      bytes = m_out.data();
    } else if (total > job.declared) {
      job.error = ExpandsBeyond(job.declared);
      return false;
    }
    if (!CheckEnd(job, libdeflate_crc32(0, bytes, total), entry.crc, total)) return false;
    if (fd < 0) {
      if (!Reserve(job)) return false;
      job.bytes.assign(bytes, bytes + total);
      return true;
    }
    return Put(job, fd, bytes, total);
  }

  // A large entry in pieces; its declared size bounds what is read, so a
  // stream that goes on past it is stopped within one piece.
  bool Stream(Job& job, const ZipEntryLayout& entry, int fd) {
    if (fd < 0 && !Reserve(job)) return false;
    m_in.resize(std::max(m_in.size(), kExtractBufferBytes));
    m_out.resize(std::max(m_out.size(), kExtractBufferBytes));
    const bool deflated = entry.method == kMethodDeflated;
    z_stream z{};
    if (deflated && inflateInit2(&z, -MAX_WBITS) != Z_OK) {
      job.error = "does not fit into memory";
      return false;
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> ender(deflated ? &z : nullptr, &inflateEnd);
    std::uint64_t at = entry.data_offset;
    std::uint64_t left = entry.compressed;
    std::uint64_t total = 0;
    std::uint32_t crc = 0;
    bool ended = false;
    while (!ended) {
      std::size_t read = 0;
      if (!deflated || z.avail_in == 0) {
        if (left == 0 && !deflated) break;
        read = static_cast<std::size_t>(std::min<std::uint64_t>(left, kExtractBufferBytes));
        if (read > 0 && !ReadFull(at, read, &m_in)) return ReadFailed(job);
        at += read;
        left -= read;
        z.next_in = m_in.data();
        z.avail_in = static_cast<uInt>(read);
      }
      const std::uint8_t* piece = m_in.data();
      std::size_t size = read;
      if (deflated) {
        z.next_out = m_out.data();
        z.avail_out = static_cast<uInt>(kExtractBufferBytes);
        const int result = inflate(&z, Z_NO_FLUSH);
        size = kExtractBufferBytes - z.avail_out;
        if (result == Z_STREAM_END) {
          ended = true;
        } else if (result == Z_MEM_ERROR) {
          job.error = "does not fit into memory";
          return false;
        } else if ((result != Z_OK && result != Z_BUF_ERROR) ||
                   (size == 0 && z.avail_in == 0 && left == 0)) {
          // Damaged, or it ends before its end of stream.
          job.error = kDataError;
          return false;
        }
        piece = m_out.data();
      }
      total += size;
      if (total > job.declared) {
        job.error = ExpandsBeyond(job.declared);
        return false;
      }
      crc = libdeflate_crc32(crc, piece, size);
      if (!Put(job, fd, piece, size)) return false;
    }
    return CheckEnd(job, crc, entry.crc, total);
  }

  bool ThroughLibzip(Job& job, int fd) {
    if (!m_zip) {
      std::u16string ignored;
      m_zip = OpenZipArchive(m_zip_path, m_start, ZIP_RDONLY, &ignored);
      if (!m_zip) {
        job.error = "cannot be read: the archive does not open again";
        return false;
      }
    }
    ZipFilePtr file(zip_fopen_index(m_zip.get(), job.index, 0));
    if (!file) {
      job.error = std::string("is damaged (") + zip_strerror(m_zip.get()) + ")";
      return false;
    }
    if (fd < 0 && !Reserve(job)) return false;
    m_in.resize(std::max(m_in.size(), kExtractBufferBytes));
    std::uint64_t total = 0;
    while (true) {
      const zip_int64_t n = zip_fread(file.get(), m_in.data(), kExtractBufferBytes);
      if (n < 0) {
        job.error = std::string("is damaged (") + zip_file_strerror(file.get()) + ")";
        return false;
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      if (total > job.declared) {
        job.error = ExpandsBeyond(job.declared);
        return false;
      }
      if (!Put(job, fd, m_in.data(), static_cast<std::size_t>(n))) return false;
    }
    if (total != job.declared) {
      job.error = Holds(total, job.declared);
      return false;
    }
    return true;
  }

  static bool ReadFailed(Job& job) {
    job.error = errno != 0 ? std::string("is damaged (Read error: ") + std::strerror(errno) + ")"
                           : std::string("is damaged (Premature end of file)");
    return false;
  }

  const std::string& m_zip_path;
  std::uint64_t m_start;  // where libzip is to see the archive start
  const std::vector<ZipEntryLayout>& m_layout;
  platform::UniqueFd m_fd;
  std::unique_ptr<libdeflate_decompressor, InflaterCloser> m_inflater;
  ZipPtr m_zip;
  std::vector<std::uint8_t> m_batch;
  std::vector<std::uint8_t> m_in;
  std::vector<std::uint8_t> m_out;
};

ZipWorkers::ZipWorkers(std::string zip_path, std::uint64_t start,
                       std::vector<ZipEntryLayout> layout, std::size_t threads)
    : m_zip_path(std::move(zip_path)),
      m_start(start),
      m_layout(std::move(layout)),
      m_thread_count(std::max<std::size_t>(threads, 1)) {}

ZipWorkers::~ZipWorkers() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_work_ready.notify_all();
  for (std::thread& thread : m_threads) thread.join();
  DropUnstarted();
}

void ZipWorkers::DropUnstarted() {
  for (std::size_t i = m_next_to_start; i < m_jobs.size(); ++i) m_jobs[i].done = true;
  m_next_to_start = m_jobs.size();
  m_queued_bytes = 0;
}

std::size_t ZipWorkers::DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0
                       ? CPU_COUNT(&set)
                       : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(cpus, 1)), 1, 8);
}

std::size_t ZipWorkers::SubmitToFile(zip_uint64_t index, std::string path, mode_t mode,
                                     std::uint64_t declared) {
  Job job;
  job.index = index;
  job.path = std::move(path);
  job.mode = mode;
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
  if (m_threads.empty()) {
    for (std::size_t i = 0; i < m_thread_count; ++i) m_threads.emplace_back([this] { Run(); });
  }
  std::lock_guard lock(m_mutex);
  const std::size_t ticket = m_jobs.size();
  m_queued_bytes += job.declared;
  m_jobs.push_back(std::move(job));
  // Workers are woken a batch at a time; Wait wakes them for the rest.
  if (m_jobs.size() - m_next_to_start >= kBatchEntries || m_queued_bytes >= kBatchBytes) {
    WakeForQueued(false);
  }
  return ticket;
}

void ZipWorkers::WakeForQueued(bool all) {
  if (m_idle == 0 || m_next_to_start == m_jobs.size()) return;
  if (all) {
    m_work_ready.notify_all();
  } else {
    m_work_ready.notify_one();
  }
}

bool ZipWorkers::Wait(std::size_t ticket, const std::function<void()>& idle) {
  std::unique_lock lock(m_mutex);
  WakeForQueued(true);
  while (!m_jobs[ticket].done) {
    m_waited_for = ticket;
    const bool done = m_job_done.wait_for(lock, kIdlePeriod, [&] { return m_jobs[ticket].done; });
    m_waited_for = kNobody;
    if (done) break;
    lock.unlock();
    idle();
    lock.lock();
  }
  return m_jobs[ticket].ok;
}

bool ZipWorkers::IsDone(std::size_t ticket) {
  std::lock_guard lock(m_mutex);
  return m_jobs[ticket].done;
}

std::vector<std::uint8_t> ZipWorkers::TakeBytes(std::size_t ticket) {
  std::lock_guard lock(m_mutex);
  return std::move(m_jobs[ticket].bytes);
}

std::string ZipWorkers::Error(std::size_t ticket) {
  std::lock_guard lock(m_mutex);
  return m_jobs[ticket].error;
}

void ZipWorkers::Cancel() {
  std::unique_lock lock(m_mutex);
  DropUnstarted();
  m_cancelling = true;
  m_job_done.wait(lock, [&] {
    return std::all_of(m_jobs.begin(), m_jobs.end(), [](const Job& job) { return job.done; });
  });
  m_cancelling = false;
}

void ZipWorkers::Run() {
  Reader reader(m_zip_path, m_start, m_layout);
  std::vector<Job*> batch;
  std::size_t first = 0;
  auto done = [&](std::size_t i, bool ok) {
    std::lock_guard lock(m_mutex);
    batch[i]->ok = ok;
    batch[i]->done = true;
    if (m_cancelling || m_waited_for == first + i) m_job_done.notify_all();
  };
  std::unique_lock lock(m_mutex);
  while (true) {
    ++m_idle;
    m_work_ready.wait(lock, [&] { return m_stopping || m_next_to_start < m_jobs.size(); });
    --m_idle;
    if (m_stopping) return;
    // The deque's index is read under the lock only; the jobs themselves
    // stay where they are while others are added.
    first = m_next_to_start;
    batch.clear();
    std::uint64_t bytes = 0;
    do {
      Job& job = m_jobs[m_next_to_start++];
      bytes += job.declared;
      batch.push_back(&job);
    } while (m_next_to_start < m_jobs.size() && batch.size() < kBatchEntries &&
             bytes + m_jobs[m_next_to_start].declared <= kBatchBytes);
    m_queued_bytes -= bytes;
    // More left: the next worker takes it.
    WakeForQueued(false);
    lock.unlock();
    reader.RunBatch(batch, done);
    lock.lock();
  }
}

}  // namespace install
