#include "winsim/messages/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(SystemErrorTest, MessagesReadAsOnWindows) {
  EXPECT_EQ(winsim::SystemMessageText(2), L"The system cannot find the file specified.\r\n");
  EXPECT_EQ(winsim::SystemMessageText(5), L"Access is denied.\r\n");
  EXPECT_EQ(winsim::SystemMessageText(10060),
            L"A connection attempt failed because the connected party did not properly respond after a period of "
            L"time, or established connection failed because connected host has failed to respond.\r\n");
  EXPECT_EQ(winsim::SystemMessageText(4242), L"");
}

TEST(SystemErrorTest, ErrnoMapsToTheWin32Meaning) {
  const std::pair<int, std::uint32_t> cases[] = {
      {0, 0}, {ENOENT, 2}, {EACCES, 5}, {EEXIST, 80}, {ENOSPC, 112}, {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}};
  for (auto [e, code] : cases) EXPECT_EQ(winsim::Win32ErrorFromErrno(e), code) << e;
}

}  // namespace
