// A handle table played from a script, for tests: entries with their type and name answers, failing
// or hanging queries, processes that cannot be opened, and the drive list. Counts the calls the
// enumerator makes. A hanging query waits until its time passes or CancelHangs, so an abandoned
// query ends by itself. Safe from any thread.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "winsim/handles/handle_source.h"
#include "winsim/sync/sync.h"

namespace winsim::handles {

struct ScriptedHandle {
  std::uintptr_t processId = 0;
  std::uintptr_t handleValue = 0;
  std::uint32_t access = 0;
  std::uint16_t typeIndex = 0;
  std::wstring typeName = L"File";
  std::wstring name;
  bool duplicateFails = false;
  NtStatus typeStatus = kStatusSuccess;
  NtStatus nameStatus = kStatusSuccess;
  std::uint32_t hangMs = 0;  // the name query blocks this long first
};

class ScriptedHandleSource : public IHandleSource {
 public:
  ~ScriptedHandleSource() override;

  // Script (before the enumeration starts).
  void Add(const ScriptedHandle& handle) { handles_.push_back(handle); }
  void SetTableStatus(NtStatus status) { tableStatus_ = status; }
  void SetNoQueryObject() { hasQueryObject_ = false; }
  void RefuseProcess(std::uintptr_t processId) { refused_.insert(processId); }
  // Drives in order; a drive without a device fails the device question.
  void SetDrives(std::vector<std::pair<std::wstring, std::optional<std::wstring>>> drives) { drives_ = std::move(drives); }
  void SetDriveStringsError(WinError error) { driveStringsError_ = error; }
  // Ends every hanging query now.
  void CancelHangs() { cancel_.Set(); }

  int duplications() const { return duplications_.load(); }
  int processOpens() const { return processOpens_.load(); }
  int tableQueries() const { return tableQueries_.load(); }
  int openHandles() const;  // duplicates and processes not closed yet

  NtStatus QuerySystemInformation(std::uint32_t informationClass, void* buffer, std::uint32_t length,
                                  std::uint32_t* returnLength) override;
  Handle OpenProcessForDuplication(std::uintptr_t processId, WinError* lastError) override;
  void CloseProcess(Handle process) override;
  Handle DuplicateHandle(Handle process, std::uintptr_t handleValue, WinError* lastError) override;
  void CloseHandle(Handle handle) override;
  bool HasQueryObject() override { return hasQueryObject_; }
  NtStatus QueryObject(Handle handle, std::uint32_t informationClass, void* buffer, std::uint32_t length,
                       std::uint32_t* returnLength) override;
  std::uint32_t GetLogicalDriveStrings(std::uint32_t length, wchar_t* buffer, WinError* lastError) override;
  std::uint32_t QueryDosDevice(const std::wstring& drive, wchar_t* buffer, std::uint32_t length,
                               WinError* lastError) override;

 private:
  std::vector<ScriptedHandle> handles_;
  NtStatus tableStatus_ = kStatusSuccess;
  bool hasQueryObject_ = true;
  std::set<std::uintptr_t> refused_;
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> drives_ = {
      {L"C:", L"\\Device\\HarddiskVolume2"}};
  WinError driveStringsError_ = 0;
  Event cancel_{Event::ResetMode::kManual, false};

  mutable std::mutex lock_;
  Handle next_ = 100;
  std::map<Handle, std::uintptr_t> processes_;        // open process -> its id
  std::map<Handle, const ScriptedHandle*> duplicates_;  // open duplicate -> its script
  std::atomic<int> duplications_{0};
  std::atomic<int> processOpens_{0};
  std::atomic<int> tableQueries_{0};
};

}  // namespace winsim::handles
