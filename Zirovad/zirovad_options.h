// Zirovad's command line: the program's name and default log name, the volume and the two snapshot
// ids, the options in name-value pairs, the output names made from the volume's GUID, the snapshot ids
// as GUIDs, and the notice a bad command line prints. Plain records and pure functions (the notice goes
// to standard output); safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Zirovad/vss_layout.h"

namespace zirovad {

struct ZirovadOptions {
  std::wstring programName;  // the first argument after its last backslash (or slash)
  std::wstring volume;       // as given: "\\?\Volume{G}\"
  std::wstring lastId;       // "{GUID}", in the listing's letter case
  std::wstring currentId;
  std::wstring outputPath;   // "-of", else <Q>_delta.bin
  std::wstring logPath;      // "-lf", else <program name without extension>_log.txt
  int logLevel = 6;          // "-ll", 0..6
};

// The text between the first "{" of `volume` and the next "}", each "-" as "_", then "_" and `suffix`
// ("7a3f0c1e_5d2b_..._delta.bin"); none when the volume has no such braces.
std::optional<std::wstring> MakeOutputName(std::wstring_view volume, std::wstring_view suffix);

// "-ll"'s value as a decimal number (as _wtoi reads it: leading blanks, a sign, digits; 0 without
// digits), out of 0..6 giving 6.
int ParseLogLevel(std::wstring_view text);

// Reads argv[1..]: the volume, the last and the current snapshot id, then the options "-of", "-lf" and
// "-ll" in pairs from the fourth argument on (a later pair overrides, names compared exactly, a name in
// the last place taking the empty value). The program's name and the default log path are set in every
// case; false for a bad command line: fewer than three arguments, an unknown option name, or a volume
// without its "{...}".
bool ParseCommandLine(int argc, const wchar_t* const* argv, ZirovadOptions* options);

// The three-line notice of a bad command line on standard output.
void PrintUsageNotice();

// A snapshot id "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (either letter case) as a GUID in its Windows
// byte layout; false for any other text.
bool ParseSnapshotGuid(std::wstring_view id, vss::Guid* guid);

}  // namespace zirovad
