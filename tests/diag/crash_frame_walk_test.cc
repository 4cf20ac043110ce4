#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "diag/crash_stack.h"

namespace diag {
namespace {

using Frames = std::vector<std::pair<std::uintptr_t, std::uintptr_t>>;

void Record(std::uintptr_t address, std::uintptr_t frame, void* arg) {
  static_cast<Frames*>(arg)->emplace_back(address, frame);
}

Frames Walk(std::uintptr_t pc, std::uintptr_t frame) {
  Frames frames;
  WalkFramePointers(pc, frame, Record, &frames);
  return frames;
}

// A fake stack of frames {caller's frame pointer, return address}, four
// words apart, going up; `links` says where each frame's pointer leads.
class FrameWalkTest : public ::testing::Test {
 protected:
  std::uintptr_t Frame(int i) { return reinterpret_cast<std::uintptr_t>(&m_stack[4 * i]); }
  void Link(int i, std::uintptr_t next) {
    m_stack[4 * i] = next;
    m_stack[4 * i + 1] = 0x1000 + i;  // the return address of frame i
  }
  std::uintptr_t m_stack[16] = {};
};

TEST_F(FrameWalkTest, FollowsTheChainUntilTheNextFrameIsNotAbove) {
  Link(0, Frame(1));
  Link(1, Frame(2));
  Link(2, 0);
  Frames expected = {{0x400, Frame(0)}, {0x1000, Frame(0)}, {0x1001, Frame(1)}, {0x1002, Frame(2)}};
  EXPECT_EQ(Walk(0x400, Frame(0)), expected);
}

TEST_F(FrameWalkTest, StopsAtAMisalignedOrBackwardFramePointer) {
  Link(0, Frame(1) + 4);
  EXPECT_EQ(Walk(0x400, Frame(0)).size(), 2u);
  Link(0, Frame(1));
  Link(1, Frame(0));
  EXPECT_EQ(Walk(0x400, Frame(0)).size(), 3u);
}

TEST_F(FrameWalkTest, StopsAtAFrameThatCannotBeWritten) {
  long page = sysconf(_SC_PAGESIZE);
  void* read_only = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(read_only, MAP_FAILED);
  auto* words = static_cast<std::uintptr_t*>(read_only);
  words[0] = 0;
  words[1] = 0x2000;
  ASSERT_EQ(mprotect(read_only, static_cast<std::size_t>(page), PROT_READ), 0);
  auto address = reinterpret_cast<std::uintptr_t>(read_only);
  // Frame 0 leads up into the read-only page, which must lie above it.
  if (address > Frame(0)) {
    Link(0, address);
    EXPECT_EQ(Walk(0x400, Frame(0)).size(), 2u);
  }
  // Starting there: only the instruction pointer's line.
  EXPECT_EQ(Walk(0x400, address).size(), 1u);
  EXPECT_EQ(Walk(0x400, 0).size(), 1u);
  munmap(read_only, static_cast<std::size_t>(page));
}

}  // namespace
}  // namespace diag
