/*
 * Turns each handle the enumerator reports into at most one line of console text.
 * RunOpenFileLister picks the mode from the first argument, creates the event, detector and query
 * buffer that the whole walk shares, and hands the enumerator a callback that classifies a handle
 * and prints the resulting record. Text is built with plain line feeds and goes through Write, the
 * one place where it gets its CR LF ends and reaches the stream. Normal mode flushes once at the
 * end, debug mode after each line.
 */
#include "quabbin/open_file_lister.h"

#include <clocale>
#include <cwchar>
#include <memory>
#include <vector>

#include "common/logging/log_manager.h"
#include "winsim/machine/os_version.h"
#include "winsim/sync/sync.h"
#include "winsim/text/utf.h"

namespace {

// The rows overlap on purpose: single rights and the composite rights that contain them are tested
// independently, so one mask can print both.
struct AccessName {
  const char* name;
  std::uint32_t bits;  // every one of them must be present
};

// In printing order. Generic execute (bit 29) has no row.
constexpr AccessName kAccessNames[] = {
    {"GENERIC_READ", 0x80000000},
    {"GENERIC_WRITE", 0x40000000},
    {"GENERIC_ALL", 0x10000000},
    {"FILE_READ_DATA", 0x1},
    {"FILE_WRITE_DATA", 0x2},
    {"FILE_EXECUTE", 0x20},
    {"FILE_READ_ATTRIBUTES", 0x80},
    {"FILE_WRITE_ATTRIBUTES", 0x100},
    {"FILE_READ_EA", 0x8},
    {"FILE_WRITE_EA", 0x10},
    {"FILE_APPEND_DATA", 0x4},
    {"FILE_ALL_ACCESS", 0x1F01FF},
    {"FILE_GENERIC_READ", 0x120089},
    {"FILE_GENERIC_WRITE", 0x120116},
    {"FILE_GENERIC_EXECUTE", 0x1200A0},
};

// Indexed by the reason's number, so the order has to follow the values of HandleCheckReason.
constexpr const char* kReasonNames[] = {"Included",  "CannotDuplicateHandle", "ErrorTypeInformation",
                                        "SkipByType", "SkipByAccessFlags",    "ErrorNameInformation",
                                        "EmptyName", "ReplacePath",           "IsDir"};

// UTF-8 of a record's text; a text the codec refuses (none of the sources make one) reads as empty.
std::string Utf8(const wchar_t* text) {
  // The print callbacks run inside the enumerator, and an exception from here would leave through
  // it and end the walk over one bad name.
  try {
    return winsim::WideToUtf8(text);
  } catch (const winsim::TextCodecError&) {
    return {};
  }
}

// Expects plain line feeds; text that already has CR LF would come out with a second carriage
// return. Bytes are written by count, not up to a terminator.
void Write(std::FILE* out, std::string_view text) {
  const std::string bytes = ToTextMode(text);
  std::fwrite(bytes.data(), 1, bytes.size(), out);
}

}  // namespace

const char* ReasonName(std::int32_t reason) {
  // The value is checked at both ends because records may hold numbers the table does not know,
  // and it is used as an index right after.
  if (reason < 0 || reason >= static_cast<std::int32_t>(std::size(kReasonNames))) return "";
  return kReasonNames[reason];
}

// A composite row needs all its bits. 0x120089 prints FILE_READ_DATA, FILE_READ_ATTRIBUTES,
// FILE_READ_EA and FILE_GENERIC_READ; without bit 0x80 both FILE_READ_ATTRIBUTES and
// FILE_GENERIC_READ drop out. A mask that matches no row leaves just the opening "| ".
std::string AccessMaskNames(std::uint32_t mask) {
  std::string names = "| ";
  for (const AccessName& row : kAccessNames)
    if ((mask & row.bits) == row.bits) names += std::string(row.name) + " | ";
  return names;
}

std::string ToTextMode(std::string_view text) {
  std::string out;
  // Leaves room for eight line feeds before the string has to grow, more than the six of the help
  // text.
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string UsageText(std::string_view programName) {
  return "Program prints list of all opened files.\n"
         "  Cannot get info for system process with pid=4 after win2008\n"
         "\n"
         "Usage: " + std::string(programName) + " [-d|--debug] [-h|--help]\n"
         "  -d|--debug : Print additional info for debug\n"
         "  -h|--help  : Print this help\n";
}

void PrintUsage(std::FILE* out, const wchar_t* programName) {
  Write(out, UsageText(Utf8(programName)));
  std::fflush(out);
}

void PrintOpenFilePath(std::FILE* out, const HandleCheckResult& record) {
  if (record.reason != Included) return;
  std::string path = Utf8(record.path);
  // This has to come before the closing line feed is added, or that one would turn into '|' as
  // well.
  for (char& c : path)
    if (c == '\n') c = '|';
  Write(out, path + "\n");
}

std::string HandleDebugLine(const HandleCheckResult& record) {
  char head[64];
  // Both numbers are cut to their low 32 bits, so a process id of 0x100000007 prints as 7. Short
  // values are padded with blanks, also after the 0x: 0x4A8 becomes "0x   4A8". At full width the
  // text has 31 characters, well within the buffer.
  std::snprintf(head, sizeof head, "pid:%4u, h: 0x%6X, ", static_cast<unsigned>(record.UniqueProcessId & 0xFFFFFFFFu),
                static_cast<unsigned>(record.HandleValue & 0xFFFFFFFFu));
  char mask[32];
  std::snprintf(mask, sizeof mask, ", mask: 0x%X, ", static_cast<unsigned>(record.GrantedAccess));
  return head + Utf8(record.typeName) + ", " + Utf8(record.path) + ",reason=" + ReasonName(record.reason) + mask +
         AccessMaskNames(record.GrantedAccess);
}

void PrintHandleDebugLine(std::FILE* out, const HandleCheckResult& record) {
  Write(out, HandleDebugLine(record) + "\n");
  // Flushing each line keeps the output complete up to the last handle examined if the process
  // stops during the walk.
  std::fflush(out);
}

bool IsLegacyWindows() {
  winsim::OsVersionInfoEx version;
  winsim::WinError error = 0;
  if (!winsim::GetVersionEx(&version, &error)) return false;
  // The minor version matters only for major 5: 5.2 is legacy, 5.3 is not, and 6.0 is not although
  // its minor is below 3.
  return version.majorVersion < 5 || (version.majorVersion == 5 && version.minorVersion < 3);
}

int RunOpenFileLister(int argc, wchar_t** argv, const EnumerationOptions& options, std::FILE* out) {
  std::setlocale(LC_ALL, "");
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelAgent);
  log.SetConsole(true);

  // A missing or null argument becomes empty text, which matches no option and so selects normal
  // mode.
  const std::wstring first = argc > 1 && argv[1] != nullptr ? argv[1] : L"";
  if (first == L"-h" || first == L"--help") {
    PrintUsage(out, argc > 0 && argv[0] != nullptr ? argv[0] : L"");
    return kListerSuccess;
  }
  const bool debug = first == L"-d" || first == L"--debug";
  // The enumerator here has no fiber mode to choose; the question is asked as the program always has.
  [[maybe_unused]] const bool legacy = IsLegacyWindows();

  std::unique_ptr<winsim::Event> stop;  // never set: the enumerator's interface asks for one
  try {
    stop = std::make_unique<winsim::Event>(winsim::Event::ResetMode::kManual, false);
  } catch (const std::exception&) {
    Write(out, "Cannot create event\n");
    std::fflush(out);
    return kListerCannotCreateEvent;
  }

  // Both callbacks capture the detector and the buffer by reference, so these have to live until
  // EnumerateOpenFiles returns. One buffer serves every handle, which saves an allocation per
  // handle but ties the callbacks to running one at a time.
  OpenFileDetector detector(options.source);
  std::vector<std::uint8_t> queryBuffer(kListerQueryBufferSize);
  const auto printOpenFilePath = [&](const SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX* entry) {
    PrintOpenFilePath(out, ClassifyHandle(entry, queryBuffer, detector));
  };
  const auto printHandleDebugCallback = [&](const SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX* entry) {
    PrintHandleDebugLine(out, ClassifyHandle(entry, queryBuffer, detector));
  };
  const bool listed = debug ? EnumerateOpenFiles(printHandleDebugCallback, stop.get(), options)
                            : EnumerateOpenFiles(printOpenFilePath, stop.get(), options);
  // The message goes to the same stream as the listing, so only the exit code tells a caller
  // reliably that the walk failed.
  if (!listed) Write(out, "Cannot get list of files\n");
  std::fflush(out);
  return listed ? kListerSuccess : kListerEnumerationFailed;
}
