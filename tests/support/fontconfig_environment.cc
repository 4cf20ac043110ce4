// fontconfig keeps its configuration for the life of the process; freeing
// it at the end keeps the leak checker's report about our own code.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

namespace {

class FontconfigEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { FcFini(); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FontconfigEnvironment);

}  // namespace
