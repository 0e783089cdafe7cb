/*
 * Decides which clusters of a volume this backup sends. The NTFS delta walk comes first in each
 * call, because it yields both the include bitmap that serves as the fallback and the ignore
 * bitmap that the next backup reads as its previous state. Zirovad's answer replaces the include
 * bitmap only when two snapshots, a previous ignore bitmap, a zero exit code and a loadable output
 * of the right size all come together. A condition that fails clears `useZirovad`, and the call
 * still succeeds with the walk's own bitmap.
 */
#include <filesystem>
#include <regex>
#include <system_error>

#include "agent/change_detection/change_detection_request.h"
#include "agent/volume_model/ntfs/new_ntfs.h"
#include "agent/volume_model/windows_bitmap.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "common/logging/new_logger.h"
#include "common/processes/run_command.h"
#include "common/text/text_convert.h"

namespace {

constexpr unsigned kZirovadEvent = 522;

// The text between the first "{" and the next "}", each "-" as "_".
std::wstring VolumeKey(const std::string& uuid) {
  // A uuid holding "{1a2b-3c4d}" gives "1a2b_3c4d", which goes into the names of Zirovad's files.
  // DetectChangedBlocks calls this before the walk, so a uuid without braces throws before any LSN
  // is queued or any file is written.
  const std::size_t open = uuid.find('{');
  const std::size_t close = open == std::string::npos ? std::string::npos : uuid.find('}', open + 1);
  if (close == std::string::npos) throw std::invalid_argument("volume uuid without {...}: " + uuid);
  std::string key = uuid.substr(open + 1, close - open - 1);
  for (char& c : key)
    if (c == '-') c = '_';
  return Utf8ToWide(ValidUtf8Copy(key));
}

bool IsBraceGuid(const std::string& id) {
  // The regex is static so that it is compiled once. The braces are part of the match, so a bare
  // GUID is refused.
  static const std::regex guid(R"(^\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$)");
  return std::regex_match(id, guid);
}

// A command-line word: not empty, no blank, tab or quote.
bool IsPlainWord(const std::wstring& word) {
  return !word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos;
}

bool Exists(const std::wstring& path) {
  // The error_code overload reports a file-system error instead of throwing it; here such an error
  // counts as "does not exist".
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(path), error);
}

void Remove(const std::wstring& path) {
  // A missing file is no error, and a removal that fails is not reported to the caller.
  std::error_code error;
  std::filesystem::remove(std::filesystem::path(path), error);
}

}  // namespace

ChangeDetectionResult ChangeDetectionRequest::DetectChangedBlocks(const ChangeDetectionInputs& inputs) {
  newNTFS& reader = inputs.reader;
  const std::span<const SnapshotInfo> snapshots = inputs.snapshots;
  bool useZirovad = inputs.useZirovad;  // cleared by every fallback
  CLogManager& log = CLogManager::GetInstance();
  const std::wstring q = VolumeKey(volumeUuid);
  const std::wstring name = Utf8ToWide(ValidUtf8Copy(volumeUuid));
  // One bit per cluster, rounded up to whole bytes: 1001 clusters give 126 bytes, so the last 7
  // bits stand for no cluster.
  const auto bytes = static_cast<std::int64_t>((reader.clusterCount() + 7) / 8);
  std::unique_ptr<CChunkBitmap> include = MakeChunkBitmap(bytes, false);
  std::unique_ptr<CChunkBitmap> ignore = MakeChunkBitmap(bytes, false);

  ChangeDetectionResult result;
  // A failed walk ends the call only if no stop is pending. After a stop the partly filled bitmaps
  // are still saved and returned with `ok` true, so the caller has to check the stop event itself.
  if (!FileSystemDelta(include.get(), ignore.get(), reader, inputs.lists) && !StopRequested()) return result;
  log.LogChunkBitmap(L"Include bitmap", name, *include);
  log.LogChunkBitmap(L"Ignore bitmap", name, *ignore);
  // Saved whether or not Zirovad is on, so that a later backup can switch to it.
  if (!ignore->Save(inputs.ignorePath)) {
    // A stale file would be committed as the next backup's previous state.
    Remove(inputs.ignorePath);
    log.LogWarning(kLogToFile, L"%s: Could not save the ignore bitmap %s; the next backup will not use zirovad \r\n",
                   name, inputs.ignorePath);
  }

  std::unique_ptr<CChunkBitmap> newlyIncluded;
  const auto fallBack = [&](const wchar_t* reason) {
    log.LogInfo(kLogToFile, L"%s: Using filesystem delta algorithm instead of zirovad [%s] \r\n", name,
                std::wstring(reason));
    // Only the flag changes here. A bitmap already loaded into `newlyIncluded` may stay there, as
    // the end of the method replaces it with `include`.
    useZirovad = false;
  };
  if (useZirovad) {
    if (snapshots.size() < 2) {
      fallBack(L"too few VSS snapshots");
    } else if (!Exists(inputs.previousIgnorePath)) {
      fallBack(L"previous backup was not zirovad aware");
    } else {
      newlyIncluded = std::make_unique<CChunkBitmap>(0, false);
      // `newlyIncluded` starts as the previous backup's ignore bitmap. If the volume has been
      // resized since, its size can differ from the current one, and its bits could not be
      // combined with today's bitmaps.
      if (!newlyIncluded->Load(inputs.previousIgnorePath) || newlyIncluded->GetSize() != include->GetSize())
        fallBack(L"could not load zirovad state from prior backup");
    }
  }
  if (useZirovad) {
    // What was ignored last time and is included now. Zirovad only compares two snapshots, so it
    // would not report such a cluster if its content stayed the same, yet the previous backup left
    // it out.
    newlyIncluded->And(*include);
    log.LogChunkBitmap(L"Newly included data", name, *newlyIncluded);
    const std::wstring deltaName = q + L"_delta.bin";
    const std::wstring deltaPath = agentFolder + deltaName;
    Remove(deltaPath);  // a stale answer must never be read as this run's
    const SnapshotInfo& first = snapshots.front();
    const SnapshotInfo& last = snapshots.back();
    if (StopRequested()) {
      useZirovad = false;
    } else {
      // Stays -1 when the start is refused below, so a refusal takes the same fallback path as a
      // failing program.
      int exitCode = -1;
      // The ids and the volume name go onto the command line without quotes, where a blank inside
      // one of them would shift the arguments after it.
      if (IsBraceGuid(first.snapshotId) && IsBraceGuid(last.snapshotId) && IsPlainWord(volumeObjectName)) {
        const std::wstring arguments = volumeObjectName + L" " + Utf8ToWide(first.snapshotId) + L" " +
                                       Utf8ToWide(last.snapshotId) + L" -lf Zirovad_" + q + L"_log.txt -of " +
                                       deltaName;
        log.LogRaw(kLogToFile, L"%s: Running zirovad: %s \r\n", name, arguments);
        RunCommand run;
        run.RunAndSignal(agentFolder + L"Zirovad.exe", arguments, &exitCode, nullptr, stop, kRunAllPipes);
      } else {
        log.LogWarning(kLogToFile, L"%s: Refusing to start zirovad with unexpected snapshot ids or volume name \r\n",
                       name);
      }
      if (exitCode != 0) {
        log.LogRaw(kLogToFile, L"%s: Using filesystem delta algorithm instead of zirovad [algorithm failed and returned %zu] \r\n",
                   name, static_cast<std::size_t>(static_cast<std::int64_t>(exitCode)));
        log.LogEvent(kZirovadEvent, L"Zirovad encountered errors during backup",
                     L"Errors encountered determining changed block map. Error code: %zu",
                     static_cast<std::size_t>(static_cast<std::int64_t>(exitCode)));
        useZirovad = false;
      }
    }
    if (useZirovad) {
      const std::wstring firstDevice = Utf8ToWide(ValidUtf8Copy(first.shadowCopyDeviceName));
      const std::wstring lastDevice = Utf8ToWide(ValidUtf8Copy(last.shadowCopyDeviceName));
      if (inputs.verifyZirovad && !StopRequested() && IsPlainWord(firstDevice) && IsPlainWord(lastDevice)) {
        log.LogRaw(kLogToFile, L"%s: Verifying zirovad algorithm results... \r\n", name);
        RunCommand run;
        const int verdict = run.RunTool(agentFolder + L"Zirovad_Test.exe", L"-op 2 -dl " + firstDevice + L" -dc " +
                                                                               lastDevice + L" -bd " + deltaName +
                                                                               L" -of " + q);
        log.LogRaw(kLogToFile, L"%s: Verification finished with result: %ul \r\n", name,
                   static_cast<unsigned long>(verdict));
        // Errors of the existence check and the rename end up here and are not looked at, so a
        // missing report does not disturb the backup.
        std::error_code error;
        const std::filesystem::path target(agentFolder + q + L"_affected_zirovad.txt");
        if (!std::filesystem::exists(target, error))
          std::filesystem::rename(std::filesystem::path(agentFolder + q + L"_affected1.txt"), target, error);
        RotateNumberedFiles(agentFolder, q + L"_affected_zirovad", L"txt", inputs.reportsToKeep);
      }
      CChunkBitmap delta(0, false);
      if (!delta.Load(deltaPath) || delta.GetSize() != include->GetSize()) {
        log.LogRaw(kLogToFile, L"%s: Using filesystem delta algorithm instead of zirovad [failed to load algorithm output] \r\n",
                   name);
        useZirovad = false;
      } else {
        // The result is ((previously ignored and now included) or changed) and not ignored. A
        // cluster ignored before, included now and unchanged is sent; a changed cluster that is
        // ignored now is dropped. The ignore step has to come last, because Zirovad's answer knows
        // nothing of the ignore rules.
        newlyIncluded->Or(delta);
        newlyIncluded->AndNot(*ignore);
      }
    }
  }

  if (inputs.wantUsed && !StopRequested()) {
    // A null bitmap is passed on as it is: the caller sees `used` unset while `ok` is still true.
    result.used = GetWindowsBitmap(reader.volumeHandle(), bytes, 1);
    if (result.used) result.used->AndNot(*ignore);
  }
  if (useZirovad) {
    log.LogRaw(kLogToFile, L"%s: Successfully detected changes using the zirovad algorithm \r\n", name);
  } else {
    log.LogRaw(kLogToFile, L"%s: Successfully detected changes using the filesystem delta algorithm \r\n", name);
    // Covers Zirovad being off, each fallback and a stop before its start. `include` is empty from
    // here on, so the log line below has to read `newlyIncluded`.
    newlyIncluded = std::move(include);
  }
  log.LogChunkBitmap(L"Final bitmap", name, *newlyIncluded);
  result.changed = std::move(newlyIncluded);
  result.ok = true;
  return result;
}
