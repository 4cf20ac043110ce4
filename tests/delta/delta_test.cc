#include "delta/delta.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "delta/delta_format.h"
#include "platform/unique_fd.h"
#include "support/temp_folder.h"

namespace delta {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

std::string Random(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

// Text-like bytes that compress, as most game data do.
std::string Wordy(std::size_t size, unsigned seed) {
  static constexpr const char* kWords[] = {"mesh ", "vertex ", "0.25 ", "bone ", "frame ", "uv "};
  std::mt19937 rng(seed);
  std::string bytes;
  while (bytes.size() < size) {
    bytes += kWords[rng() % 6];
    if (rng() % 8 == 0) bytes += static_cast<char>(rng());
  }
  bytes.resize(size);
  return bytes;
}

// `base` with `count` insertions and deletions of up to 300 bytes spread
// over it, so everything after each one sits at another offset.
std::string Shifted(const std::string& base, int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out = base;
  for (int i = 0; i < count; ++i) {
    const std::size_t at = rng() % out.size();
    const std::size_t length = 1 + rng() % 300;
    if (i % 2 == 0) {
      out.insert(at, Random(length, seed + static_cast<unsigned>(i)));
    } else {
      out.erase(at, length);
    }
  }
  return out;
}

MakeOptions Always() {
  MakeOptions options;
  options.worth_limit = kNoLimit;
  return options;
}

MakeOptions SmallSegments() {
  MakeOptions options = Always();
  options.segment_cap = 64 * 1024;
  options.margin = 4096;
  return options;
}

ApplyLimits Limits(std::uint64_t max_result = kNoLimit,
                   std::uint64_t max_step = kDefaultSegmentCap) {
  ApplyLimits limits;
  limits.max_result = max_result;
  limits.max_step = max_step;
  return limits;
}

std::string MakeOrDie(const std::string& base, const std::string& result,
                      const MakeOptions& options = Always()) {
  auto made = MakeDelta(base, result, options);
  EXPECT_TRUE(made.ok()) << made.message();
  if (!made.ok()) return {};
  EXPECT_TRUE(made->worth_it);
  EXPECT_EQ(made->size, made->bytes.size());
  return made->bytes;
}

class Files {
 public:
  std::string Write(const std::string& name, const std::string& bytes) {
    m_folder.Write(name, bytes);
    return m_folder.File(name);
  }
  platform::UniqueFd Open(const std::string& name, int flags = O_RDONLY) {
    return platform::UniqueFd(::open(m_folder.File(name).c_str(), flags | O_CLOEXEC, 0644));
  }
  std::string Read(const std::string& name) { return m_folder.Read(name); }

 private:
  support::TempFolder m_folder{"delta"};
};

struct Shape {
  const char* name;
  std::string base;
  std::string result;
  MakeOptions options;
  std::uint64_t max_step;
  std::uint32_t min_segments;
};

std::vector<Shape> Shapes() {
  const std::string text = Wordy(200'000, 1);
  const std::string big = Wordy(300'000, 2);
  // An insertion right where the first segment of the small-cap plan ends
  // (its result ranges are at most (64 KiB - 8 KiB) / 2 long).
  std::string boundary = big;
  boundary.insert(28 * 1024 - 10, Random(500, 3));
  // Over a MiB unchanged on each side of an in-place change: copies.
  const std::string large = Wordy(3 << 20, 20);
  std::string in_place = large;
  in_place[1'600'000] ^= 0x20;
  return {
      {"in place, copies around one coded segment", large, in_place, Always(), kDefaultSegmentCap,
       3},
      {"in place, segmented", large, in_place, SmallSegments(), 64 * 1024, 3},
      {"identical, one copy", large, large, Always(), kDefaultSegmentCap, 1},
      {"empty base", "", text, Always(), kDefaultSegmentCap, 1},
      {"empty result", text, "", Always(), kDefaultSegmentCap, 0},
      {"both empty", "", "", Always(), kDefaultSegmentCap, 0},
      {"identical", text, text, Always(), kDefaultSegmentCap, 1},
      {"shifted", text, Shifted(text, 40, 4), Always(), kDefaultSegmentCap, 1},
      {"unrelated", text, Random(50'000, 5), Always(), kDefaultSegmentCap, 1},
      {"segmented, shifted", big, Shifted(big, 30, 6), SmallSegments(), 64 * 1024, 2},
      {"segmented, insertion at a boundary", big, boundary, SmallSegments(), 64 * 1024, 2},
      {"segmented, large base, small result", big, big.substr(150'000, 20'000), SmallSegments(),
       64 * 1024, 1},
      {"segmented, small base, large result", big.substr(0, 5000), big, SmallSegments(), 64 * 1024,
       2},
  };
}

TEST(DeltaRoundTripTest, EveryShapeComesBackExactlyInMemoryAndThroughFiles) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string bytes = MakeOrDie(shape.base, shape.result, shape.options);
    auto info = ReadDeltaInfo(bytes);
    ASSERT_TRUE(info.ok()) << info.message();
    EXPECT_EQ(info->base_size, shape.base.size());
    EXPECT_EQ(info->result_size, shape.result.size());
    EXPECT_EQ(info->base_hash, wire::HashBytes(shape.base.data(), shape.base.size()));
    EXPECT_EQ(info->result_hash, wire::HashBytes(shape.result.data(), shape.result.size()));
    EXPECT_GE(info->segments, shape.min_segments);

    auto back = ApplyDelta(shape.base, bytes, Limits(shape.result.size(), shape.max_step));
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_TRUE(*back == shape.result);

    Files files;
    files.Write("base", shape.base);
    files.Write("result", shape.result);
    files.Write("out", "left over from before, longer than some results");
    {
      auto base = files.Open("base"), result = files.Open("result");
      auto out = files.Open("delta", O_RDWR | O_CREAT | O_TRUNC);
      auto made = MakeDeltaFile(base.get(), result.get(), out.get(), shape.options);
      ASSERT_TRUE(made.ok()) << made.message();
      EXPECT_TRUE(made->worth_it);
      EXPECT_EQ(made->size, bytes.size());
    }
    EXPECT_TRUE(files.Read("delta") == bytes) << "the file form writes the same bytes";
    {
      auto base = files.Open("base"), in = files.Open("delta");
      auto out = files.Open("out", O_RDWR);
      platform::Status s =
          ApplyDeltaFile(base.get(), in.get(), out.get(), Limits(kNoLimit, shape.max_step));
      ASSERT_TRUE(s.ok()) << s.message();
    }
    EXPECT_TRUE(files.Read("out") == shape.result);
  }
}

TEST(DeltaRoundTripTest, SmallChangesGiveSmallDeltas) {
  const std::string big = Wordy(300'000, 7);
  std::string changed = big;
  changed.insert(100'000, "a few new bytes");
  changed[250'000] ^= 1;
  EXPECT_LT(MakeOrDie(big, changed).size(), 400u);
  // Segmented: a large insertion in the middle moves every byte before it
  // away from where the even spread of the size change puts it; the margin
  // keeps those bytes in reach, so the delta is the new bytes and framing.
  std::string grown = big;
  grown.insert(150'000, Random(6000, 9));
  const std::string segmented = MakeOrDie(big, grown, SmallSegments());
  EXPECT_LT(segmented.size(), 6000u + 1000u);

  // An insertion far larger than the margin: each later segment's window is
  // placed where a sample of it is found, not where the even spread says.
  std::string moved = big;
  moved.insert(100'000, Random(20'000, 10));
  const std::string far = MakeOrDie(big, moved, SmallSegments());
  EXPECT_LT(far.size(), 20'000u + 1500u);
}

TEST(DeltaRoundTripTest, UnchangedStretchesAtTheirPlaceCostAlmostNothing) {
  // zstd alone spends about 11 bytes per 128 KiB block that only matches.
  const std::string large = Wordy(8 << 20, 21);
  std::string changed = large;
  changed[3'000'000] ^= 1;
  changed.replace(6'000'000, 11, "new content");
  for (const MakeOptions& options : {Always(), SmallSegments()}) {
    const std::string delta = MakeOrDie(large, changed, options);
    EXPECT_LT(delta.size(), 600u);
    auto back = ApplyDelta(large, delta, Limits(kNoLimit, options.segment_cap));
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_TRUE(*back == changed);
  }
}

TEST(DeltaRoundTripTest, WorkerThreadsGiveTheSameResult) {
  // Compressed-looking bytes, stretches replaced: the second level's try
  // runs out of room (the first did better) while zstd's workers still read
  // the segment's bytes, which must outlive them.
  const std::string base = Random(6 << 20, 23);
  std::string result = base;
  for (std::size_t at = 50'000; at + 40'000 < result.size(); at += 700'000) {
    result.replace(at, 20'000, Random(21'000, static_cast<unsigned>(at)));
  }
  Files files;
  files.Write("base", base);
  files.Write("result", result);
  for (int threads : {2, 4}) {
    SCOPED_TRACE(threads);
    MakeOptions options = Always();
    options.threads = threads;
    for (const MakeOptions& shape : {options, [&] {
                                       MakeOptions segmented = options;
                                       segmented.segment_cap = 4 << 20;
                                       segmented.margin = 256 << 10;
                                       return segmented;
                                     }()}) {
      {
        auto b = files.Open("base"), r = files.Open("result");
        auto out = files.Open("delta", O_RDWR | O_CREAT | O_TRUNC);
        auto made = MakeDeltaFile(b.get(), r.get(), out.get(), shape);
        ASSERT_TRUE(made.ok()) << made.message();
        ASSERT_TRUE(made->worth_it);
      }
      auto back = ApplyDelta(base, files.Read("delta"), Limits(kNoLimit, shape.segment_cap));
      ASSERT_TRUE(back.ok()) << back.message();
      EXPECT_TRUE(*back == result);
    }
    // Unrelated bytes against a tight limit: both tries give up early.
    files.Write("unrelated", Random(6 << 20, 24));
    auto b = files.Open("base"), r = files.Open("unrelated");
    auto out = files.Open("delta", O_RDWR | O_CREAT | O_TRUNC);
    options.worth_limit = 100'000;
    auto made = MakeDeltaFile(b.get(), r.get(), out.get(), options);
    ASSERT_TRUE(made.ok()) << made.message();
    EXPECT_FALSE(made->worth_it);
  }
}

TEST(DeltaWorthTest, ADeltaNoSmallerThanTheLimitIsNotWorthIt) {
  const std::string base = Random(100'000, 9);
  const std::string unrelated = Random(100'000, 10);
  auto made = MakeDelta(base, unrelated);  // the limit: the result's own size
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_FALSE(made->worth_it);
  EXPECT_TRUE(made->bytes.empty());

  MakeOptions tight;
  tight.worth_limit = 50;  // smaller than any delta's header
  made = MakeDelta(base, Shifted(base, 2, 11), tight);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_FALSE(made->worth_it);

  // Through files the same answer; what was written is not a delta.
  Files files;
  files.Write("base", base);
  files.Write("result", unrelated);
  auto b = files.Open("base"), r = files.Open("result");
  auto out = files.Open("delta", O_RDWR | O_CREAT | O_TRUNC);
  auto file_made = MakeDeltaFile(b.get(), r.get(), out.get());
  ASSERT_TRUE(file_made.ok()) << file_made.message();
  EXPECT_FALSE(file_made->worth_it);
}

TEST(DeltaWorthTest, BadOptionsAreRefusedWithAReason) {
  struct Case {
    MakeOptions options;
    const char* says;
  };
  MakeOptions small_cap, wide_margin, level, threads;
  small_cap.segment_cap = 1000;
  wide_margin.segment_cap = 64 * 1024;
  wide_margin.margin = 20'000;
  level.level = 99;
  threads.threads = -1;
  for (const Case& c : {Case{small_cap, "segment cap"}, Case{wide_margin, "margin"},
                        Case{level, "level"}, Case{threads, "threads"}}) {
    auto made = MakeDelta("base", "result", c.options);
    ASSERT_FALSE(made.ok());
    EXPECT_THAT(made.message(), HasSubstr(c.says));
  }
}

class DeltaDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_base = Wordy(150'000, 12);
    m_result = Shifted(m_base, 20, 13);
    m_delta = MakeOrDie(m_base, m_result, SmallSegments());
  }

  // Applies in memory and through files; either both refuse with a
  // one-line message or both give exactly the true result.
  void ExpectRefusedOrExact(const std::string& delta, const std::string& what) {
    SCOPED_TRACE(what);
    auto back = ApplyDelta(m_base, delta, Limits(kNoLimit, 64 * 1024));
    if (back.ok()) {
      EXPECT_TRUE(*back == m_result) << "a wrong result was handed out";
    } else {
      EXPECT_THAT(back.message(), Not(HasSubstr("\n")));
      EXPECT_FALSE(back.message().empty());
    }
    m_files.Write("delta", delta);
    auto base = m_files.Open("base"), in = m_files.Open("delta");
    auto out = m_files.Open("out", O_RDWR | O_CREAT | O_TRUNC);
    platform::Status s =
        ApplyDeltaFile(base.get(), in.get(), out.get(), Limits(kNoLimit, 64 * 1024));
    EXPECT_EQ(s.ok(), back.ok()) << s.message();
    if (s.ok()) {
      EXPECT_TRUE(m_files.Read("out") == m_result);
    }
  }

  std::string m_base, m_result, m_delta;
  Files m_files;
  void WriteBase() { m_files.Write("base", m_base); }
};

TEST_F(DeltaDamageTest, EveryFlippedByteIsRefusedOrHarmless) {
  WriteBase();
  ASSERT_GT(m_delta.size(), kDeltaHeaderBytes + 2 * kSegmentEntryBytes);
  int refused = 0;
  for (std::size_t at = 0; at < m_delta.size(); at += (at < 200 ? 1 : 7)) {
    std::string damaged = m_delta;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    ExpectRefusedOrExact(damaged, "byte " + std::to_string(at));
    if (!ApplyDelta(m_base, damaged, Limits(kNoLimit, 64 * 1024)).ok()) ++refused;
  }
  EXPECT_GT(refused, 0);
}

TEST_F(DeltaDamageTest, CutOrLengthenedDeltasAndNamedFaultsAreRefused) {
  WriteBase();
  struct Case {
    std::string delta;
    const char* says;
  };
  std::string result_hash = m_delta;
  result_hash[kResultHashOffset] ^= 1;
  std::string format = m_delta;
  format[kFormatOffset] = 2;
  std::vector<Case> cases = {
      {m_delta.substr(0, m_delta.size() - 1), "damaged delta"},
      {m_delta + "x", "damaged delta"},
      {m_delta.substr(0, 50), "too short"},
      {"", "too short"},
      {std::string(200, 'x'), "no delta magic"},
      {format, "format 2"},
      {result_hash, "does not match the hash"},
  };
  for (const Case& c : cases) {
    auto back = ApplyDelta(m_base, c.delta, Limits(kNoLimit, 64 * 1024));
    ASSERT_FALSE(back.ok());
    EXPECT_THAT(back.message(), HasSubstr(c.says));
    ExpectRefusedOrExact(c.delta, c.says);
  }
}

TEST(DeltaDamageCopyTest, ACopyFromTheWrongPlaceIsCaughtByTheResultHash) {
  const std::string large = Wordy(2 << 20, 22);
  std::string changed = large;
  changed[1'500'000] ^= 1;
  std::string delta = MakeOrDie(large, changed);
  auto info = ReadDeltaInfo(delta);
  ASSERT_TRUE(info.ok());
  ASSERT_GE(info->segments, 2u);
  // The first segment is the copy of the unchanged start; read it one byte on.
  std::string moved = delta;
  moved[kDeltaHeaderBytes + kEntryBaseOffset] = 1;
  auto back = ApplyDelta(large, moved, Limits());
  ASSERT_FALSE(back.ok());
  EXPECT_THAT(back.message(), HasSubstr("does not match the hash"));
  // A copy whose lengths differ is refused as it is read.
  std::string uneven = delta;
  uneven[kDeltaHeaderBytes + kEntryBaseLength] ^= 1;
  back = ApplyDelta(large, uneven, Limits());
  ASSERT_FALSE(back.ok());
  EXPECT_THAT(back.message(), HasSubstr("copy of another length"));
}

TEST(DeltaBaseTest, AWrongBaseIsRefusedBeforeAnythingIsWritten) {
  const std::string base = Wordy(100'000, 14);
  const std::string delta = MakeOrDie(base, Shifted(base, 5, 15));
  std::string same_size = base;
  same_size[60'000] ^= 1;
  for (const std::string& wrong : {same_size, base.substr(1)}) {
    auto back = ApplyDelta(wrong, delta, Limits());
    ASSERT_FALSE(back.ok());
    EXPECT_THAT(back.message(), HasSubstr("not the file this delta was made from"));

    Files files;
    files.Write("base", wrong);
    files.Write("delta", delta);
    auto b = files.Open("base"), d = files.Open("delta");
    auto out = files.Open("out", O_RDWR | O_CREAT | O_TRUNC);
    platform::Status s = ApplyDeltaFile(b.get(), d.get(), out.get(), Limits());
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr("not the file this delta was made from"));
    EXPECT_EQ(files.Read("out"), "");
  }
}

// Sets a u64 of a delta in place.
void Poke64(std::string& delta, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    delta[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

TEST(DeltaBoundTest, SizeClaimsBeyondTheLimitsAreRefusedBeforeAllocating) {
  const std::string base = Wordy(10'000, 16);
  const std::string result = Shifted(base, 3, 17);
  const std::string delta = MakeOrDie(base, result);
  const std::size_t entry = kDeltaHeaderBytes;

  // A result larger than the caller takes.
  auto back = ApplyDelta(base, delta, Limits(result.size() - 1));
  ASSERT_FALSE(back.ok());
  EXPECT_THAT(back.message(), HasSubstr("larger than the"));

  // A hostile header and table claiming a vast result in one segment: the
  // step limit refuses it, whatever the caller's result limit.
  std::string vast = delta;
  Poke64(vast, kResultSizeOffset, std::uint64_t{1} << 60);
  Poke64(vast, entry + kEntryResultLength, std::uint64_t{1} << 60);
  back = ApplyDelta(base, vast, Limits());
  ASSERT_FALSE(back.ok());
  EXPECT_THAT(back.message(), HasSubstr("more than the limit"));

  // A segment just under the step limit whose frame cannot fill it.
  std::string hollow = delta;
  Poke64(hollow, kResultSizeOffset, 60'000);
  Poke64(hollow, entry + kEntryResultLength, 60'000);
  back = ApplyDelta(base, hollow, Limits(kNoLimit, 64 * 1024 + 10'000));
  ASSERT_FALSE(back.ok());
  EXPECT_THAT(back.message(), HasSubstr("damaged delta"));

  // A segment count that the delta's length cannot hold.
  std::string many = delta;
  many[kSegmentCountOffset + 3] = 0x7f;
  back = ApplyDelta(base, many, Limits());
  ASSERT_FALSE(back.ok());
  EXPECT_THAT(back.message(), HasSubstr("segment table runs past its end"));

  // A base window beyond the base.
  std::string outside = delta;
  Poke64(outside, entry + kEntryBaseOffset, 5);
  back = ApplyDelta(base, outside, Limits());
  ASSERT_FALSE(back.ok());
  EXPECT_THAT(back.message(), HasSubstr("past the end of the base"));
}

TEST(DeltaBoundTest, TheStepLimitBoundsWhatAMadeDeltaNeeds) {
  // A delta made with a cap applies under that cap as its step limit and
  // is refused under a smaller one.
  const std::string big = Wordy(300'000, 18);
  const std::string delta = MakeOrDie(big, Shifted(big, 10, 19), SmallSegments());
  EXPECT_TRUE(ApplyDelta(big, delta, Limits(kNoLimit, 64 * 1024)).ok());
  auto back = ApplyDelta(big, delta, Limits(kNoLimit, 32 * 1024));
  ASSERT_FALSE(back.ok());
  EXPECT_THAT(back.message(), HasSubstr("more than the limit"));
}

}  // namespace
}  // namespace delta
