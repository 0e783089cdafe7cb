/*
 * Turns the raw arguments into a ZirovadOptions record. ParseCommandLine first derives the program
 * and log names from argv[0], then stores the three positional arguments, then walks the option
 * pairs, using MakeOutputName for the default output path and ParseLogLevel for the level. It
 * stores the snapshot ids as given; ParseSnapshotGuid is the separate step that checks and
 * converts them.
 */
#include "Zirovad/zirovad_options.h"

#include <cstdio>
#include <cwctype>
#include <string>

#include "Zirovad/run_log.h"
#include "winsim/storage/disk_layout.h"

namespace zirovad {

std::optional<std::wstring> MakeOutputName(std::wstring_view volume, std::wstring_view suffix) {
  const std::size_t open = volume.find(L'{');
  if (open == std::wstring_view::npos) return std::nullopt;
  // The closing brace is sought only behind the opening one, so "}{a-b}" with the suffix
  // "delta.bin" still gives "a_b_delta.bin".
  std::wstring_view rest = volume.substr(open + 1);
  const std::size_t close = rest.find(L'}');
  if (close == std::wstring_view::npos) return std::nullopt;
  std::wstring name(rest.substr(0, close));
  for (wchar_t& c : name)
    if (c == L'-') c = L'_';
  return name + L"_" + std::wstring(suffix);
}

int ParseLogLevel(std::wstring_view text) {
  std::size_t at = 0;
  while (at < text.size() && std::iswspace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
  long long value = 0;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    value = value * 10 + (text[at] - L'0');
    // Leaving here also keeps the sum from overflowing: no value above the limit is ever
    // multiplied again.
    if (value > kDefaultLogLevel) return kDefaultLogLevel;  // beyond the levels, however long it goes on
  }
  // "-0" passes as 0, while "-2" is out of range and gives the default.
  if (negative && value != 0) return kDefaultLogLevel;
  return static_cast<int>(value);
}

bool ParseCommandLine(int argc, const wchar_t* const* argv, ZirovadOptions* options) {
  const std::wstring program = argc > 0 && argv[0] != nullptr ? argv[0] : L"";
  const std::size_t slash = program.find_last_of(L"\\/");
  options->programName = slash == std::wstring::npos ? program : program.substr(slash + 1);
  const std::size_t dot = options->programName.rfind(L'.');
  // Without a dot rfind gives npos and substr keeps the whole name, so "Zirovad.exe" and "Zirovad"
  // both log to "Zirovad_log.txt".
  options->logPath = options->programName.substr(0, dot) + L"_log.txt";
  if (argc < 4) return false;
  options->volume = argv[1];
  options->lastId = argv[2];
  options->currentId = argv[3];
  // A volume without its GUID in braces names no output file (and no volume the reader knows).
  std::optional<std::wstring> output = MakeOutputName(options->volume, L"delta.bin");
  if (!output) return false;
  options->outputPath = *output;
  // The argument after a name is its value whatever it looks like: "-of -lf x" sets the output
  // path to "-lf" and then fails on "x".
  for (int i = 4; i < argc; i += 2) {
    const std::wstring_view name = argv[i];
    const std::wstring value = i + 1 < argc ? argv[i + 1] : L"";
    if (name == L"-of") {
      options->outputPath = value;
    } else if (name == L"-lf") {
      options->logPath = value;
    } else if (name == L"-ll") {
      options->logLevel = ParseLogLevel(value);
    } else {
      return false;
    }
  }
  return true;
}

void PrintUsageNotice() {
  std::printf(
      "This program is an internal component of the Voduzo backup software, started by its agent.\r\n"
      "It is not meant to be run by hand: it computes a volume's clusters changed between two snapshots.\r\n"
      "Usage: Zirovad.exe \\\\?\\Volume{GUID}\\ {last snapshot id} {current snapshot id} [-of file] [-lf file] "
      "[-ll 0..6]\r\n");
  std::fflush(stdout);
}

bool ParseSnapshotGuid(std::wstring_view id, vss::Guid* guid) {
  // 38 is 32 hex digits, 4 hyphens and 2 braces; testing the size first also keeps front and back
  // off an empty view.
  if (id.size() != 38 || id.front() != L'{' || id.back() != L'}') return false;
  std::string narrow;
  for (wchar_t c : id) {
    // The cast below would cut a wider character down to its low byte, so U+0141 would pass as
    // "A".
    if (c > 0x7F) return false;
    narrow.push_back(static_cast<char>(c));
  }
  return winsim::storage::ParseGuid(narrow, guid);
}

}  // namespace zirovad
