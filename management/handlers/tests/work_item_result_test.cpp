#include "management/handlers/work_item_result.h"

#include <gtest/gtest.h>

#include "testbed/log_capture/log_capture.h"

namespace {

// The first code that is not 0 stays; every text is appended to both fields, one blank apart, and
// logged at its level.
TEST(WorkItemResultTest, TheFirstFailureStaysAndEveryTextIsKept) {
  testbed::LogCapture log(kChannelManagement);
  rezeze::WORK_ITEM_RESULT result;
  SetWorkItemResultMessage("Config updated.", kWorkItemSuccess, result, true);
  EXPECT_EQ(result.result_code, 0);
  EXPECT_EQ(result.report, "Config updated.");

  rezeze::WORK_ITEM_RESULT rejected;
  SetWorkItemResultMessage("A", kWorkItemCredentialsRejected, rejected, false);
  SetWorkItemResultMessage("B", kWorkItemSuccess, rejected, true);
  SetWorkItemResultMessage("C", kWorkItemServiceControlFailed, rejected, false);
  EXPECT_EQ(rejected.result_code, kWorkItemCredentialsRejected);
  EXPECT_EQ(rejected.report, "A B C");
  EXPECT_EQ(rejected.info_msg, "A B C");

  const std::string text = log.Text();
  EXPECT_NE(text.find("    INFO: Config updated.\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   ERROR: A\r\n"), std::string::npos);
  EXPECT_NE(text.find("    INFO: B\r\n"), std::string::npos);
  EXPECT_NE(text.find("   ERROR: C\r\n"), std::string::npos);
}

}  // namespace
