/*
 * Reads the system handle table into one buffer and offers its entries to a callback, which can
 * pass them to ClassifyHandle. Classification runs from cheap to costly: access mask, cached type,
 * duplication of the handle, and last a timed query on the worker thread. The detector carries the
 * drive map, the known type names and one open process handle from entry to entry.
 * EnumerateOpenFiles shuts the query worker down on each of its return paths, so a later walk
 * starts with a new one.
 */
#include "common/processes/open_file_detector.h"

#include <mutex>
#include <vector>

#include "common/logging/log_manager.h"
#include "common/privilege/enable_privilege.h"
#include "common/processes/enumeration_progress.h"
#include "common/processes/query_worker.h"
#include "winsim/process/current_process.h"

namespace handles = winsim::handles;

namespace {

constexpr std::uint32_t kDriveStringsLength = 512;
constexpr std::uint32_t kDevicePathLength = 260;
constexpr std::size_t kFirstTableBuffer = 3600;
// The table changes while it is read; enough rounds for any real growth, and no endless loop.
constexpr int kTableAttempts = 64;
constexpr std::uint32_t kReadWriteAccess = 0x0012019F;


std::mutex& EnumerationLock() {
  static std::mutex lock;
  return lock;
}

// The handle table in `buffer`, or nullptr after logging the failure.
const handles::SYSTEM_HANDLE_INFORMATION_EX* GetSystemExtendedHandleInformation(handles::IHandleSource& source,
                                                                               std::vector<std::uint8_t>& buffer) {
  buffer.assign(kFirstTableBuffer, 0);
  handles::NtStatus status = handles::kStatusInfoLengthMismatch;
  for (int attempt = 0; attempt < kTableAttempts && status == handles::kStatusInfoLengthMismatch; ++attempt) {
    std::uint32_t needed = 0;
    status = source.QuerySystemInformation(handles::kSystemExtendedHandleInformation, buffer.data(),
                                           static_cast<std::uint32_t>(buffer.size()), &needed);
    // The source reports the size it needs, and the next round retries with that much; the table
    // may have grown again by then, hence the loop.
    if (status == handles::kStatusInfoLengthMismatch) buffer.assign(needed, 0);
  }
  if (status != handles::kStatusSuccess) {
    CLogManager::GetInstance().LogError(kLogToFile, L"GetSystemExtendedHandleInformation failed. (0x%08lx)", status);
    return nullptr;
  }
  // Points into the caller's buffer, so it is valid only while that vector lives and is not
  // resized.
  return reinterpret_cast<const handles::SYSTEM_HANDLE_INFORMATION_EX*>(buffer.data());
}

}  // namespace

OpenFileDetector::OpenFileDetector(std::shared_ptr<handles::IHandleSource> source) : source_(std::move(source)) {
  typeCache_.max_load_factor(1.0f);
  typeCache_.rehash(8);
  wchar_t drives[kDriveStringsLength] = {};
  winsim::WinError error = 0;
  std::uint32_t length = source_->GetLogicalDriveStrings(kDriveStringsLength - 1, drives, &error);
  // 511 characters are offered, so a result of 512 or more means the list did not fit. The drive
  // map then stays empty, and files with a name end as ReplacePath.
  if (length == 0 || length >= kDriveStringsLength) {
    static std::once_flag once;
    std::call_once(once, [&] {
      CLogManager::GetInstance().LogRaw(kLogToFile, L"GetLogicalDriveStrings failed with 0x%08lx. \r\n",
                                        length == 0 ? error : winsim::kErrorInsufficientBuffer);
    });
    return;
  }
  // The list is a run of terminated strings closed by an empty one: from "C:\" the step is 3 + 1
  // characters to the next root.
  for (const wchar_t* root = drives; *root != L'\0'; root += std::wcslen(root) + 1) {
    std::wstring drive = {root[0], L':'};
    wchar_t device[kDevicePathLength] = {};
    if (source_->QueryDosDevice(drive, device, kDevicePathLength, &error) == 0) continue;
    std::wstring path = device;  // the first device path
    if (StartsWithIgnoringCase(path, L"\\Device\\Floppy") || StartsWithIgnoringCase(path, L"\\Device\\CdRom")) continue;
    driveMap_.emplace_back(drive, path);
  }
}

OpenFileDetector::~OpenFileDetector() {
  if (cachedProcess_ != handles::kNoHandle) source_->CloseProcess(cachedProcess_);
}

HandleCheckResult ClassifyHandle(const SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX* entry, std::vector<std::uint8_t>& queryBuffer,
                                 OpenFileDetector& detector) {
  HandleCheckResult result;
  result.HandleValue = entry->HandleValue;
  result.UniqueProcessId = entry->UniqueProcessId;
  result.GrantedAccess = entry->GrantedAccess;
  // Tested first because it needs no system call. A mask of 0x00120089 shares no bit with
  // 0x50000116 and is dropped here.
  if ((entry->GrantedAccess & kWriteTypeAccess) == 0) {
    result.reason = SkipByAccessFlags;
    return result;
  }
  auto cached = detector.typeCache_.find(entry->ObjectTypeIndex);
  bool typeUnknown = cached == detector.typeCache_.end();
  if (!typeUnknown && cached->second != L"File") {
    result.reason = SkipByType;
    // At most 31 characters go into the zeroed array of 32, so the terminator stays in place.
    cached->second.copy(result.typeName, std::min<size_t>(cached->second.size(), 31));
    return result;
  }

  handles::IHandleSource& source = *detector.source_;
  // One process handle is kept, so neighbouring entries of the same process share a single open.
  // The cached id starts at 0 with no handle, so entries of process 0 at the start of a walk end
  // as CannotDuplicateHandle without an attempt.
  if (entry->UniqueProcessId != detector.cachedProcessId_) {
    if (detector.cachedProcess_ != handles::kNoHandle) source.CloseProcess(detector.cachedProcess_);
    winsim::WinError error = 0;
    // Remembered also when it fails: no new attempt for this process's other handles.
    detector.cachedProcess_ = source.OpenProcessForDuplication(entry->UniqueProcessId, &error);
    detector.cachedProcessId_ = entry->UniqueProcessId;
  }
  result.reason = CannotDuplicateHandle;
  if (detector.cachedProcess_ == handles::kNoHandle) return result;
  winsim::WinError error = 0;
  handles::Handle duplicate = source.DuplicateHandle(detector.cachedProcess_, entry->HandleValue, &error);
  if (duplicate == handles::kNoHandle) return result;

  QueryRequest request;
  request.source = detector.source_;
  request.duplicate = duplicate;
  request.buffer = &queryBuffer;
  request.entry = *entry;
  request.driveMap = detector.driveMap_;
  request.typeUnknown = typeUnknown;
  // Still says CannotDuplicateHandle; this is what the caller gets when the query times out or no
  // worker can be started.
  request.result = result;
  SafeNtQueryObject(request, entry->GrantedAccess == kReadWriteAccess ? 400 : 500);
  // The query clears this field when a hung worker has taken over the duplicate; closing it here
  // as well would close it twice.
  if (request.duplicate != handles::kNoHandle) source.CloseHandle(request.duplicate);
  // Types other than "File" are stored too, which lets later handles of that index stop before
  // duplication. After a time-out the name is empty and nothing is stored.
  if (typeUnknown && request.result.typeName[0] != L'\0')
    detector.typeCache_[entry->ObjectTypeIndex] = request.result.typeName;
  return request.result;
}

bool EnumerateOpenFiles(const OpenFileCallback& callback, const winsim::Event* stop, const EnumerationOptions& options) {
  // Held for the whole walk, since shutting down the shared worker at the end of one walk would
  // disturb another. The callback must therefore not start an enumeration itself.
  std::lock_guard<std::mutex> one(EnumerationLock());
  CLogManager& log = CLogManager::GetInstance();
  // A missing privilege is only logged; the walk goes on, and processes that cannot be opened show
  // up as CannotDuplicateHandle.
  if (EnablePrivilege(L"SeDebugPrivilege") != 0)
    log.LogWarning(kLogToFile, L"Failed to modify privilege to SE_DEBUG_NAME\r\n");
  if (EnablePrivilege(L"SeBackupPrivilege") != 0)
    log.LogWarning(kLogToFile, L"Failed to modify privilege to SE_BACKUP_NAME\r\n");

  std::vector<std::uint8_t> buffer;
  const handles::SYSTEM_HANDLE_INFORMATION_EX* table = GetSystemExtendedHandleInformation(*options.source, buffer);
  if (table == nullptr) {
    ShutDownQueryWorker();
    return false;
  }
  std::uintptr_t self = winsim::GetCurrentProcessId();
  std::uint64_t count = table->NumberOfHandles;
  const auto* entries = reinterpret_cast<const SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX*>(
      buffer.data() + offsetof(handles::SYSTEM_HANDLE_INFORMATION_EX, Handles));
  EnumerationProgress progress(options.progressFile, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (stop == nullptr || stop->Wait(0) != winsim::kWaitTimeout) {
      ShutDownQueryWorker();
      return false;
    }
    progress.Update(i);
    // The entry lies in the local table buffer, so a callback that needs it after the walk has to
    // copy it.
    if (entries[i].UniqueProcessId != self) callback(&entries[i]);
  }
  ShutDownQueryWorker();
  progress.Close();
  return true;
}
