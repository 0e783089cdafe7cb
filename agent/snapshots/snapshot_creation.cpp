// SnapshotMgr's set creation: the tool's runs for one set, with veto retries and the level steps.
#include <algorithm>

#include "agent/snapshots/snapshot_mgr.h"
#include "agent/snapshots/snapshot_tool.h"
#include "agent/volumes/backup_volumes.h"
#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/clock/clock.h"

namespace {

constexpr char kVetoMarker[] = "VSS_E_PROVIDER_VETO";
constexpr int kVetoWaitSeconds = 30;
constexpr std::uint32_t kSecondLevelPauseMs = 33000;
constexpr std::uint32_t kThirdLevelPauseMs = 60000;

bool IsSet(const winsim::Event* stop) { return stop != nullptr && stop->Wait(0) == winsim::kWaitObject0; }

bool IsBracedHexGuid(const std::string& text) {
  // Two braces and 36 characters between them make 38. The search runs over the whole text, which
  // is why the braces are in its set. A VSS_PROVIDER value refused here is ignored by
  // SetProviderOption.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  return text.find_first_not_of("{0123456789-abcdefABCDEF}") == std::string::npos;
}

}  // namespace

// Joins what follows a marker on each line, every piece led by a blank so that CreateSnapshotSet
// can append the result to its own text. The line ERROR: call "X" failed gives " call 'X' failed".
std::string SnapshotErrorLines(const std::string& output) {
  static const char* const kMarkers[] = {"ERROR: ", "Returned ", "Error text: ", "Reason: "};
  std::string result;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    std::string text;
    for (const char* marker : kMarkers) {
      const std::size_t found = line.find(marker);
      // A later marker replaces the hit of an earlier one, so a line with both "ERROR: " and
      // "Reason: " keeps only what follows "Reason: ".
      if (found != std::string::npos) text = line.substr(found + std::char_traits<char>::length(marker));
    }
    if (text.empty()) continue;
    if (text.back() == '\r') text.pop_back();
    std::replace(text.begin(), text.end(), '"', '\'');
    result += " " + text;
  }
  return result;
}

std::string SnapshotCreationResultText(int result) {
  switch (result) {
    case 1: return "drevik.exe binaries were not found";
    case 32: return "drevik.exe binaries are being used by another process";
    case 128: return "drevik.exe binaries are damaged";
    case 193: return "drevik.exe is not a valid Win32 application";
    case 216: return "This version of drevik.exe is not compatible with the version of Windows";
    default: return "drevik code " + std::to_string(result);
  }
}

std::wstring WriterExclusionOption(const std::wstring& writer) {
  // Quoted when it holds a blank, a tab or a quote, so that it stays one argument whatever it says.
  return QuoteCommandLineArgument(L"-wx=" + writer) + L" ";
}

int SnapshotMgr::CreateSnapshotSet(const std::vector<VolumeEx>& volumes, int highestLevel, const std::wstring& detailsFile,
                                   const std::string& defaultProvider, const winsim::Event* stop) {
  detailsFile_ = detailsFile;
  const int result = CreateSnapshotsWithRetries(volumes, highestLevel, defaultProvider, stop);
  if (result != 0) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Failed to create snapshots \r\n");
    // The error lines left by TakeRunOutcome begin with a blank, so "drevik code 5" and " access
    // denied" join to "drevik code 5 access denied".
    lastError_ = SnapshotCreationResultText(result) + lastError_;
  }
  return result;
}

// Climbs the levels until a run returns 0: level 1 with retries after a veto, level 2 without the
// failed writers, level 3 without any writers. A higher level is tried when `highestLevel` allows
// it or an earlier set already reached it, so a second set after one made at level 2 starts there.
// Returns the last run's code, or -1 when no run was made.
int SnapshotMgr::CreateSnapshotsWithRetries(const std::vector<VolumeEx>& volumes, int highestLevel,
                                            const std::string& defaultProvider, const winsim::Event* stop) {
  CLogManager& log = CLogManager::GetInstance();
  int result = -1;
  runner_.output.clear();  // what an earlier run said is not this set's error
  if (snapshotLevel_ <= 1) {
    SetSnapshotLevel(1);
    SetProviderOption(1, defaultProvider);
    int failed = 0;
    // Only a veto, recognised by its marker in the output, is retried. With vetoRetries_ at 3
    // there are at most three runs and two waits, 60 seconds of waiting; at 0 no run is made here
    // and `result` stays -1.
    while (failed < vetoRetries_) {
      if (IsSet(stop)) break;
      result = RunCreation(volumes, stop);
      if (runner_.output.find(kVetoMarker) == std::string::npos) break;
      ++failed;
      log.LogRaw(kLogToFile, L"Snapshot creation attempt %d failed with %S.\r\n", failed, std::string(kVetoMarker));
      if (failed < vetoRetries_) {
        log.LogRaw(kLogToFile, L"Waiting %d seconds before next attempt.\r\n", kVetoWaitSeconds);
        for (int s = 0; s < kVetoWaitSeconds; ++s) {
          // A set event ends the pause early, and the test at the top of the outer loop then ends
          // the retries. Without an event the comma expression sleeps and yields false.
          if (stop != nullptr ? stop->Wait(1000) == winsim::kWaitObject0 : (winsim::Sleep(1000), false)) break;
        }
      } else {
        log.LogRaw(kLogToFile, L"All %d attempts exhausted.\r\n", failed);
      }
    }
    TakeRunOutcome();
  }
  // A step runs only while nothing of this call has succeeded, so a set is never made twice.
  if (result != 0 && (snapshotLevel_ == 2 || highestLevel >= 2) && !IsSet(stop)) {
    // No pause when level 1 was left out or made no attempt, since there is no failed command to
    // wait after.
    if (result != -1) {
      log.LogRaw(kLogToFile, L"First snapshot creation command failed (pausing for 33 seconds) \r\n");
      winsim::Sleep(kSecondLevelPauseMs);
    }
    log.LogRaw(kLogToFile, L"Detecting status of VSS writers (next snapshot will exclude failed writers)... \r\n");
    AddFailedWriters();
    SetSnapshotLevel(2);
    SetProviderOption(2, defaultProvider);
    result = RunCreation(volumes, stop);
    TakeRunOutcome();
  }
  if (result != 0 && (snapshotLevel_ == 3 || highestLevel >= 3) && !IsSet(stop)) {
    if (result != -1) {
      log.LogRaw(kLogToFile, L"Second snapshot creation command failed (pausing for 60 seconds) \r\n");
      winsim::Sleep(kThirdLevelPauseMs);
    }
    log.LogRaw(kLogToFile, L"Next snapshot will exclude all VSS writers (snapshot will be crash consistent) \r\n");
    // With no writer taking part there is nothing left to exclude by id, and RunCreation would
    // otherwise still put both texts on the command line.
    exclusionOptions_.clear();
    failedWriterOptions_.clear();
    SetSnapshotLevel(3);
    SetProviderOption(3, defaultProvider);
    result = RunCreation(volumes, stop);
    TakeRunOutcome();
  }
  // The event outranks the result: a set finished just before the stop is logged as interrupted,
  // though 0 is still returned. Construct therefore tests the event itself after the first set.
  if (IsSet(stop)) {
    log.LogRaw(kLogToFile, L"Snapshot creation was interrupted. \r\n");
  } else if (result != 0) {
    log.LogRaw(kLogToFile, L"Snapshot creation failed, max level=%i, final level=%d \r\n", highestLevel, snapshotLevel_);
  } else {
    log.LogRaw(kLogToFile, L"Snapshot created at level %d \r\n", snapshotLevel_);
    lastError_.clear();
  }
  return result;
}

// Levels only rise; asking for the level already held changes nothing, so a second set at the same
// level does not append the options twice. They add up: "-p " at level 1, "-p -iwgf " at 2, "-p
// -iwgf -nw " at 3. Construct starts over by setting the level to -1.
void SnapshotMgr::SetSnapshotLevel(int level) {
  if (snapshotLevel_ >= level) return;
  snapshotLevel_ = level;
  if (level <= 1) {
    levelOptions_.clear();
    if (!backupType_.empty()) levelOptions_ = QuoteCommandLineArgument(L"-bt=" + backupType_) + L" ";
    levelOptions_ += L"-p ";
  } else if (level == 2) {
    levelOptions_ += L"-iwgf ";
  } else {
    levelOptions_ += L"-nw ";
  }
}

// A forced provider of the right form wins at each level. Otherwise level 1 leaves the id empty
// for the system's choice, and the higher levels name the default the caller passed for this kind
// of set.
void SnapshotMgr::SetProviderOption(int level, const std::string& defaultProvider) {
  CLogManager& log = CLogManager::GetInstance();
  if (IsBracedHexGuid(forcedProvider_)) {
    log.LogRaw(kLogToFile, L"Using supplied VSS provider: %S.\r\n", forcedProvider_);
    providerId_ = Utf8ToWide(forcedProvider_);
  } else if (level <= 1) {
    log.LogRaw(kLogToFile, L"Using system default VSS provider.\r\n");
    providerId_.clear();
  } else {
    log.LogRaw(kLogToFile, L"Forcing default software VSS provider: %S.\r\n", defaultProvider);
    providerId_ = Utf8ToWide(defaultProvider);
  }
}

void SnapshotMgr::AddFailedWriters() {
  // The status check runs the platform's tool, also when "vshadow.bat" creates the sets.
  if (parser_ == nullptr) parser_ = std::make_shared<writer_parser::CWriterStatusParser>(agentFolder_);
  parser_->CheckWriters(toolPath_);
  auto excluded = [&](const std::wstring& id) {
    return std::find(writerExclusions_.begin(), writerExclusions_.end(), id) != writerExclusions_.end();
  };
  for (const writer_parser::WriterStatus& writer : parser_->unhealthyWriters()) {
    if (excluded(writer.writerId) || excluded(writer.instanceId)) continue;
    if (std::find(failedWriters_.begin(), failedWriters_.end(), writer.instanceId) == failedWriters_.end())
      failedWriters_.push_back(writer.instanceId);
  }
  // The option text is rebuilt from failedWriters_, which keeps its entries between calls, so a
  // second set also leaves out the writers that failed for the first, each named once.
  failedWriterOptions_.clear();
  for (const std::wstring& writer : failedWriters_) failedWriterOptions_ += WriterExclusionOption(writer);
}

int SnapshotMgr::RunCreation(const std::vector<VolumeEx>& volumes, const winsim::Event* stop) {
  std::vector<std::wstring> names;
  for (const VolumeEx& volume : volumes) names.push_back(volume.objectName);
  const std::wstring arguments = SnapshotCreationArguments(snapshotLevel_, levelOptions_, providerId_, detailsFile_,
                                                           exclusionOptions_ + failedWriterOptions_, names);
  return RunSnapshotCreation(runner_, creationToolPath_, arguments, stop);
}

// Must come before runner_ is used for another command, as the error lines and the log text are
// both read from its output.
void SnapshotMgr::TakeRunOutcome() {
  lastError_ = SnapshotErrorLines(runner_.output);
  CLogManager::GetInstance().LogInfo(kLogToFile, L"%S\r\n", ValidUtf8Copy(runner_.output));
}
