// The program entries' shared steps: the usage lines and the move into AGENT_PATH.
#include "common/service/service_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/registry/registry_access.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/process/process.h"
#include "winsim/text/utf.h"

namespace {

TEST(ServiceProgramTest, UsageLines) {
  ::testing::internal::CaptureStdout();
  PrintServiceUsage();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Parameters:\n -install  to install the service.\n -remove   to remove the service.\n");
}

// AGENT_PATH becomes the current folder; a missing, empty or too long value leaves it as it was.
TEST(ServiceProgramTest, AgentPathBecomesTheCurrentFolder) {
  testbed::TempMachineRoot root;
  testbed::TempDir agent("agent-path"), start("start-folder");
  const std::wstring before = winsim::GetCurrentDirectory(4096);
  ASSERT_EQ(winsim::SetCurrentDirectory(winsim::Utf8ToWide(start.path().string())), 0u);
  const std::filesystem::path startFolder = std::filesystem::current_path();

  EnterAgentFolder();  // no key
  EXPECT_EQ(std::filesystem::current_path(), startFolder);
  ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, L"AGENT_PATH", L"", false));
  EnterAgentFolder();
  EXPECT_EQ(std::filesystem::current_path(), startFolder);
  ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, L"AGENT_PATH", std::wstring(300, L'a'), false));
  EnterAgentFolder();  // past the 520-byte buffer: counts as missing
  EXPECT_EQ(std::filesystem::current_path(), startFolder);

  ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, L"AGENT_PATH", winsim::Utf8ToWide(agent.path().string()), false));
  EnterAgentFolder();
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(agent.path()));
  winsim::SetCurrentDirectory(before);
}

}  // namespace
