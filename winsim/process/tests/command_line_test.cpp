/*
 * Feeds whole command lines to CommandLineToArgv from one table and compares the argument vectors,
 * covering blanks, quotes, backslashes before quotes, an empty argument and a quote left open.
 */
#include "winsim/process/child_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace winsim {
namespace {

using Args = std::vector<std::wstring>;

TEST(CommandLineToArgvTest, FollowsTheRuntimeRules) {
  struct Case {
    const wchar_t* line;
    Args argv;
  };
  const std::vector<Case> cases = {
      {L"tool.exe", {L"tool.exe"}},
      {L"tool.exe a b", {L"tool.exe", L"a", L"b"}},
      {L"tool.exe  \t a ", {L"tool.exe", L"a"}},
      {L"\"C:\\Program Files\\tool.exe\" x", {L"C:\\Program Files\\tool.exe", L"x"}},
      {L"tool.exe \"a b\" c", {L"tool.exe", L"a b", L"c"}},
      {L"tool.exe C:\\dir\\ next", {L"tool.exe", L"C:\\dir\\", L"next"}},  // backslashes alone stay
      {L"tool.exe a\\\"b", {L"tool.exe", L"a\"b"}},                        // odd backslashes: literal quote
      {L"tool.exe a\\\\\"b c\"", {L"tool.exe", L"a\\b c"}},                // even: half, then a quote
      {L"tool.exe \"a\"\"b\"", {L"tool.exe", L"a\"b"}},                    // doubled quote inside quotes
      {L"tool.exe \"\"", {L"tool.exe", L""}},
      {L"tool.exe \"open", {L"tool.exe", L"open"}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The streamed number is
  // the length of the failing line, such as 8 for a bare tool.exe, which helps to find the row.
  for (const Case& c : cases) EXPECT_EQ(CommandLineToArgv(c.line), c.argv) << std::wstring(c.line).size();
}

}  // namespace
}  // namespace winsim
