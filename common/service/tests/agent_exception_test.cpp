/*
 * Checks the formatted message, that a copy keeps it, and the length limit.
 */
#include "common/service/agent_exception.h"

#include <gtest/gtest.h>

namespace {

TEST(AgentExceptionTest, FormatsNarrowConventionsAndCutsAt255) {
  try {
    RaiseAgentException("CreateMutex failed for %s/%S (0x%08lx)", "narrow", L"wide", 5u);
  } catch (const AgentException& e) {
    EXPECT_STREQ(e.what(), "CreateMutex failed for narrow/wide (0x00000005)");
    AgentException copy = e;
    EXPECT_STREQ(copy.what(), e.what());
  }
  // 45 characters over the limit. Catching the base class also shows that what() reaches the cut
  // text through it.
  const std::string longText(300, 'x');
  try {
    RaiseAgentException("%s", longText.c_str());
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), std::string(255, 'x'));
  }
}

}  // namespace
