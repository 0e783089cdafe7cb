// The first argument of the service programs.
#include "common/service/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the arguments by value so that their buffers are writable and live until the parse
// returns. The closing null is not counted in argc, as in a real argument vector.
ServiceCommandLine ParseOne(std::vector<std::wstring> args) {
  std::vector<wchar_t*> argv;
  for (std::wstring& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseServiceCommandLine(static_cast<int>(args.size()), argv.data());
}

// Each row gives the full argument vector, program name first, with the expected command and run
// time. The rows cover both prefixes, mixed case, exact against prefix matching, and a missing,
// zero, non-numeric or overflowing number.
TEST(ServiceCommandLineTest, OptionTable) {
  struct Case {
    std::vector<std::wstring> args;
    ServiceCommand command;
    std::uint32_t ms;
  } cases[] = {
      {{L"p"}, ServiceCommand::kService, 0},
      {{L"p", L"install"}, ServiceCommand::kService, 0},  // no '-' or '/': the service
      {{L"p", L"-install"}, ServiceCommand::kInstall, 0},
      {{L"p", L"-INSTALL"}, ServiceCommand::kInstall, 0},
      {{L"p", L"/Remove"}, ServiceCommand::kRemove, 0},
      {{L"p", L"-interactive"}, ServiceCommand::kInteractive, 0},
      {{L"p", L"-interactivex"}, ServiceCommand::kUsage, 0},
      {{L"p", L"-debug"}, ServiceCommand::kDebug, 0},
      {{L"p", L"-DEBUG=5000"}, ServiceCommand::kDebug, 5000},
      {{L"p", L"/debug=0"}, ServiceCommand::kDebug, 0},
      {{L"p", L"-debug="}, ServiceCommand::kDebug, 0},
      {{L"p", L"-debug=abc"}, ServiceCommand::kDebug, 0},
      {{L"p", L"-debug=99999999999"}, ServiceCommand::kDebug, 0xFFFFFFFEu},
      {{L"p", L"-"}, ServiceCommand::kUsage, 0},
      {{L"p", L"-foo"}, ServiceCommand::kUsage, 0},
  };
  for (const Case& c : cases) {
    const ServiceCommandLine line = ParseOne(c.args);
    // Names the failing row by its option. Copying wide characters one by one works because the
    // options are ASCII; the row without an option prints nothing.
    EXPECT_EQ(line.command, c.command) << (c.args.size() > 1 ? std::string(c.args[1].begin(), c.args[1].end()) : "");
    EXPECT_EQ(line.debugMilliseconds, c.ms);
  }
}

}  // namespace
