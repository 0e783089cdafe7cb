// The conventions every console tool of this tree follows (the stand-ins' controllers, the test
// peers, the product's helper commands): "-h" or "--help" as the first argument prints the usage on
// standard output and exits 0; a bad command line gives one line on standard error and exit 2; any
// other failure gives one line "<tool>: <cause>" and exit 1. Numbers on a command line are whole
// texts of digits within stated bounds. A Tool is made in main and used on that thread; the
// parsers are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadCommandLine = 2;

class Tool {
 public:
  // `usage`: the whole usage text, each line ended by '\n'.
  Tool(std::string name, std::string usage) : name_(std::move(name)), usage_(std::move(usage)) {}

  const std::string& name() const { return name_; }

  using Body = std::function<int(const std::vector<std::string>& args)>;
  // A tool's whole main: the usage for "-h" or "--help" as the first argument, else `body` with
  // the arguments (the program name left out), whose result is the exit code; an exception that
  // escapes it becomes the failure line.
  int Main(int argc, char** argv, const Body& body) const;

  // True when the arguments (the program name left out) begin with "-h" or "--help".
  static bool IsHelpRequest(const std::vector<std::string>& args);
  // The usage on standard output; gives kExitSuccess.
  int Help() const;
  // "<tool>: <message> (see <tool> --help)" on standard error; gives kExitBadCommandLine.
  int BadCommandLine(std::string_view message) const;
  // "<tool>: <message>" on standard error; gives kExitFailure.
  int Fail(std::string_view message) const;
  // "<tool>: <what> failed w/err 0x%08x (%u): <system message text>"; gives kExitFailure.
  int FailWin32(std::string_view what, WinError error) const;
  // "<tool>: <message>" on standard error, for a note that is not a failure.
  void Say(std::string_view message) const;

  // Makes sure the machine root (WINSIM_ROOT, or its default) is a folder before the tool touches
  // the machine's state: a missing one is created and named on standard error, a path that is not
  // a folder is refused with a line naming WINSIM_ROOT. False after that line.
  bool PrepareMachineRoot() const;

 private:
  std::string name_;
  std::string usage_;
};

enum class Radix { kDecimal, kDecimalOrHex };

// The number `text` spells: decimal digits only, or with kDecimalOrHex also "0x" and hexadecimal
// digits; no sign, blank or other character. None when it is not such a text or lies outside
// [min, max].
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t min, std::uint64_t max,
                                           Radix radix = Radix::kDecimal);

// Standard output for a tool's result alone: gives a stream on the process's standard output and makes
// descriptor 1 standard error, so every other line (a logger's console, the crash handler) lands
// there. Null when the descriptors cannot be moved.
std::FILE* SeparateStandardOutput();

// "0x00000002 (2): The system cannot find the file specified." (without the text when the system
// message table has none).
std::string Win32ErrorText(WinError error);

}  // namespace winsim::cli
