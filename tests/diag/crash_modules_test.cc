/*
 * Looks up addresses with GetLogicalAddress and checks the module path, section and offset that
 * come back. Locate wraps the call for both tests, which cover code in the program and in libc,
 * then heap memory and a very low address.
 */
#include "diag/crash_modules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace diag {
namespace {

__attribute__((noinline)) int SomeFunction(int x) { return x * 3 + 1; }

struct Where {
  bool found;
  std::string module;
  unsigned section;
  std::uintptr_t offset;
};

Where Locate(std::uintptr_t address) {
  // Not initialised, so GetLogicalAddress has to leave a terminated string here even when it finds
  // nothing.
  char module[4096];
  Where where{};
  where.found = GetLogicalAddress(address, module, sizeof module, &where.section, &where.offset);
  where.module = module;
  return where;
}

TEST(GetLogicalAddressTest, FindsTheSectionOfCodeInTheProgramAndInLibraries) {
  auto code = reinterpret_cast<std::uintptr_t>(&SomeFunction);
  Where here = Locate(code);
  ASSERT_TRUE(here.found);
  EXPECT_EQ(here.module, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_GT(here.section, 0u);
  // Eight bytes further on is still the same section, so only the offset grows, by the same eight.
  Where further = Locate(code + 8);
  EXPECT_EQ(further.section, here.section);
  EXPECT_EQ(further.offset, here.offset + 8);

  Where libc = Locate(reinterpret_cast<std::uintptr_t>(&::getpid));
  EXPECT_TRUE(libc.found);
  EXPECT_NE(libc.module.find("libc.so"), std::string::npos) << libc.module;
}

TEST(GetLogicalAddressTest, RegionsWithoutAFileAreNotFound) {
  auto heap = std::make_unique<int[]>(1 << 20);  // large enough for its own mapping
  Where where = Locate(reinterpret_cast<std::uintptr_t>(heap.get()));
  EXPECT_FALSE(where.found);
  EXPECT_EQ(where.module, "");
  EXPECT_FALSE(Locate(16).found);
}

}  // namespace
}  // namespace diag
