/*
 * Pins down how the runner and directx settings together decide the DirectX probe answers and the
 * reason given when something is missing. The probe tests go through the fixture's Use, which
 * builds the probes from a pair of settings; the others call the reason and library lookups
 * directly. Fake Wine trees in temporary folders stand in for an installation, so no real Wine is
 * needed.
 */
#include "app/directx_probe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "platform/file_system.h"
#include "support/temp_folder.h"

namespace app {
namespace {

using support::TempFolder;

class DirectXProbeTest : public ::testing::Test {
 protected:
  void Use(std::string_view runner, std::string_view directx) {
    // The settings take directx first and runner second, the reverse of this helper's parameters.
    m_probes = ProbesFor({std::string(directx), std::string(runner)});
  }
  std::uint32_t ProbeDirectInput8() const { return m_probes.probe_direct_input8(); }
  std::uint32_t ProbeDirect3D9() const { return m_probes.probe_direct3d9(); }

  DirectXProbes m_probes;
};

TEST_F(DirectXProbeTest, ANativeRunnerPassesAndTheSettingForcesTheAnswer) {
  // /bin/sh serves as a runner that exists and is not Wine; "auto" then reports both versions
  // without looking for any DLL.
  Use("/bin/sh", "auto");
  EXPECT_EQ(ProbeDirectInput8(), 0x800u);
  EXPECT_EQ(ProbeDirect3D9(), 0x900u);
  Use("/bin/sh", "missing");
  EXPECT_EQ(ProbeDirectInput8(), 0u);
  EXPECT_EQ(ProbeDirect3D9(), 0u);
  // The forced answer wins even over a runner that cannot be found.
  Use("wine-that-does-not-exist", "present");
  EXPECT_EQ(ProbeDirectInput8(), 0x800u);
  EXPECT_EQ(ProbeDirect3D9(), 0x900u);
}

TEST_F(DirectXProbeTest, WineWithoutItsProgramIsMissing) {
  Use("/nonexistent/wine", "auto");
  EXPECT_EQ(ProbeDirectInput8(), 0u);
  EXPECT_EQ(ProbeDirect3D9(), 0u);
}

// What the player is told when a probe fails: the setting or program to fix.
TEST_F(DirectXProbeTest, TheReasonNamesWhatIsMissing) {
  TempFolder temp("wine_reason");
  std::string root = temp.path().string();
  ASSERT_TRUE(platform::CreateFolders(root + "/bin").ok());
  // Left empty at first, so that the table below sees a Wine tree without either DLL.
  ASSERT_TRUE(platform::CreateFolders(root + "/lib/wine/x86_64-windows").ok());
  std::ofstream(root + "/bin/wine") << "#!/bin/sh\n";
  ASSERT_EQ(::chmod((root + "/bin/wine").c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  // Copied because the pointer from getenv may no longer be valid once setenv changes PATH.
  std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (root + "/none").c_str(), 1);  // no wine on it
  struct Case {
    std::string runner, mode, reason;
  } cases[] = {
      {"", "auto", "game.runner is not set and wine is not installed"},
      {"", "missing", "game.directx = missing"},
      {"/bin/sh", "auto", ""},
      {"wine64", "auto", "game runner wine64 not found"},
      {"'unclosed", "auto", "game.runner \"'unclosed\": "},
      {root + "/bin/wine", "auto", root + "/bin/wine has no dinput8.dll and no d3d9.dll"},
  };
  for (const Case& c : cases) {
    std::string reason = DirectXMissingReason({c.mode, c.runner});
    // Compares only the expected prefix, which lets the unclosed-quote case leave out the parser's
    // own wording after the colon.
    EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << c.runner;
    // An empty expectation is a prefix of any text, so the line above would pass for every reason;
    // this one requires the reason to be empty too.
    EXPECT_EQ(reason.empty(), c.reason.empty()) << c.runner;
  }
  // With one of the two libraries in place, the message must shrink to the other. The temporary
  // stream closes at the end of the statement, so the file is complete before the check.
  std::ofstream(root + "/lib/wine/x86_64-windows/dinput8.dll") << "MZ";
  EXPECT_EQ(DirectXMissingReason({"auto", root + "/bin/wine"}), root + "/bin/wine has no d3d9.dll");
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(DirectXProbeTest, WineLibrariesAreFoundBesideTheInstalledProgram) {
  TempFolder temp("wine_tree");
  std::string root = temp.path().string();
  ASSERT_TRUE(platform::CreateFolders(root + "/bin").ok());
  // The library folder sits under a multiarch directory here, unlike the plain lib/wine of the
  // test above, so both layouts are covered.
  ASSERT_TRUE(platform::CreateFolders(root + "/lib/x86_64-linux-gnu/wine/x86_64-windows").ok());
  std::ofstream(root + "/bin/wine") << "#!/bin/sh\n";
  std::ofstream(root + "/lib/x86_64-linux-gnu/wine/x86_64-windows/dinput8.dll") << "MZ";
  EXPECT_TRUE(HasWineLibrary(root + "/bin/wine", "dinput8.dll"));
  // The missing DLL shows that the lookup tests for the file itself, not just for the folder.
  EXPECT_FALSE(HasWineLibrary(root + "/bin/wine", "d3d9.dll"));
}

}  // namespace
}  // namespace app
