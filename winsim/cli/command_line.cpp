/*
 * Turns a console tool's arguments, failures and results into exit codes and lines of text. Main
 * passes the arguments to the tool's body, which can return what Fail, FailWin32 or BadCommandLine
 * gives, so the line on standard error and the exit code come from one call.
 */
#include "winsim/cli/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "winsim/messages/system_error.h"
#include "winsim/paths/machine_root.h"
#include "winsim/text/utf.h"

namespace winsim::cli {

namespace fs = std::filesystem;

// Help is answered before the body runs, so nothing the body checks or creates can get in its way.
int Tool::Main(int argc, char** argv, const Body& body) const {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (IsHelpRequest(args)) return Help();
  try {
    return body(args);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

bool Tool::IsHelpRequest(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "-h" || args[0] == "--help");
}

int Tool::Help() const {
  std::fputs(usage_.c_str(), stdout);
  std::fflush(stdout);
  return kExitSuccess;
}

int Tool::BadCommandLine(std::string_view message) const {
  // A string_view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "%s: %.*s (see %s --help)\n", name_.c_str(), static_cast<int>(message.size()), message.data(),
               name_.c_str());
  return kExitBadCommandLine;
}

int Tool::Fail(std::string_view message) const {
  Say(message);
  return kExitFailure;
}

int Tool::FailWin32(std::string_view what, WinError error) const {
  return Fail(std::string(what) + " failed w/err " + Win32ErrorText(error));
}

void Tool::Say(std::string_view message) const {
  std::fprintf(stderr, "%s: %.*s\n", name_.c_str(), static_cast<int>(message.size()), message.data());
}

bool Tool::PrepareMachineRoot() const {
  const char* variable = std::getenv(kMachineRootVariable);
  const bool given = variable != nullptr && variable[0] != '\0';
  const fs::path root = MachineRoot();
  const std::string named = root.string() + (given ? std::string(" (") + kMachineRootVariable + ")"
                                                   : std::string(" (the default: ") + kMachineRootVariable +
                                                         " is not set)");
  std::error_code error;
  // This overload does not throw. A path that cannot be examined counts as neither a folder nor
  // existing, so it falls through to the creation below and is reported with that call's error.
  const fs::file_status status = fs::status(root, error);
  if (fs::is_directory(status)) return true;
  if (fs::exists(status)) {
    Fail("the machine root " + named + " is not a folder");
    return false;
  }
  // False without an error means the folder is already there, for example because another process
  // made it since the check; that is no failure.
  if (!fs::create_directories(root, error) && error) {
    Fail("cannot create the machine root " + named + ": " + error.message());
    return false;
  }
  Say("created the machine root " + named);
  return true;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t min, std::uint64_t max,
                                           Radix radix) {
  unsigned base = 10;
  // The text must be longer than 2, so a bare "0x" stays decimal and is refused at its 'x'.
  if (radix == Radix::kDecimalOrHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Tested before multiplying, because the unsigned product would wrap. For 18446744073709551616
    // the value before the last digit is 1844674407370955161 and the limit (UINT64_MAX - 6) / 10
    // is 1844674407370955160, so it is refused; with a last digit of 5 the limit is
    // 1844674407370955161 and it passes.
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::FILE* SeparateStandardOutput() {
  // Text still buffered must leave before descriptor 1 changes, or it would end up on standard
  // error.
  std::fflush(stdout);
  const int result = ::dup(STDOUT_FILENO);
  if (result < 0) return nullptr;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(result);
    return nullptr;
  }
  return ::fdopen(result, "w");
}

std::string Win32ErrorText(WinError error) {
  char code[40];
  std::snprintf(code, sizeof code, "0x%08x (%u)", error, error);
  // A system message can end in a line break, which would split the tool's one-line answer, so the
  // end is trimmed below.
  std::string text = WideToUtf8(SystemMessageText(error));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? std::string(code) : std::string(code) + ": " + text;
}

}  // namespace winsim::cli
