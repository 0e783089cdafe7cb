/*
 * Collects the paths of open files in one of two ways that DetectOpenFiles picks: the external
 * lister, run into a file that is then read line by line, or the enumerator, whose callback
 * classifies one handle at a time. Both append to the caller's list and answer 0 on success, and
 * only then is the count logged. The stop event is passed down both ways.
 */
#include "agent/snapshots/open_files.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "agent/snapshots/agent_files.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/processes/run_command.h"
#include "common/text/text_convert.h"
#include "common/util/file_helpers.h"
#include "common/util/text_helpers.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// Quabbin by its full path in the agent folder, so neither the working directory nor the search
// path chooses the program; its output into quabbin.list in the working directory.
int RunQuabbin(const winsim::Event* stopEvent, std::vector<std::wstring>& openFiles) {
  RunCommand runner;
  // Starts as a failure, so a run that never sets the code is not taken for a finished one and a
  // list left by an earlier run is not read.
  int code = 1;
  runner.RunToolToFile(GetModuleDirectory() + kQuabbinProgram, L"", L"", kQuabbinListFile, &code, nullptr, stopEvent);
  if (code != 0) {
    Log().LogWarning(kLogToFile, L"Quabbin finished with error code %ul\r\n",
                     static_cast<unsigned long>(static_cast<std::uint32_t>(code)));
    return code;
  }
  return ReadQuabbinList(kQuabbinListFile, openFiles, stopEvent);
}

int EnumerateInProcess(const winsim::Event* stopEvent, std::vector<std::wstring>& openFiles,
                       const EnumerationOptions& enumeration) {
  // The enumerator reads a missing stop event as set; without one nothing may stop the walk.
  std::optional<winsim::Event> never;
  // `never` is declared outside this branch so that the event it holds lives until the walk below
  // is over.
  if (stopEvent == nullptr) stopEvent = &never.emplace(winsim::Event::ResetMode::kManual, false);
  OpenFileDetector detector(enumeration.source);
  std::vector<std::uint8_t> queryBuffer(kQueryBufferSize);
  const bool listed = EnumerateOpenFiles(
      [&](const SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX* entry) {
        const HandleCheckResult handle = ClassifyHandle(entry, queryBuffer, detector);
        if (handle.reason == Included) openFiles.emplace_back(handle.path);
      },
      stopEvent, enumeration);
  if (!listed) {
    std::fputs("Cannot get list of files\n", stderr);
    std::fflush(stderr);
    return kOpenFileEnumerationFailed;
  }
  return kOpenFilesDetected;
}

}  // namespace

OpenFileMethodFacts GetOpenFileMethodFacts(const CPlatformInfo& platform) {
  return {platform.nativeArchitecture() == 2, platform.GetOsVersionCode() <= 4};
}

int ReadQuabbinList(const std::wstring& path, std::vector<std::wstring>& openFiles, const winsim::Event* stopEvent) {
  const std::optional<std::string> bytes = snapshot_files::ReadBytes(path);
  if (!bytes) {
    Log().LogWarning(kLogToFile, L"Cannot open quabbin's result file %s\r\n", path);
    return kQuabbinListUnreadable;
  }
  bool stopped = false;
  // The visitor cannot end ForEachLine, so `stopped` makes the remaining lines fall through
  // without asking the event again. The lines stored before the stop stay, and the result is still
  // kOpenFilesDetected.
  snapshot_files::ForEachLine(*bytes, false, [&](const std::string& line) {
    if (stopped || (stopped = stopEvent != nullptr && IsEventSignaled(*stopEvent))) return;
    try {
      openFiles.push_back(ReplaceBarsWithLineFeeds(Utf8ToWide(line)));
    } catch (const std::range_error&) {
      Log().LogWarning(kLogToFile, L"A line of %s that is not UTF-8 was skipped: %S\r\n", path,
                       voduzo::EscapeOutsideText(ValidUtf8Copy(line)));
    }
  });
  return kOpenFilesDetected;
}

int DetectOpenFiles(bool useQuabbin64, bool olderWindows, std::vector<std::wstring>& openFiles,
                    const winsim::Event* stopEvent, const EnumerationOptions& enumeration) {
  Log().LogRaw(kLogToFile, L"Detecting currently open files... \r\n");
  // Both facts must hold for the external lister: x64 with version code 5 goes to the enumerator,
  // and so does another architecture with code 4.
  const int result = useQuabbin64 && olderWindows ? RunQuabbin(stopEvent, openFiles)
                                                  : EnumerateInProcess(stopEvent, openFiles, enumeration);
  if (result != kOpenFilesDetected) return result;
  Log().LogRaw(kLogToFile, L"Detected %d currently open file(s). \r\n", static_cast<int>(openFiles.size()));
  return kOpenFilesDetected;
}
