#include "delta/delta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ZSTD_d_stableOutBuffer: the decoder writes straight into the segment's
// result buffer and keeps no window of its own.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "delta/delta_format.h"
#include "platform/fd_io.h"

namespace delta {
namespace {

using platform::Result;
using platform::Status;

// Reads of a delta's frames and of a base being hashed go in pieces this
// large, so a file source holds no more than that beyond its segment.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;
// The highest of zstd's levels with a lazy (not an optimal) parser.
constexpr int kLazyLevel = 12;
constexpr int kMinWindowLog = 10;  // ZSTD_WINDOWLOG_MIN
constexpr int kMaxWindowLog = 31;  // ZSTD_WINDOWLOG_MAX on 64-bit machines

// A segment with no frame is a copy: its result is its base window as it
// stands (both of one length).
struct Segment {
  std::uint64_t base_offset = 0;
  std::uint64_t base_length = 0;
  std::uint64_t result_length = 0;
  std::uint64_t frame_length = 0;
  bool copy = false;
};

// Result ranges that are the base's bytes at the same offset, found in
// blocks of kCopyBlock and kept from kMinCopy on, go as copies: zstd spends
// some 11 bytes on every 128 KiB block even when all of it matches, a copy
// 32 bytes in all.
constexpr std::uint64_t kCopyBlock = 64 * 1024;
constexpr std::uint64_t kMinCopy = std::uint64_t{1} << 20;
constexpr std::uint64_t kCopyContext = std::uint64_t{1} << 20;

// A coded range is placed in the base by looking for kSampleBytes of it
// within kReach of where the even spread of the size change puts it.
constexpr std::size_t kSampleBytes = 64;
constexpr std::uint64_t kReach = std::uint64_t{64} << 20;
constexpr int kMaxSampleHits = 4096;

struct Range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

void PutU32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
void PutU64(unsigned char* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
std::uint32_t GetU32(const unsigned char* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
std::uint64_t GetU64(const unsigned char* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
const unsigned char* Bytes(std::string_view view) {
  return reinterpret_cast<const unsigned char*>(view.data());
}

// The window log that covers `bytes` (base window plus result).
int WindowLogFor(std::uint64_t bytes) {
  const int log = bytes <= 1 ? 0 : static_cast<int>(std::bit_width(bytes - 1));
  return std::clamp(log, kMinWindowLog, kMaxWindowLog);
}

std::string ZstdError(std::size_t code) { return ZSTD_getErrorName(code); }

// A buffer that grows and is never cleared: segments are filled whole, so
// zeroing them first would only cost time.
class Buffer {
 public:
  char* Get(std::size_t size) {
    if (size > m_capacity) {
      m_data.reset();
      m_data.reset(new char[size]);
      m_capacity = size;
    }
    return m_data.get();
  }

 private:
  std::unique_ptr<char[]> m_data;
  std::size_t m_capacity = 0;
};

// Where bytes come from: memory the caller holds, or a file read with
// pread. View gives `size` bytes at `offset` (checked to lie inside).
class MemorySource {
 public:
  explicit MemorySource(std::string_view bytes) : m_bytes(bytes) {}
  std::uint64_t size() const { return m_bytes.size(); }
  Result<std::string_view> View(std::uint64_t offset, std::size_t size, Buffer&) const {
    return m_bytes.substr(offset, size);
  }
  Result<wire::ContentHash> Hash() const { return wire::HashBytes(m_bytes.data(), m_bytes.size()); }

 private:
  std::string_view m_bytes;
};

class FileSource {
 public:
  static Result<FileSource> Open(int fd, const char* what) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
      return Status::Error(std::string(what) + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Status::Error(std::string(what) + ": not a regular file");
    return FileSource(fd, static_cast<std::uint64_t>(st.st_size), what);
  }
  std::uint64_t size() const { return m_size; }
  Result<std::string_view> View(std::uint64_t offset, std::size_t size, Buffer& buffer) const {
    char* data = buffer.Get(size);
    const ssize_t got = platform::PreadAll(m_fd, data, size, offset);
    if (got < 0) return Status::Error(m_what + ": " + std::strerror(errno));
    if (static_cast<std::size_t>(got) != size) {
      return Status::Error(m_what + ": ended early (did it change while being read?)");
    }
    return std::string_view(data, size);
  }
  Result<wire::ContentHash> Hash() const {
    ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    wire::ContentHasher hasher;
    Buffer buffer;
    for (std::uint64_t at = 0; at < m_size;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, m_size - at));
      auto view = View(at, piece, buffer);
      if (!view.ok()) return view.status();
      hasher.Update(view->data(), view->size());
      at += piece;
    }
    return hasher.Final();
  }

 private:
  FileSource(int fd, std::uint64_t size, const char* what) : m_fd(fd), m_size(size), m_what(what) {}
  int m_fd;
  std::uint64_t m_size;
  std::string m_what;
};

// Where a result or a delta goes: a string, or a file written with pwrite
// (a delta's header goes in last, at the start).
class MemorySink {
 public:
  explicit MemorySink(std::string& out) : m_out(out) {}
  // Called once a delta's claims are checked: the result's size is at most
  // what the caller said it takes.
  void Expect(std::uint64_t size) { m_out.reserve(size); }
  Status Append(std::string_view bytes) {
    m_out.append(bytes);
    return Status::Ok();
  }
  Status WriteAt(std::uint64_t offset, std::string_view bytes) {
    if (m_out.size() < offset + bytes.size()) m_out.resize(offset + bytes.size());
    std::memcpy(m_out.data() + offset, bytes.data(), bytes.size());
    return Status::Ok();
  }
  Status Finish() { return Status::Ok(); }

 private:
  std::string& m_out;
};

class FileSink {
 public:
  FileSink(int fd, const char* what) : m_fd(fd), m_what(what) {}
  void Expect(std::uint64_t) {}
  Status Append(std::string_view bytes) {
    if (Status s = WriteAt(m_end, bytes); !s) return s;
    return Status::Ok();
  }
  Status WriteAt(std::uint64_t offset, std::string_view bytes) {
    if (!platform::PwriteAll(m_fd, bytes.data(), bytes.size(), offset)) {
      return Status::Error(m_what + ": " + std::strerror(errno));
    }
    m_end = std::max(m_end, offset + bytes.size());
    return Status::Ok();
  }
  // Cuts off whatever an earlier content left beyond what was written.
  Status Finish() {
    if (::ftruncate(m_fd, static_cast<off_t>(m_end)) != 0) {
      return Status::Error(m_what + ": " + std::strerror(errno));
    }
    return Status::Ok();
  }

 private:
  int m_fd;
  std::string m_what;
  std::uint64_t m_end = 0;
};

// Takes the bytes and keeps none: the reuse rule only needs a size.
class NullSink {
 public:
  void Expect(std::uint64_t) {}
  Status Append(std::string_view) { return Status::Ok(); }
  Status WriteAt(std::uint64_t, std::string_view) { return Status::Ok(); }
  Status Finish() { return Status::Ok(); }
};

struct CctxFree {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};
struct DctxFree {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

Status CheckOptions(const MakeOptions& options) {
  if (options.segment_cap < kMinSegmentCap || options.segment_cap > kMaxSegmentCap) {
    return Status::Error("segment cap " + std::to_string(options.segment_cap) + " is outside " +
                         std::to_string(kMinSegmentCap) + " to " + std::to_string(kMaxSegmentCap) +
                         " bytes");
  }
  if (options.margin > options.segment_cap / 4) {
    return Status::Error("margin " + std::to_string(options.margin) +
                         " is more than a quarter of the segment cap");
  }
  if (options.level < 1 || options.level > ZSTD_maxCLevel()) {
    return Status::Error("level " + std::to_string(options.level) + " is outside 1 to " +
                         std::to_string(ZSTD_maxCLevel()));
  }
  if (options.threads < 0 || options.threads > 256) {
    return Status::Error("threads " + std::to_string(options.threads) + " is outside 0 to 256");
  }
  return Status::Ok();
}

// Where the base range that corresponds to result offset `at` starts,
// when the change in size is spread evenly over the file.
std::uint64_t Proportional(std::uint64_t at, std::uint64_t base_size, std::uint64_t result_size) {
  const long double place = static_cast<long double>(at) * static_cast<long double>(base_size) /
                            static_cast<long double>(result_size);
  return std::min(base_size, static_cast<std::uint64_t>(place));
}

// Where a coded range's bytes sit in the base: given the range's start and
// length and where the even spread puts it, the base offset its start has
// moved to, when a sample of it is found near there.
using Locator = std::function<Result<std::optional<std::uint64_t>>(
    std::uint64_t at, std::uint64_t length, std::uint64_t guess)>;

// Coded segments: a stretch of the result is cut into equal ranges of at
// most (cap - 2 * margin) / 2 bytes. Each is coded against the base range
// where a sample of it was found (else at the same relative place), widened
// by the margin on both sides (clipped to the base), so bytes moved by an
// insertion or deletion are still in reach; the margin covers what moved
// within the range. The window never exceeds what the cap leaves beside the
// result. Only [begin, end) is planned here; copies come first (see Plan).
Status PlanCoded(std::uint64_t begin, std::uint64_t end, std::uint64_t base_size,
                 std::uint64_t result_size, const MakeOptions& options, std::uint64_t margin,
                 const Locator& locate, std::vector<Segment>& plan) {
  const std::uint64_t cap = options.segment_cap;
  const std::uint64_t longest = (cap - 2 * margin) / 2;
  const std::uint64_t count = (end - begin + longest - 1) / longest;
  const std::uint64_t even = (end - begin) / count, longer = (end - begin) % count;
  std::uint64_t at = begin;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t length = even + (i < longer ? 1 : 0);
    const std::uint64_t budget = cap - length;
    std::uint64_t from = Proportional(at, base_size, result_size);
    std::uint64_t to = Proportional(at + length, base_size, result_size);
    auto found = locate(at, length, from);
    if (!found.ok()) return found.status();
    if (*found) {
      to = std::min(base_size, *found.value() + (to - from));
      from = std::min(*found.value(), to);
    }
    std::uint64_t low = from > margin ? from - margin : 0;
    std::uint64_t high = std::min(base_size, to + margin);
    if (high - low > budget) {
      const std::uint64_t middle = from + (to - from) / 2;
      low = middle > budget / 2 ? middle - budget / 2 : 0;
      high = std::min(base_size, low + budget);
      low = high - std::min(high, budget);
    }
    plan.push_back({low, high - low, length, 0, false});
    at += length;
  }
  return Status::Ok();
}

// The copies, and the coded segments for what lies between them. With no
// copy, a pair that fits the cap is one segment against the whole base.
// Between copies the change is mostly in place, so a coded stretch's window
// is widened by at most kCopyContext: indexing a wide window again for each
// stretch would cost more than coding the whole file once.
Result<std::vector<Segment>> Plan(std::uint64_t base_size, std::uint64_t result_size,
                                  const std::vector<Range>& same, const MakeOptions& options,
                                  const Locator& locate) {
  std::vector<Segment> plan;
  if (result_size == 0) return plan;
  const std::uint64_t cap = options.segment_cap;
  if (same.empty()) {
    if (base_size <= cap && result_size <= cap - base_size) {
      plan.push_back({0, base_size, result_size, 0, false});
      return plan;
    }
    Status s =
        PlanCoded(0, result_size, base_size, result_size, options, options.margin, locate, plan);
    if (!s) return s;
    return plan;
  }
  const std::uint64_t margin = std::min(options.margin, kCopyContext);
  std::uint64_t at = 0;
  for (const Range& range : same) {
    if (range.begin > at) {
      Status s = PlanCoded(at, range.begin, base_size, result_size, options, margin, locate, plan);
      if (!s) return s;
    }
    const std::uint64_t length = range.end - range.begin;
    plan.push_back({range.begin, length, length, 0, true});
    at = range.end;
  }
  if (at < result_size) {
    Status s = PlanCoded(at, result_size, base_size, result_size, options, margin, locate, plan);
    if (!s) return s;
  }
  return plan;
}

// The base offset nearest `guess` (within kReach) where the kSampleBytes at
// result offset `at` occur; none when they do not, or occur too often to
// tell.
template <typename BaseSource, typename ResultSource>
Result<std::optional<std::uint64_t>> FindSample(const BaseSource& base, const ResultSource& result,
                                                std::uint64_t at, std::uint64_t guess) {
  if (result.size() < kSampleBytes || at > result.size() - kSampleBytes ||
      base.size() < kSampleBytes) {
    return std::optional<std::uint64_t>();
  }
  Buffer sample_buffer, buffer;
  auto sample_view = result.View(at, kSampleBytes, sample_buffer);
  if (!sample_view.ok()) return sample_view.status();
  const std::string sample(*sample_view);
  const std::uint64_t from = guess > kReach ? guess - kReach : 0;
  const std::uint64_t to = std::min(base.size(), guess + kReach + kSampleBytes);
  std::optional<std::uint64_t> best;
  auto distance = [guess](std::uint64_t x) { return x > guess ? x - guess : guess - x; };
  int hits = 0;
  for (std::uint64_t pos = from; pos + kSampleBytes <= to;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, to - pos));
    auto view = base.View(pos, piece, buffer);
    if (!view.ok()) return view.status();
    for (std::size_t hit = view->find(sample); hit != std::string_view::npos;
         hit = view->find(sample, hit + 1)) {
      const std::uint64_t place = pos + hit;
      if (!best || distance(place) < distance(*best)) best = place;
      if (place >= guess) return best;  // every later one is further away
      if (++hits > kMaxSampleHits) return std::optional<std::uint64_t>();
    }
    if (pos + piece >= to) break;
    pos += piece - (kSampleBytes - 1);
  }
  return best;
}

// Tries samples at a few places of a range, so a range that starts with
// new bytes is still found; gives where the range's start moved to.
template <typename BaseSource, typename ResultSource>
Locator MakeLocator(const BaseSource& base, const ResultSource& result) {
  return [&base, &result](std::uint64_t at, std::uint64_t length,
                          std::uint64_t guess) -> Result<std::optional<std::uint64_t>> {
    for (std::uint64_t quarter = 0; quarter < 4; ++quarter) {
      const std::uint64_t offset = length / 4 * quarter;
      auto found = FindSample(base, result, at + offset, guess + offset);
      if (!found.ok()) return found.status();
      if (*found) {
        return std::optional<std::uint64_t>(*found.value() >= offset ? *found.value() - offset : 0);
      }
    }
    return std::optional<std::uint64_t>();
  };
}

template <typename BaseSource, typename ResultSource>
Result<std::vector<Range>> SameRanges(const BaseSource& base, const ResultSource& result) {
  static_assert(kReadPiece % kCopyBlock == 0);
  std::vector<Range> same;
  const std::uint64_t common = std::min(base.size(), result.size());
  std::uint64_t start = 0;
  bool open = false;
  auto close = [&](std::uint64_t end) {
    if (open && end - start >= kMinCopy) same.push_back({start, end});
    open = false;
  };
  Buffer base_buffer, result_buffer;
  for (std::uint64_t at = 0; at < common;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, common - at));
    auto base_view = base.View(at, piece, base_buffer);
    if (!base_view.ok()) return base_view.status();
    auto result_view = result.View(at, piece, result_buffer);
    if (!result_view.ok()) return result_view.status();
    for (std::size_t offset = 0; offset < piece; offset += kCopyBlock) {
      const std::size_t n = std::min<std::size_t>(kCopyBlock, piece - offset);
      if (std::memcmp(base_view->data() + offset, result_view->data() + offset, n) == 0) {
        if (!open) start = at + offset;
        open = true;
      } else {
        close(at + offset);
      }
    }
    at += piece;
  }
  close(common);
  return same;
}

// Hashes (or, applying, also writes) a range of `source` in pieces.
template <typename Source, typename Each>
Status ForPieces(const Source& source, std::uint64_t offset, std::uint64_t length, Each each) {
  Buffer buffer;
  for (std::uint64_t done = 0; done < length;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, length - done));
    auto view = source.View(offset + done, piece, buffer);
    if (!view.ok()) return view.status();
    if (Status s = each(*view); !s) return s;
    done += piece;
  }
  return Status::Ok();
}

std::string ShortHeaderBytes(const DeltaInfo& info) {
  std::string bytes(kShortMagic);
  bytes.append(reinterpret_cast<const char*>(info.base_hash.data()), kShortBaseHashBytes);
  return bytes;
}

std::string HeaderBytes(const DeltaInfo& info, const std::vector<Segment>& plan) {
  std::string bytes(kDeltaHeaderBytes + plan.size() * kSegmentEntryBytes, '\0');
  auto* at = reinterpret_cast<unsigned char*>(bytes.data());
  std::memcpy(at, kDeltaMagic.data(), kDeltaMagic.size());
  PutU32(at + kFormatOffset, kDeltaFormat);
  PutU32(at + kFlagsOffset, 0);
  PutU64(at + kBaseSizeOffset, info.base_size);
  PutU64(at + kResultSizeOffset, info.result_size);
  std::memcpy(at + kBaseHashOffset, info.base_hash.data(), info.base_hash.size());
  std::memcpy(at + kResultHashOffset, info.result_hash.data(), info.result_hash.size());
  PutU32(at + kSegmentCountOffset, static_cast<std::uint32_t>(plan.size()));
  PutU32(at + kReservedOffset, 0);
  unsigned char* entry = at + kDeltaHeaderBytes;
  for (const Segment& segment : plan) {
    PutU64(entry + kEntryBaseOffset, segment.base_offset);
    PutU64(entry + kEntryBaseLength, segment.base_length);
    PutU64(entry + kEntryResultLength, segment.result_length);
    PutU64(entry + kEntryFrameLength, segment.frame_length);
    entry += kSegmentEntryBytes;
  }
  return bytes;
}

Status SetParameter(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value) {
  const std::size_t code = ZSTD_CCtx_setParameter(cctx, parameter, value);
  if (ZSTD_isError(code)) return Status::Error("zstd: " + ZstdError(code));
  return Status::Ok();
}

// Codes one segment's result against its base window into `frame`; the
// frame's size, or 0 when it does not fit in `room`. Each try has a context
// of its own: when zstd gives up for want of room its workers may still be
// reading the segment, and only freeing the context waits for them.
Result<std::size_t> CodeSegment(std::string_view base, std::string_view result, int level,
                                const MakeOptions& options, bool magicless, std::uint64_t room,
                                Buffer& frame) {
  std::unique_ptr<ZSTD_CCtx, CctxFree> context(ZSTD_createCCtx());
  if (!context) return Status::Error("zstd: cannot make a compression context");
  ZSTD_CCtx* cctx = context.get();
  const int window_log = WindowLogFor(base.size() + result.size());
  for (const auto& [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_windowLog, window_log},
        std::pair{ZSTD_c_enableLongDistanceMatching, 1}, std::pair{ZSTD_c_checksumFlag, 1},
        std::pair{ZSTD_c_contentSizeFlag, 1}, std::pair{ZSTD_c_nbWorkers, options.threads},
        std::pair{ZSTD_c_format,
                  static_cast<int>(magicless ? ZSTD_f_zstd1_magicless : ZSTD_f_zstd1)}}) {
    if (Status s = SetParameter(cctx, parameter, value); !s) return s;
  }
  if (!base.empty()) {
    const std::size_t code = ZSTD_CCtx_refPrefix(cctx, base.data(), base.size());
    if (ZSTD_isError(code)) return Status::Error("zstd: " + ZstdError(code));
  }
  const auto capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(room, ZSTD_compressBound(result.size())));
  char* out = frame.Get(capacity);
  const std::size_t size = ZSTD_compress2(cctx, out, capacity, result.data(), result.size());
  if (ZSTD_isError(size)) {
    if (ZSTD_getErrorCode(size) == ZSTD_error_dstSize_tooSmall) return std::size_t{0};
    return Status::Error("zstd: " + ZstdError(size));
  }
  if (size >= room) return std::size_t{0};
  return size;
}

template <typename BaseSource, typename ResultSource, typename Sink>
Result<MadeDelta> Make(const BaseSource& base, const ResultSource& result, Sink& sink,
                       const MakeOptions& options) {
  if (Status s = CheckOptions(options); !s) return s;
  auto same = SameRanges(base, result);
  if (!same.ok()) return same.status();
  auto planned = Plan(base.size(), result.size(), *same, options, MakeLocator(base, result));
  if (!planned.ok()) return planned.status();
  std::vector<Segment> plan = std::move(*planned);
  if (plan.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Status::Error("too many segments for one delta: raise the segment cap");
  }
  const std::uint64_t limit = options.worth_limit != 0 ? options.worth_limit : result.size();
  MadeDelta made;
  made.segments = static_cast<std::uint32_t>(plan.size());
  const bool short_form = options.short_form && plan.size() == 1 && !plan[0].copy &&
                          plan[0].base_offset == 0 && plan[0].base_length == base.size() &&
                          result.size() <= kShortMaxResult;
  std::uint64_t used =
      short_form ? kShortHeaderBytes : kDeltaHeaderBytes + plan.size() * kSegmentEntryBytes;
  if (used >= limit) return made;

  DeltaInfo info;
  info.base_size = base.size();
  info.result_size = result.size();
  auto base_hash = base.Hash();
  if (!base_hash.ok()) return base_hash.status();
  info.base_hash = *base_hash;
  wire::ContentHasher result_hasher;

  Buffer base_buffer, result_buffer, frame, other_frame;
  std::uint64_t result_at = 0;
  for (Segment& segment : plan) {
    if (segment.copy) {
      Status s = ForPieces(result, result_at, segment.result_length, [&](std::string_view piece) {
        result_hasher.Update(piece.data(), piece.size());
        return Status::Ok();
      });
      if (!s) return s;
      result_at += segment.result_length;
      continue;
    }
    auto base_view = base.View(segment.base_offset, segment.base_length, base_buffer);
    if (!base_view.ok()) return base_view.status();
    auto result_view = result.View(result_at, segment.result_length, result_buffer);
    if (!result_view.ok()) return result_view.status();
    result_hasher.Update(result_view->data(), result_view->size());
    // Through compressed-looking bytes zstd's optimal parsers (the levels
    // above kLazyLevel) code long-distance matches some 10% worse than its
    // lazy one, which is also many times faster: the lazy frame comes
    // first, and the asked-for level's is kept only when it is smaller.
    const int first_level = std::min(options.level, kLazyLevel);
    auto first = CodeSegment(*base_view, *result_view, first_level, options, short_form,
                             limit - used, frame);
    if (!first.ok()) return first.status();
    std::string_view best(frame.Get(*first), *first);
    if (options.level > kLazyLevel) {
      auto second = CodeSegment(*base_view, *result_view, options.level, options, short_form,
                                *first != 0 ? *first : limit - used, other_frame);
      if (!second.ok()) return second.status();
      if (*second != 0) best = std::string_view(other_frame.Get(*second), *second);
    }
    if (best.empty()) return made;
    if (Status s = sink.WriteAt(used, best); !s) return s;
    segment.frame_length = best.size();
    used += best.size();
    result_at += segment.result_length;
  }
  info.result_hash = result_hasher.Final();
  if (options.reuse_rule && base.size() != 0 && result.size() != 0) {
    // The result coded alone must not reach used / share: the limit makes
    // that try stop as soon as it does.
    MakeOptions alone = options;
    alone.reuse_rule = false;
    alone.worth_limit = (used * kReuseDenominator + kReuseNumerator - 1) / kReuseNumerator;
    NullSink discard;
    auto coded = Make(MemorySource({}), result, discard, alone);
    if (!coded.ok()) return coded.status();
    if (coded->worth_it) {
      made.no_reuse = true;
      return made;
    }
  }
  if (Status s = sink.WriteAt(0, short_form ? ShortHeaderBytes(info) : HeaderBytes(info, plan));
      !s) {
    return s;
  }
  if (Status s = sink.Finish(); !s) return s;
  made.worth_it = true;
  made.size = used;
  return made;
}

// A short delta: its header and its frame's header, which declares the
// result's size and must carry a checksum.
template <typename DeltaSource>
Result<DeltaInfo> ReadShortHeader(const DeltaSource& delta) {
  Buffer buffer;
  const auto room = static_cast<std::size_t>(
      std::min<std::uint64_t>(delta.size(), kShortHeaderBytes + ZSTD_FRAMEHEADERSIZE_MAX));
  auto view = delta.View(0, room, buffer);
  if (!view.ok()) return view.status();
  DeltaInfo info;
  info.short_form = true;
  info.segments = 1;
  std::memcpy(info.base_hash.data(), view->data() + kShortBaseHashOffset, kShortBaseHashBytes);
  ZSTD_frameHeader frame{};
  const std::size_t code =
      ZSTD_getFrameHeader_advanced(&frame, view->data() + kShortHeaderBytes,
                                   view->size() - kShortHeaderBytes, ZSTD_f_zstd1_magicless);
  if (code != 0) return Status::Error("damaged delta: its frame has no header");
  if (frame.frameType != ZSTD_frame || frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
      frame.frameContentSize == 0 || frame.checksumFlag == 0) {
    return Status::Error("damaged delta: its frame does not declare its length and checksum");
  }
  info.result_size = frame.frameContentSize;
  if (delta.size() - kShortHeaderBytes > ZSTD_compressBound(info.result_size)) {
    return Status::Error("damaged delta: its length is not what its frame says");
  }
  return info;
}

template <typename DeltaSource>
Result<DeltaInfo> ReadHeader(const DeltaSource& delta) {
  if (delta.size() > kShortHeaderBytes) {
    Buffer buffer;
    auto magic = delta.View(0, kShortMagic.size(), buffer);
    if (!magic.ok()) return magic.status();
    if (*magic == kShortMagic) return ReadShortHeader(delta);
  }
  if (delta.size() < kDeltaHeaderBytes) return Status::Error("not a delta: too short");
  Buffer buffer;
  auto view = delta.View(0, kDeltaHeaderBytes, buffer);
  if (!view.ok()) return view.status();
  const unsigned char* at = Bytes(*view);
  if (view->substr(0, kDeltaMagic.size()) != kDeltaMagic) {
    return Status::Error("not a delta: no delta magic");
  }
  if (GetU32(at + kFormatOffset) != kDeltaFormat) {
    return Status::Error("delta format " + std::to_string(GetU32(at + kFormatOffset)) +
                         " is not known here (this reads format " + std::to_string(kDeltaFormat) +
                         ")");
  }
  if (GetU32(at + kFlagsOffset) != 0 || GetU32(at + kReservedOffset) != 0) {
    return Status::Error("damaged delta: reserved header fields are set");
  }
  DeltaInfo info;
  info.base_size = GetU64(at + kBaseSizeOffset);
  info.result_size = GetU64(at + kResultSizeOffset);
  std::memcpy(info.base_hash.data(), at + kBaseHashOffset, info.base_hash.size());
  std::memcpy(info.result_hash.data(), at + kResultHashOffset, info.result_hash.size());
  info.segments = GetU32(at + kSegmentCountOffset);
  const std::uint64_t table_room = (delta.size() - kDeltaHeaderBytes) / kSegmentEntryBytes;
  if (info.segments > table_room) {
    return Status::Error("damaged delta: its segment table runs past its end");
  }
  return info;
}

// Reads and checks the whole segment table against the header, the limits
// and the base, before anything is allocated for a segment.
template <typename DeltaSource>
Result<std::vector<Segment>> ReadTable(const DeltaSource& delta, const DeltaInfo& info,
                                       const ApplyLimits& limits) {
  std::vector<Segment> table;
  table.reserve(info.segments);
  Buffer buffer;
  std::uint64_t results = 0, frames = 0;
  const std::uint64_t frames_at =
      kDeltaHeaderBytes + std::uint64_t{info.segments} * kSegmentEntryBytes;
  const std::uint64_t frame_room = delta.size() - frames_at;
  for (std::uint32_t i = 0; i < info.segments; ++i) {
    auto view = delta.View(kDeltaHeaderBytes + std::uint64_t{i} * kSegmentEntryBytes,
                           kSegmentEntryBytes, buffer);
    if (!view.ok()) return view.status();
    const unsigned char* at = Bytes(*view);
    Segment segment{GetU64(at + kEntryBaseOffset), GetU64(at + kEntryBaseLength),
                    GetU64(at + kEntryResultLength), GetU64(at + kEntryFrameLength)};
    const std::string which = "damaged delta: segment " + std::to_string(i + 1) + " ";
    if (segment.base_offset > info.base_size ||
        segment.base_length > info.base_size - segment.base_offset) {
      return Status::Error(which + "reaches past the end of the base");
    }
    if (segment.result_length == 0 || segment.result_length > info.result_size - results) {
      return Status::Error(which + "has a result length that does not add up");
    }
    segment.copy = segment.frame_length == 0;
    if (segment.copy) {
      // Streamed in pieces: no step limit, nothing held.
      if (segment.base_length != segment.result_length) {
        return Status::Error(which + "is a copy of another length than its result");
      }
    } else if (segment.base_length > limits.max_step ||
               segment.result_length > limits.max_step - segment.base_length) {
      return Status::Error("delta segment " + std::to_string(i + 1) + " needs " +
                           std::to_string(segment.base_length + segment.result_length) +
                           " bytes at once, more than the limit of " +
                           std::to_string(limits.max_step));
    }
    if (segment.frame_length > frame_room - frames ||
        segment.frame_length > ZSTD_compressBound(segment.result_length)) {
      return Status::Error(which + "has a frame length that does not add up");
    }
    results += segment.result_length;
    frames += segment.frame_length;
    table.push_back(segment);
  }
  if (results != info.result_size) {
    return Status::Error("damaged delta: its segments do not make up the result size");
  }
  if (frames != frame_room) {
    return Status::Error("damaged delta: its length is not what its segment table says");
  }
  return table;
}

// Hashes a segment's result while it is being decoded, and hands it on to
// be written, on a thread of its own: the decoder says how far it has got,
// and the bytes before that stay as they are. A large segment costs the
// longest of decoding, hashing and writing, not their sum.
class Follower {
 public:
  using Write = std::function<Status(std::string_view)>;
  Follower(wire::ContentHasher& hasher, const char* data, Write write)
      : m_hasher(hasher), m_data(data), m_write(std::move(write)), m_thread([this] { Run(); }) {}
  ~Follower() { (void)Finish(m_ready); }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  void Reached(std::size_t end) {
    {
      const std::lock_guard lock(m_mutex);
      m_ready = end;
    }
    m_changed.notify_one();
  }
  // Hashes and writes up to `end`, then returns with the thread gone: how
  // the writes went.
  Status Finish(std::size_t end) {
    if (m_thread.joinable()) {
      {
        const std::lock_guard lock(m_mutex);
        m_ready = std::max(m_ready, end);
        m_done = true;
      }
      m_changed.notify_one();
      m_thread.join();
    }
    return m_status;
  }

 private:
  // Pieces of at least this much, but for the last.
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  void Run() {
    std::size_t done = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return m_ready >= done + kPiece || m_done; });
      const std::size_t ready = m_ready;
      const bool last = m_done;
      lock.unlock();
      if (ready > done) {
        m_hasher.Update(m_data + done, ready - done);
        if (m_status.ok()) m_status = m_write(std::string_view(m_data + done, ready - done));
      }
      done = ready;
      lock.lock();
      if (last && m_ready == done) return;
    }
  }

  wire::ContentHasher& m_hasher;
  const char* m_data;
  Write m_write;
  Status m_status = Status::Ok();
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::size_t m_ready = 0;
  bool m_done = false;
  std::thread m_thread;
};

// A segment this large or more is hashed and written while it is decoded.
constexpr std::uint64_t kFollowingHashBytes = 4 * kMiB;

// Decodes one segment's frame, read in pieces from `delta` at `frame_at`,
// into `out` (exactly the segment's result length); `reached` hears how
// much of `out` is final after each step.
template <typename DeltaSource>
Status DecodeSegment(ZSTD_DCtx* dctx, ZSTD_format_e format, const DeltaSource& delta,
                     std::uint64_t frame_at, const Segment& segment, std::string_view base,
                     char* out, std::uint32_t index,
                     const std::function<void(std::size_t)>& reached) {
  const std::string which = "damaged delta: segment " + std::to_string(index + 1) + ": ";
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  if (!base.empty()) {
    const std::size_t code = ZSTD_DCtx_refPrefix(dctx, base.data(), base.size());
    if (ZSTD_isError(code)) return Status::Error("zstd: " + ZstdError(code));
  }
  Buffer buffer;
  ZSTD_outBuffer output{out, segment.result_length, 0};
  std::size_t pending = 1;  // what zstd's last call said is still to come; 0 at the frame's end
  for (std::uint64_t done = 0; done < segment.frame_length;) {
    const auto piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, segment.frame_length - done));
    auto view = delta.View(frame_at + done, piece, buffer);
    if (!view.ok()) return view.status();
    if (done == 0) {
      ZSTD_frameHeader header{};
      const bool read =
          ZSTD_getFrameHeader_advanced(&header, view->data(), view->size(), format) == 0;
      if (!read || header.frameContentSize != segment.result_length) {
        return Status::Error(which + "its frame does not declare the segment's length");
      }
    }
    ZSTD_inBuffer input{view->data(), view->size(), 0};
    while (input.pos < input.size) {
      if (pending == 0) return Status::Error(which + "bytes follow the end of its frame");
      const std::size_t in_before = input.pos, out_before = output.pos;
      pending = ZSTD_decompressStream(dctx, &output, &input);
      if (ZSTD_isError(pending)) return Status::Error(which + ZstdError(pending));
      if (reached && output.pos != out_before) reached(output.pos);
      // With room left and input at hand zstd always moves on; standing
      // still means the frame wants more room than its stated length.
      if (pending != 0 && input.pos == in_before && output.pos == out_before) {
        return Status::Error(which + "its frame does not end where the segment does");
      }
    }
    done += piece;
  }
  if (pending != 0 || output.pos != output.size) {
    return Status::Error(which + "its frame ends early");
  }
  return Status::Ok();
}

template <typename BaseSource, typename DeltaSource, typename Sink>
Status Apply(const BaseSource& base, const DeltaSource& delta, Sink& sink,
             const ApplyLimits& limits) {
  auto info = ReadHeader(delta);
  if (!info.ok()) return info.status();
  if (!info->short_form && info->base_size != base.size()) {
    return Status::Error("the base is not the file this delta was made from (" +
                         std::to_string(base.size()) + " bytes, the delta's base has " +
                         std::to_string(info->base_size) + ")");
  }
  if (info->result_size > limits.max_result) {
    return Status::Error("the delta's result of " + std::to_string(info->result_size) +
                         " bytes is larger than the " + std::to_string(limits.max_result) +
                         " expected");
  }
  if (limits.max_step > kMaxSegmentCap) {
    return Status::Error("a step limit of " + std::to_string(limits.max_step) +
                         " bytes is beyond what zstd can reach");
  }
  if (!info->short_form && limits.result_hash && *limits.result_hash != info->result_hash) {
    return Status::Error("the delta does not give the file expected (another result hash)");
  }
  std::vector<Segment> table;
  if (info->short_form) {
    // One segment against the whole base, its frame the rest of the delta.
    if (base.size() > limits.max_step || info->result_size > limits.max_step - base.size()) {
      return Status::Error(
          "delta segment 1 needs " + std::to_string(base.size() + info->result_size) +
          " bytes at once, more than the limit of " + std::to_string(limits.max_step));
    }
    table.push_back({0, base.size(), info->result_size, delta.size() - kShortHeaderBytes, false});
  } else {
    auto read = ReadTable(delta, *info, limits);
    if (!read.ok()) return read.status();
    table = std::move(*read);
  }
  if (!limits.base_checked || !limits.result_hash) {
    auto base_hash = base.Hash();
    if (!base_hash.ok()) return base_hash.status();
    if (!IsBaseOf(*info, base.size(), *base_hash)) {
      return Status::Error("the base is not the file this delta was made from (its hash differs)");
    }
  }

  sink.Expect(info->result_size);
  const ZSTD_format_e format = info->short_form ? ZSTD_f_zstd1_magicless : ZSTD_f_zstd1;
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return Status::Error("zstd: cannot make a decompression context");
  for (const auto& [parameter, value] :
       {std::pair{ZSTD_d_windowLogMax, WindowLogFor(limits.max_step)},
        std::pair{ZSTD_d_stableOutBuffer, 1}, std::pair{ZSTD_d_format, static_cast<int>(format)}}) {
    const std::size_t code = ZSTD_DCtx_setParameter(dctx.get(), parameter, value);
    if (ZSTD_isError(code)) return Status::Error("zstd: " + ZstdError(code));
  }
  wire::ContentHasher result_hasher;
  Buffer base_buffer, result_buffer;
  std::uint64_t frame_at =
      info->short_form ? kShortHeaderBytes
                       : kDeltaHeaderBytes + std::uint64_t{info->segments} * kSegmentEntryBytes;
  for (std::uint32_t i = 0; i < info->segments; ++i) {
    const Segment& segment = table[i];
    if (segment.copy) {
      Status s =
          ForPieces(base, segment.base_offset, segment.base_length, [&](std::string_view piece) {
            result_hasher.Update(piece.data(), piece.size());
            return sink.Append(piece);
          });
      if (!s) return s;
      continue;
    }
    auto base_view = base.View(segment.base_offset, segment.base_length, base_buffer);
    if (!base_view.ok()) return base_view.status();
    char* out = result_buffer.Get(segment.result_length);
    if (segment.result_length < kFollowingHashBytes) {
      if (Status s = DecodeSegment(dctx.get(), format, delta, frame_at, segment, *base_view, out, i,
                                   nullptr);
          !s) {
        return s;
      }
      result_hasher.Update(out, segment.result_length);
      if (Status s = sink.Append(std::string_view(out, segment.result_length)); !s) return s;
    } else {
      Follower follower(result_hasher, out,
                        [&sink](std::string_view piece) { return sink.Append(piece); });
      if (Status s = DecodeSegment(dctx.get(), format, delta, frame_at, segment, *base_view, out, i,
                                   [&](std::size_t end) { follower.Reached(end); });
          !s) {
        return s;
      }
      if (Status s = follower.Finish(segment.result_length); !s) return s;
    }
    frame_at += segment.frame_length;
  }
  const wire::ContentHash result_hash = result_hasher.Final();
  if (!info->short_form && result_hash != info->result_hash) {
    return Status::Error("the result does not match the hash the delta names");
  }
  if (limits.result_hash && result_hash != *limits.result_hash) {
    return Status::Error("the result does not match the hash expected");
  }
  return sink.Finish();
}

}  // namespace

bool IsBaseOf(const DeltaInfo& info, std::uint64_t size, const wire::ContentHash& hash) {
  if (info.short_form)
    return std::memcmp(hash.data(), info.base_hash.data(), kShortBaseHashBytes) == 0;
  return size == info.base_size && hash == info.base_hash;
}

bool GivesResult(const DeltaInfo& info, std::uint64_t size, const wire::ContentHash& hash) {
  return size == info.result_size && (info.short_form || hash == info.result_hash);
}

Result<MadeDelta> MakeDelta(std::string_view base, std::string_view result,
                            const MakeOptions& options) {
  std::string bytes;
  MemorySink sink(bytes);
  auto made = Make(MemorySource(base), MemorySource(result), sink, options);
  if (made.ok() && made->worth_it) made->bytes = std::move(bytes);
  return made;
}

Result<std::string> ApplyDelta(std::string_view base, std::string_view delta,
                               const ApplyLimits& limits) {
  std::string result;
  MemorySink sink(result);
  if (Status s = Apply(MemorySource(base), MemorySource(delta), sink, limits); !s) return s;
  return result;
}

Result<DeltaInfo> ReadDeltaInfo(std::string_view delta) { return ReadHeader(MemorySource(delta)); }

Result<MadeDelta> MakeDeltaFile(int base_fd, int result_fd, int out_fd,
                                const MakeOptions& options) {
  auto base = FileSource::Open(base_fd, "the base");
  if (!base.ok()) return base.status();
  auto result = FileSource::Open(result_fd, "the result");
  if (!result.ok()) return result.status();
  FileSink sink(out_fd, "the delta");
  return Make(*base, *result, sink, options);
}

Status ApplyDeltaFile(int base_fd, int delta_fd, int out_fd, const ApplyLimits& limits) {
  auto base = FileSource::Open(base_fd, "the base");
  if (!base.ok()) return base.status();
  auto delta = FileSource::Open(delta_fd, "the delta");
  if (!delta.ok()) return delta.status();
  FileSink sink(out_fd, "the result");
  return Apply(*base, *delta, sink, limits);
}

Result<DeltaInfo> ReadDeltaInfoFile(int delta_fd) {
  auto delta = FileSource::Open(delta_fd, "the delta");
  if (!delta.ok()) return delta.status();
  return ReadHeader(*delta);
}

}  // namespace delta
