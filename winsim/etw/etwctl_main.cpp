// etwctl: plays the trace session of the machine under WINSIM_ROOT.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "winsim/cli/command_line.h"
#include "winsim/etw/etw.h"

namespace cli = winsim::cli;

namespace {

// The usage text repeats limits that Run enforces, namely the argument counts, the 0-255 level and
// the number formats, so a change to either side has to be made in both.
const cli::Tool kTool(
    "etwctl",
    "usage: etwctl enable <GUID> [<level>] [<match-any>] [<match-all>]\n"
    "       etwctl disable <GUID>\n"
    "       etwctl show <GUID>\n"
    "enable starts a trace session for the provider: level 0-255 (0, the default, takes every level),\n"
    "keyword masks as decimal or 0x numbers (match-any 0 takes every keyword). disable ends the\n"
    "session of an enabled provider. show prints the provider's recorded events as JSON lines (none\n"
    "when it recorded none). Exit code 0 on success, 1 on a failure, 2 for a bad command line.\n");

// Checks the whole command line before PrepareMachineRoot is called, so a mistyped command ends
// without that step. The arguments start at the command itself, not at the program name.
int Run(const std::vector<std::string>& args) {
  if (args.empty()) return kTool.BadCommandLine("no command given");
  const std::string& command = args[0];
  if (command != "enable" && command != "disable" && command != "show")
    return kTool.BadCommandLine("unknown command: " + command);
  if (args.size() < 2) return kTool.BadCommandLine(command + " needs a provider GUID");
  // The limits count the command word too: 5 is enable, the GUID and three optional numbers, 2 is
  // the command and its GUID.
  if (args.size() > (command == "enable" ? 5u : 2u)) return kTool.BadCommandLine("too many arguments for " + command);
  const auto guid = winsim::etw::ParseGuid(args[1]);
  if (!guid) return kTool.BadCommandLine("not a GUID: " + args[1]);

  if (command == "enable") {
    // Arguments left out keep 0, which the usage text gives as "every level" and "every keyword".
    std::uint64_t numbers[3] = {0, 0, 0};  // level, match-any, match-all
    const char* names[3] = {"level from 0 to 255", "match-any keyword mask", "match-all keyword mask"};
    for (size_t i = 2; i < args.size(); ++i) {
      // Argument i fills slot i - 2, so `enable <GUID> 4 0x10` gives {4, 16, 0}. Only the level is
      // capped at 255 and read as decimal; the masks may use all 64 bits.
      const std::uint64_t most = i == 2 ? 255 : UINT64_MAX;
      const auto value = cli::ParseUnsigned(args[i], 0, most, i == 2 ? cli::Radix::kDecimal : cli::Radix::kDecimalOrHex);
      if (!value) return kTool.BadCommandLine(std::string("not a ") + names[i - 2] + ": " + args[i]);
      numbers[i - 2] = *value;
    }
    if (!kTool.PrepareMachineRoot()) return cli::kExitFailure;
    // The cast to 8 bits loses nothing, because the loop above refused a level over 255.
    if (auto err = winsim::etw::EnableProvider(*guid, static_cast<std::uint8_t>(numbers[0]), numbers[1], numbers[2]))
      return kTool.FailWin32("enable of " + args[1], err);
    return cli::kExitSuccess;
  }
  if (!kTool.PrepareMachineRoot()) return cli::kExitFailure;
  if (command == "disable") {
    const winsim::WinError err = winsim::etw::DisableProvider(*guid);
    // This code gets its own message because here it means the provider had no session to end, not
    // that a file the user named is missing.
    if (err == winsim::kErrorFileNotFound) return kTool.Fail("no trace session has enabled " + args[1]);
    if (err) return kTool.FailWin32("disable of " + args[1], err);
    return cli::kExitSuccess;
  }
  const std::string path = winsim::etw::EventLogPath(*guid);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return cli::kExitSuccess;  // no events recorded
  std::ifstream in(path);
  if (!in) return kTool.Fail("cannot read " + path + ": " + std::strerror(errno));
  // Copies the log as it stands, without parsing it, so the output is exactly the recorded lines.
  std::cout << in.rdbuf();
  return cli::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Run); }
