// Binary deltas: the bytes that turn one version of a file (the base) into
// the next (the result). A delta is zstd's patch mode: the base is the
// compressor's prefix, so the result is coded as matches into the base (and
// into itself) plus whatever is new, with long-distance matching for matches
// anywhere in a large base.
//
// A pair too large for one step is cut into segments: the result into
// consecutive ranges, each coded against a window of the base around the
// same relative place, so making and applying hold one segment's base window
// and result at a time, never the whole files. Long stretches that are the
// base's bytes at the same offset go as copies, which cost a table entry. The delta names the
// BLAKE2b content hashes (wire/content_hash.h) of its base and its result: a wrong base is refused
// before anything is written, and a result that does not hash right is never handed out as good.
//
// Byte format: doc/formats/delta.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "wire/content_hash.h"

namespace delta {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The most one step (a segment's base window plus its result) holds in
// memory when nothing else is asked for: a pair whose base and result
// together fit is one segment.
inline constexpr std::uint64_t kDefaultSegmentCap = 512 * kMiB;
// How far a segment's base window reaches beyond the base range that
// corresponds to its result, each side: room for insertions and deletions
// that moved the bytes away from their proportional place.
inline constexpr std::uint64_t kDefaultMargin = 16 * kMiB;
// The smallest cap taken (tests cut small files); the largest is what
// zstd's 31-bit window reaches.
inline constexpr std::uint64_t kMinSegmentCap = 4096;
inline constexpr std::uint64_t kMaxSegmentCap = std::uint64_t{1} << 31;
// zstd's level, chosen by measurement (bench/delta): 19 gives deltas as
// small as `zstd --patch-from -19` on executables, where 12 and below are
// some 30 times faster but about 10% larger; on compressed-looking data 12
// does about 10% better. So every coded segment is made at 12 first and at
// this level too, and the smaller frame is kept.
inline constexpr int kDefaultLevel = 19;
// A delta pays for its base only when it is at most this share of the
// result coded alone (the same maker with an empty base): one that is
// smaller than the caller's whole file only because zstd beats the
// caller's compression reuses little of the base, and shipping the file
// whole spares the player a step that can fail on a changed base.
inline constexpr std::uint64_t kReuseNumerator = 9;
inline constexpr std::uint64_t kReuseDenominator = 10;

struct MakeOptions {
  int level = kDefaultLevel;
  std::uint64_t segment_cap = kDefaultSegmentCap;
  // At most a quarter of the cap.
  std::uint64_t margin = kDefaultMargin;
  // zstd worker threads for each segment; 0 codes on the calling thread.
  // In patch mode zstd overlaps each job by a whole window, so a segment
  // is one job and this gains little (bench/delta measures it).
  int threads = 0;
  // A delta only pays when it is smaller than this; 0 means the result's
  // own size. A caller that would ship the file compressed passes that
  // size. Making stops as soon as the delta reaches it.
  std::uint64_t worth_limit = 0;
  // Apply the reuse rule above (kReuseNumerator / kReuseDenominator).
  bool reuse_rule = true;
  // A small result coded in one piece against the whole base gets the
  // short form (doc/formats/delta.md): 10 bytes of header in place of 144.
  bool short_form = true;
};

struct MadeDelta {
  // False: the delta would not be smaller than the worth limit; ship the
  // file whole (bytes stays empty, nothing useful was written).
  bool worth_it = false;
  // Not worth it by the reuse rule: the delta would have been smaller than
  // the worth limit, but not enough smaller than the result coded alone.
  bool no_reuse = false;
  std::uint64_t size = 0;  // of the whole delta, when worth it
  std::uint32_t segments = 0;
  std::string bytes;  // MakeDelta only
};

struct ApplyLimits {
  // The largest result the caller takes (what it expects, from its
  // manifest): a delta that claims more is refused before any allocation.
  std::uint64_t max_result = 0;
  // The most one step may hold (base window plus result); a delta whose
  // segments are larger is refused. Also bounds zstd's window.
  std::uint64_t max_step = kDefaultSegmentCap;
  // The result's hash as the caller knows it (its manifest line). A full
  // delta must name this one, or it is refused before anything is read
  // from the base; a short one names none of its own and its result is
  // checked against this. Without it, a short delta's result is checked by
  // its frame's checksum alone.
  std::optional<wire::ContentHash> result_hash;
  // The caller has hashed the base itself and found IsBaseOf: with
  // result_hash given, the base is not hashed again (a base that changed
  // since still cannot give a result with the expected hash).
  bool base_checked = false;
};

// What a delta's header says, read without applying it. A short delta
// names its base by the first kShortBaseHashBytes of its hash alone (the
// rest of base_hash is zero, base_size 0) and names no result hash: ask
// IsBaseOf and GivesResult rather than comparing the fields.
struct DeltaInfo {
  std::uint64_t base_size = 0;
  std::uint64_t result_size = 0;
  wire::ContentHash base_hash{};
  wire::ContentHash result_hash{};
  std::uint32_t segments = 0;
  bool short_form = false;
};

// Whether a file of this size and hash is the delta's base.
[[nodiscard]] bool IsBaseOf(const DeltaInfo& info, std::uint64_t size,
                            const wire::ContentHash& hash);
// Whether the delta says it gives a file of this size and hash: the size,
// and the hash where the delta names one (a short delta's result is checked
// against ApplyLimits::result_hash as it is applied).
[[nodiscard]] bool GivesResult(const DeltaInfo& info, std::uint64_t size,
                               const wire::ContentHash& hash);

// In memory: the whole base and result are at hand.
[[nodiscard]] platform::Result<MadeDelta> MakeDelta(std::string_view base, std::string_view result,
                                                    const MakeOptions& options = {});
// The result, or an error; never a result whose hash is not the one the
// delta names.
[[nodiscard]] platform::Result<std::string> ApplyDelta(std::string_view base,
                                                       std::string_view delta,
                                                       const ApplyLimits& limits);
[[nodiscard]] platform::Result<DeltaInfo> ReadDeltaInfo(std::string_view delta);

// Files, one segment in memory at a time. The base and the result are read
// with pread, so any regular file will do; `out` must be a regular file
// opened for writing, empty, and is written from its start.
//
// MakeDeltaFile writes the delta to `out` (when not worth it, what it wrote
// is of no use: the caller removes it).
[[nodiscard]] platform::Result<MadeDelta> MakeDeltaFile(int base_fd, int result_fd, int out_fd,
                                                        const MakeOptions& options = {});
// Checks the base's hash before writing anything. Each segment is checked
// by zstd's frame checksum before it is written and the whole result by
// its hash at the end: on an error, what was written is not the result and
// the caller discards it (write through platform::AtomicFileWriter and
// commit only on success).
[[nodiscard]] platform::Status ApplyDeltaFile(int base_fd, int delta_fd, int out_fd,
                                              const ApplyLimits& limits);
[[nodiscard]] platform::Result<DeltaInfo> ReadDeltaInfoFile(int delta_fd);

}  // namespace delta
