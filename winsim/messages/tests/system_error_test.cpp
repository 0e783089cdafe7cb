/*
 * Pins the exact message texts, line ending included, and a sample of the errno mapping.
 */
#include "winsim/messages/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Compares whole strings, so a changed word, a lost blank where two literals join or a missing CR
// LF fails the test.
TEST(SystemErrorTest, MessagesReadAsOnWindows) {
  EXPECT_EQ(winsim::SystemMessageText(2), L"The system cannot find the file specified.\r\n");
  EXPECT_EQ(winsim::SystemMessageText(5), L"Access is denied.\r\n");
  EXPECT_EQ(winsim::SystemMessageText(10060),
            L"A connection attempt failed because the connected party did not properly respond after a period of "
            L"time, or established connection failed because connected host has failed to respond.\r\n");
  // The codes of the completion port and the overlapped reads.
  EXPECT_EQ(winsim::SystemMessageText(258), L"The wait operation timed out.\r\n");
  EXPECT_EQ(winsim::SystemMessageText(735), L"ERROR_ABANDONED_WAIT_0\r\n");
  EXPECT_EQ(winsim::SystemMessageText(995),
            L"The I/O operation has been aborted because of either a thread exit or an application request.\r\n");
  EXPECT_EQ(winsim::SystemMessageText(997), L"Overlapped I/O operation is in progress.\r\n");
  // A code without a table entry gives an empty string, not a lone CR LF.
  EXPECT_EQ(winsim::SystemMessageText(4242), L"");
}

TEST(SystemErrorTest, ErrnoMapsToTheWin32Meaning) {
  const std::pair<int, std::uint32_t> cases[] = {
      {0, 0}, {ENOENT, 2}, {EACCES, 5}, {EEXIST, 80}, {ENOSPC, 112}, {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}};
  // The errno value is added to the failure output, because the loop runs every pair through the
  // same line.
  for (auto [e, code] : cases) EXPECT_EQ(winsim::Win32ErrorFromErrno(e), code) << e;
}

}  // namespace
