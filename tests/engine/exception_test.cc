/*
 * Pins down how an Exception turns its fields and the shared stack of function names into text,
 * and how the static pointer to the last exception follows object lifetimes. Names reach the stack
 * through CallStackChecker objects or direct PushFunctionName calls, and GetFullDescription lists
 * them from the top down. Stack and last-exception pointer are static state that passes from one
 * test to the next, so the fixture requires an empty stack before a test and drains it afterwards.
 */
#include "engine/exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include "platform/compiler_warnings.h"

namespace Vela3D {
namespace {

// Gives ten names in rotation, f0 to f9, so neighbours on the stack differ and a wrong order shows
// up; Name(511) is f1.
std::u16string Name(int i) {
  UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
  return u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
  UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
}

class ExceptionTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on names left by something else.
  void SetUp() override { ASSERT_EQ(Exception::GetCurrentStackDepth(), 0); }
  void TearDown() override {
    while (Exception::GetCurrentStackDepth() > 0) Exception::PopFunctionName();
  }
};

TEST_F(ExceptionTest, FullDescriptionListsFieldsThenStackFromTop) {
  CallStackChecker first(u"Outer");
  CallStackChecker second(u"Middle");
  CallStackChecker third(u"Inner");
  Exception e(4, u"File Not Found x", u"PackFile::PackFile", ".\\Ve3DPackFile", 35);
  EXPECT_EQ(e.GetFullDescription(),
            u"PackFile::PackFile | File Not Found x | .\\Ve3DPackFile | 4 | 35\n"
            u"Call Stack\nInner | Middle | Outer | \n");
  // what() keeps this fixed text whatever the description says.
  EXPECT_STREQ(e.what(), "Unknown exception");
}

TEST_F(ExceptionTest, WithoutFileAndStackTheDescriptionHasEmptyParts) {
  Exception e(-1, u"d", u"s");
  EXPECT_EQ(e.GetFullDescription(), u"s | d |  | -1 | 0\nCall Stack\n\n");
}

TEST_F(ExceptionTest, SharedBufferHoldsOnlyTheLatestCall) {
  Exception a(1, u"first", u"A");
  Exception b(2, u"second", u"B");
  // A copy: b's call below overwrites the buffer a's result lives in.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const std::u16string text_a = a.GetFullDescription();
  // A reference is enough here, since no later call refills the buffer before the checks.
  const std::u16string& text_b = b.GetFullDescription();
  EXPECT_EQ(text_a.rfind(u"A | first", 0), 0u);
  EXPECT_EQ(text_b.rfind(u"B | second", 0), 0u);
  EXPECT_EQ(text_b.find(u"first"), std::u16string::npos);
}

TEST_F(ExceptionTest, StackKeeps512NamesButCountsEveryPush) {
  for (int i = 0; i < 600; ++i) Exception::PushFunctionName(Name(i));
  EXPECT_EQ(Exception::GetCurrentStackDepth(), 600);
  Exception e(0, u"", u"");
  EXPECT_EQ(e.GetStackDepth(), 600);
  std::u16string expected = u" |  |  | 0 | 0\nCall Stack\n";
  // Pushes 0 to 511 keep their names and 512 to 599 only raise the count, so the listing starts at
  // Name(511).
  for (int i = 511; i >= 0; --i) expected += Name(i) + u" | ";
  expected += u"\n";
  EXPECT_EQ(e.GetFullDescription(), expected);
  for (int i = 0; i < 600; ++i) Exception::PopFunctionName();
  EXPECT_EQ(Exception::GetCurrentStackDepth(), 0);
}

TEST_F(ExceptionTest, DepthNeitherGoesBelowZeroNorWraps) {
  Exception::PopFunctionName();
  EXPECT_EQ(Exception::GetCurrentStackDepth(), 0);
  // The depth stops at 65535; a wrapping 16-bit counter would show 70000 - 65536 = 4464.
  for (int i = 0; i < 70000; ++i) Exception::PushFunctionName(u"x");
  EXPECT_EQ(Exception::GetCurrentStackDepth(), 65535);
}

TEST_F(ExceptionTest, LastExceptionFollowsConstructionAndNeverDangles) {
  auto a = std::make_unique<Exception>(1, u"a", u"A");
  EXPECT_EQ(Exception::GetLastException(), a.get());
  {
    Exception copy(*a);
    EXPECT_EQ(Exception::GetLastException(), &copy);
    EXPECT_EQ(copy.GetCode(), 1);
  }
  // Destroying the last exception clears the pointer; it does not fall back to a, which is still
  // alive.
  EXPECT_EQ(Exception::GetLastException(), nullptr);

  auto b = std::make_unique<Exception>(2, u"b", u"B");
  a.reset();  // not the last: the last stays
  EXPECT_EQ(Exception::GetLastException(), b.get());
  Exception assigned(3, u"c", u"C", "file.cc", 9);
  assigned = *b;
  EXPECT_EQ(assigned.GetCode(), 2);
  EXPECT_EQ(assigned.GetLine(), 0);
  EXPECT_EQ(assigned.GetFile(), u"");
  EXPECT_EQ(Exception::GetLastException(), &assigned);
}

TEST_F(ExceptionTest, CanBeCaughtAsStandardException) {
  try {
    throw Exception(3, u"name", u"File::Open", ".\\Ve3DFile", 70);
  } catch (const std::exception& e) {
    const auto* engine = dynamic_cast<const Exception*>(&e);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->GetFile(), u".\\Ve3DFile");
    EXPECT_EQ(engine->GetLine(), 70);
  }
}

}  // namespace
}  // namespace Vela3D
