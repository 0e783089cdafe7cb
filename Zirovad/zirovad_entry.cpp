#include "Zirovad/zirovad_entry.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Zirovad/cluster_maps.h"
#include "Zirovad/plovvshadow.h"
#include "Zirovad/program_timer.h"
#include "Zirovad/run_log.h"
#include "Zirovad/snapshot_list.h"
#include "Zirovad/build_stamp.h"
#include "Zirovad/zirovad_crash_filter.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "winsim/process/process.h"
#include "winsim/text/utf.h"

namespace zirovad {
namespace {

constexpr char kRightsNotice[] = "Copyright (C) Voduzo. All rights reserved.\r\n";
// MAX_PATH and its terminator: the working directory's buffer.
constexpr std::size_t kDirectoryChars = 261;

// Narrowed character by character, as the listing's ids are compared; what is no ASCII matches none.
std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow.push_back(c >= 0 && c <= 0x7F ? static_cast<char>(c) : '?');
  return narrow;
}

std::string Utf8(const std::wstring& text) {
  try {
    return winsim::WideToUtf8(text);
  } catch (const winsim::TextCodecError&) {
    return Narrow(text);
  }
}

std::wstring Wide(const std::string& text) {
  try {
    return winsim::Utf8ToWide(text);
  } catch (const winsim::TextCodecError&) {
    return {};
  }
}

void PrintBanner(const std::wstring& programName) {
  std::printf("%ls version %s \r\n\r\n%s\r\n", programName.c_str(), kBuildDate, kRightsNotice);
  std::fflush(stdout);
}

// The fault the tests ask for once the log is open.
void CrashWhenAsked() {
  const char* fault = std::getenv(kTestCrashVariable);
  if (fault == nullptr) return;
  if (std::strcmp(fault, "access") == 0) {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) *static_cast<volatile int*>(page) = 1;
  }
  if (std::strcmp(fault, "exception") == 0) throw std::runtime_error("the test's crash");
}

// The devices of the last and the current snapshot in the listing; 102 or 103 after a log line, or 0.
int FindSnapshotDevices(const std::string& directory, const ZirovadOptions& options, std::wstring* lastDevice,
                        std::wstring* currentDevice) {
  std::vector<SnapshotInfo> listing;
  if (!LoadSnapshotList(directory, &listing)) {
    WriteLog(kLogErrors, "Failed to load snapshots \r\n");
    return kExitNoSnapshotList;
  }
  const std::string last = Narrow(options.lastId);
  const std::string current = Narrow(options.currentId);
  std::string lastDeviceText, currentDeviceText;
  for (const SnapshotInfo& record : listing) {
    if (record.snapshotId == last) {
      lastDeviceText = record.shadowCopyDeviceName;
    } else if (record.snapshotId == current) {
      currentDeviceText = record.shadowCopyDeviceName;
    }
  }
  *lastDevice = Wide(lastDeviceText);
  *currentDevice = Wide(currentDeviceText);
  if (lastDevice->empty() || currentDevice->empty()) {
    WriteLog(kLogFacts, "Failed to load snapshots. Last %s, Current %s \r\n", last.c_str(), current.c_str());
    return kExitSnapshotNotFound;
  }
  return kExitResultWritten;
}

// The clusters of the device's store files and system files; 115 after a log line, or 0.
int MarkShadowAreas(const std::wstring& device, const std::vector<std::wstring>& storeFiles, CChunkBitmap* bitmap) {
  for (const std::wstring& name : storeFiles) {
    if (!MarkFileClusters(device + L"\\System Volume Information\\" + name, bitmap)) {
      WriteLog(kLogErrors, "Failed to get used clusters for %ls \r\n", name.c_str());
      return kExitCannotMarkFiles;
    }
  }
  return MarkSystemFiles(device, bitmap) ? kExitResultWritten : kExitCannotMarkFiles;
}

// A new bitmap of the volume's size with the device's allocated clusters; null after a log line.
std::unique_ptr<CChunkBitmap> AllocationOf(const std::wstring& device, std::int64_t bytes) {
  auto allocation = MakeChunkBitmap(bytes, false);
  winsim::WinError error = winsim::kErrorSuccess;
  if (!GetAllocationBitmap(device, allocation.get(), &error)) {
    WriteLog(kLogErrors, "Failed to get allocation bitmap for %ls (0x%08x) \n", device.c_str(), error);
    return nullptr;
  }
  return allocation;
}

int CannotWrite(const std::wstring& path) {
  WriteLog(kLogErrors, "Failed to write the bitmap file %ls \r\n", path.c_str());
  return kExitCannotWriteBitmap;
}

// What the snapshot devices tell: their cluster size (the current one's) and store files.
struct Devices {
  std::wstring last, current;
  std::uint32_t clusterSize = 0;
  std::vector<std::wstring> lastStores, currentStores;
};

// Steps 5-9: the devices from the working directory's listing, their cluster size, the privilege, the
// store files. 0 or the exit code.
int FindDevices(const ZirovadOptions& options, Devices* devices) {
  std::wstring directory = winsim::GetCurrentDirectory(kDirectoryChars);
  if (directory.empty()) {
    WriteLog(kLogErrors, "Failed to get the working directory \r\n");
    return kExitNoDirectoryBuffer;
  }
  directory += L'\\';
  if (const int code = FindSnapshotDevices(Utf8(directory), options, &devices->last, &devices->current)) return code;
  NtfsVolumeData lastData, currentData;
  if (!GetNtfsVolumeData(devices->last, &lastData)) {
    WriteLog(kLogErrors, "Failed to get ntfs volume data for last snapshot \r\n");
    return kExitNoVolumeData;
  }
  if (!GetNtfsVolumeData(devices->current, &currentData)) {
    WriteLog(kLogErrors, "Failed to get ntfs volume data for current snapshot\r\n");
    return kExitNoVolumeData;
  }
  devices->clusterSize = currentData.BytesPerCluster;
  if (EnableBackupPrivilege() != 0) {
    WriteLog(kLogFacts, "Failed to modify privilege to SE_BACKUP_NAME \r\n");
    return kExitNoBackupPrivilege;
  }
  if (!GetStoreFiles(devices->current, &devices->currentStores)) {
    WriteLog(kLogFacts, "Failed to find current shadow storage areas in %ls \r\n", devices->current.c_str());
    return kExitNoStoreFiles;
  }
  if (!GetStoreFiles(devices->last, &devices->lastStores)) {
    WriteLog(kLogFacts, "Failed to find last shadow storage areas in %ls \r\n", devices->last.c_str());
    return kExitNoStoreFiles;
  }
  return kExitResultWritten;
}

// What the shadow storage tells of the volume: the stores from the last snapshot's to the current
// one's, and the byte size of every cluster bitmap.
struct Stores {
  CVSSVolume* volume = nullptr;
  std::int64_t start = 0, end = 0;
  std::int64_t bitmapBytes = 0;
};

// Steps 10-12 on a loaded reader. 0 or the exit code.
int FindStores(CPlovvshadow& reader, const ZirovadOptions& options, std::uint32_t clusterSize, Stores* stores) {
  std::wstring volumeName = options.volume;
  if (volumeName.empty() || volumeName.back() != L'\\') volumeName += L'\\';
  if (!reader.FindVolumeByName(volumeName, &stores->volume)) {
    WriteLog(kLogErrors, "FindVolumeByName returned false for volume %ls \n", volumeName.c_str());
    return kExitShadowStorageFailed;
  }
  vss::Guid last{}, current{};
  if (!ParseSnapshotGuid(options.lastId, &last) || !ParseSnapshotGuid(options.currentId, &current)) {
    WriteLog(kLogErrors, "The snapshot ids %s and %s must be GUIDs in braces \r\n", Narrow(options.lastId).c_str(),
             Narrow(options.currentId).c_str());
    return kExitBadCommandLine;
  }
  if (!reader.GetSequenceNumbers(stores->volume, last, current, &stores->start, &stores->end)) {
    WriteLog(kLogErrors, "GetSequenceNumbers returned false \n");
    return kExitShadowStorageFailed;
  }
  WriteLog(kLogFacts, "Got sequence numbers: i64SequenceStart: %lld i64SequenceEnd: %lld\n",
           static_cast<long long>(stores->start), static_cast<long long>(stores->end));
  if (!reader.GetClusterBitmapSize(stores->volume, clusterSize, &stores->bitmapBytes)) {
    WriteLog(kLogErrors, "GetClusterBitmapSize returned false \n");
    return kExitShadowStorageFailed;
  }
  return kExitResultWritten;
}

// Steps 13-19: the result as the union of its four parts, saved at the output path. The exit code.
int CombineBitmaps(CPlovvshadow& reader, const ZirovadOptions& options, const Devices& devices, const Stores& stores) {
  const std::uint32_t clusterSize = devices.clusterSize;
  const std::int64_t bytes = stores.bitmapBytes;
  auto result = MakeChunkBitmap(bytes, false);

  // A: the current allocation without the current shadow-storage and system files.
  WriteLog(kLogProgress, "Getting current allocation bitmap \r\n");
  std::unique_ptr<CChunkBitmap> allocated = AllocationOf(devices.current, bytes);
  if (!allocated) return kExitNoAllocationBitmap;
  LogBitmapSummary("Allocation current \n", *allocated, 0);
  WriteLog(kLogProgress, "Getting current shadow storage area bitmap \r\n");
  auto currentShadow = MakeChunkBitmap(bytes, false);
  if (const int code = MarkShadowAreas(devices.current, devices.currentStores, currentShadow.get())) return code;
  LogBitmapSummary("Shadow area current \n", *currentShadow, 0);
  allocated->AndNot(*currentShadow);

  // What the last snapshot's shadow-storage and system files held and A now uses.
  WriteLog(kLogProgress, "Getting last shadow storage area bitmap \r\n");
  auto lastShadow = MakeChunkBitmap(bytes, false);
  if (const int code = MarkShadowAreas(devices.last, devices.lastStores, lastShadow.get())) return code;
  LogBitmapSummary("Shadow area last \n", *lastShadow, clusterSize);
  lastShadow->And(*allocated);
  LogBitmapSummary("Used shadow areas \n", *lastShadow, clusterSize);
  result->Or(*lastShadow);

  // The clusters the stores did not protect, saved whatever follows.
  WriteLog(kLogProgress, "Getting unprotected bitmap \n");
  std::unique_ptr<CChunkBitmap> unprotected;
  if (!reader.GetUnprotectedBitmap(stores.volume, stores.start, stores.end, clusterSize, &unprotected)) {
    WriteLog(kLogErrors, "GetUnprotectedBitmap returned false \n");
    return kExitShadowStorageFailed;
  }
  LogBitmapSummary("Unprotected blocks \n", *unprotected, 0);
  const std::wstring unprotectedPath = *MakeOutputName(options.volume, L"unprotected.bin");
  if (!unprotected->Save(unprotectedPath)) return CannotWrite(unprotectedPath);
  if (unprotected->Count() == 0) {
    WriteLog(kLogErrors,
             "GetUnprotectedBitmap returned an unexpected empty bitmap. Most probably could not be parsed.\n");
    return kExitEmptyUnprotected;
  }
  unprotected->And(*allocated);
  LogBitmapSummary("Used unprotected blocks \n", *unprotected, clusterSize);
  result->Or(*unprotected);

  // The clusters of A the last snapshot had not allocated.
  WriteLog(kLogProgress, "Getting last allocation bitmap \r\n");
  std::unique_ptr<CChunkBitmap> lastAllocated = AllocationOf(devices.last, bytes);
  if (!lastAllocated) return kExitNoAllocationBitmap;
  LogBitmapSummary("Allocation last \n", *lastAllocated, 0);
  allocated->AndNot(*lastAllocated);
  LogBitmapSummary("Allocation delta \n", *allocated, clusterSize);
  result->Or(*allocated);

  // The blocks the stores copied away, then the result.
  WriteLog(kLogProgress, "Getting changes bitmap \n");
  std::unique_ptr<CChunkBitmap> changed;
  if (!reader.GetChangedBitmap(stores.volume, stores.start, stores.end, clusterSize, &changed)) {
    WriteLog(kLogErrors, "GetChangedBitmap returned false \n");
    return kExitShadowStorageFailed;
  }
  LogBitmapSummary("Changed blocks \n", *changed, clusterSize);
  result->Or(*changed);
  LogBitmapSummary("Final \n", *result, clusterSize);
  return result->Save(options.outputPath) ? kExitResultWritten : CannotWrite(options.outputPath);
}

}  // namespace

int ComputeChangedBitmap(const ZirovadOptions& options) {
  Devices devices;
  if (const int code = FindDevices(options, &devices)) return code;
  CPlovvshadow reader;
  reader.Load();  // volumes that failed to load are not found
  Stores stores;
  if (const int code = FindStores(reader, options, devices.clusterSize, &stores)) return code;
  return CombineBitmaps(reader, options, devices, stores);
}

int ZirovadEntry(int argc, const wchar_t* const* argv) {
  // 1: the crash filter, the timer, the priority. (The C library already ends a process whose heap
  // it finds corrupted, which is what Windows is asked for here.)
  InstallZirovadCrashFilter();
  StartProgramTimer();
  winsim::SetPriorityClass(winsim::kBelowNormalPriorityClass);

  // 2-3: the banner and the command line.
  ZirovadOptions options;
  const bool good = ParseCommandLine(argc, argv, &options);
  PrintBanner(options.programName);
  if (!good) {
    PrintUsageNotice();
    return kExitBadCommandLine;
  }

  // 4: the log.
  const std::string logPath = Utf8(options.logPath);
  CheckLogSize(logPath);
  OpenLog(logPath);
  SetLogLevel(options.logLevel);
  WriteLog(kLogFacts, "%s\r\n", std::string(97, '=').c_str());
  WriteLog(kLogFacts, "%ls version %s \r\n", options.programName.c_str(), kBuildDate);
  WriteLog(kLogFacts, "%s", kRightsNotice);
  CrashWhenAsked();

  const int code = ComputeChangedBitmap(options);

  // 20: the closing lines.
  LogProgramTime();
  WriteLog(kLogFacts, "Exited with code: %d \r\n", code);
  std::string closing;
  for (int i = 0; i < 24; ++i) closing += "==--";
  WriteLog(kLogFacts, "%s=\r\n", closing.c_str());
  CloseLog();
  return code;
}

}  // namespace zirovad
