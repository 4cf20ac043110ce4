#include "app/directx_probe.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_system.h"
#include "support/temp_folder.h"

namespace app {
namespace {

using support::TempFolder;

class DirectXProbeTest : public ::testing::Test {
 protected:
  void Use(std::string_view runner, std::string_view directx) {
    m_probes = ProbesFor({std::string(directx), std::string(runner)});
  }
  std::uint32_t ProbeDirectInput8() const { return m_probes.probe_direct_input8(); }
  std::uint32_t ProbeDirect3D9() const { return m_probes.probe_direct3d9(); }

  DirectXProbes m_probes;
};

TEST_F(DirectXProbeTest, ANativeRunnerPassesAndTheSettingForcesTheAnswer) {
  Use("/bin/sh", "auto");
  EXPECT_EQ(ProbeDirectInput8(), 0x800u);
  EXPECT_EQ(ProbeDirect3D9(), 0x900u);
  Use("/bin/sh", "missing");
  EXPECT_EQ(ProbeDirectInput8(), 0u);
  EXPECT_EQ(ProbeDirect3D9(), 0u);
  Use("wine-that-does-not-exist", "present");
  EXPECT_EQ(ProbeDirectInput8(), 0x800u);
  EXPECT_EQ(ProbeDirect3D9(), 0x900u);
}

TEST_F(DirectXProbeTest, WineWithoutItsProgramIsMissing) {
  Use("/nonexistent/wine", "auto");
  EXPECT_EQ(ProbeDirectInput8(), 0u);
  EXPECT_EQ(ProbeDirect3D9(), 0u);
}

TEST_F(DirectXProbeTest, WineLibrariesAreFoundBesideTheInstalledProgram) {
  TempFolder temp("wine_tree");
  std::string root = temp.path().string();
  ASSERT_TRUE(platform::CreateFolders(root + "/bin").ok());
  ASSERT_TRUE(platform::CreateFolders(root + "/lib/x86_64-linux-gnu/wine/x86_64-windows").ok());
  std::ofstream(root + "/bin/wine") << "#!/bin/sh\n";
  std::ofstream(root + "/lib/x86_64-linux-gnu/wine/x86_64-windows/dinput8.dll") << "MZ";
  EXPECT_TRUE(HasWineLibrary(root + "/bin/wine", "dinput8.dll"));
  EXPECT_FALSE(HasWineLibrary(root + "/bin/wine", "d3d9.dll"));
}

}  // namespace
}  // namespace app
