/*
 * Answers the calls of a handle enumeration from scripted entries. The usual path reads the table,
 * opens an owning process, duplicates one of its handles through that process, and asks the
 * duplicate for its type and name; the later steps look up what the earlier ones registered in two
 * maps under one mutex. The script itself is read without that mutex in several places, and open
 * duplicates point into its vector, so the script has to be complete before the first call.
 */
#include "winsim/handles/scripted_handle_source.h"

#include <cstring>

namespace winsim::handles {

// Setting the manual-reset event releases every name query still sitting out its hang time in
// QueryObject.
ScriptedHandleSource::~ScriptedHandleSource() { cancel_.Set(); }

int ScriptedHandleSource::openHandles() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(processes_.size() + duplicates_.size());
}

NtStatus ScriptedHandleSource::QuerySystemInformation(std::uint32_t informationClass, void* buffer,
                                                      std::uint32_t length, std::uint32_t* returnLength) {
  // Counted before any check, so a failed call or one that only asks for the size counts too:
  // asking, then filling, makes 2.
  ++tableQueries_;
  if (tableStatus_ != kStatusSuccess) return tableStatus_;
  if (informationClass != kSystemExtendedHandleInformation) return kStatusNotImplemented;
  std::size_t header = offsetof(SYSTEM_HANDLE_INFORMATION_EX, Handles);
  // The size starts at the offset of the entry array, so an empty table needs just the header. It
  // is reported before the length check, which lets a caller pass null, learn the size and call
  // again.
  std::size_t needed = header + handles_.size() * sizeof(SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX);
  *returnLength = static_cast<std::uint32_t>(needed);
  if (buffer == nullptr || length < needed) return kStatusInfoLengthMismatch;
  auto* table = static_cast<SYSTEM_HANDLE_INFORMATION_EX*>(buffer);
  table->NumberOfHandles = handles_.size();
  table->Reserved = 0;
  auto* entries = reinterpret_cast<SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX*>(static_cast<unsigned char*>(buffer) + header);
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX entry;
    // Gives each entry its own object value: the first gets 0x1000, the third 0x1002.
    entry.Object = 0x1000 + i;
    entry.UniqueProcessId = handles_[i].processId;
    entry.HandleValue = handles_[i].handleValue;
    entry.GrantedAccess = handles_[i].access;
    entry.ObjectTypeIndex = handles_[i].typeIndex;
    std::memcpy(&entries[i], &entry, sizeof entry);
  }
  return kStatusSuccess;
}

Handle ScriptedHandleSource::OpenProcessForDuplication(std::uintptr_t processId, WinError* lastError) {
  ++processOpens_;
  if (refused_.count(processId)) {
    *lastError = kErrorAccessDenied;
    return kNoHandle;
  }
  std::lock_guard<std::mutex> hold(lock_);
  // Process handles and duplicates draw from the same counter, so one value never stands in both
  // maps: after a first open returns 100, the next duplicate is 101.
  Handle process = next_++;
  processes_[process] = processId;
  return process;
}

void ScriptedHandleSource::CloseProcess(Handle process) {
  std::lock_guard<std::mutex> hold(lock_);
  // Duplicates made through this process stay open, since they refer to the script entry and not
  // to the process. Erasing an unknown value does nothing.
  processes_.erase(process);
}

Handle ScriptedHandleSource::DuplicateHandle(Handle process, std::uintptr_t handleValue, WinError* lastError) {
  ++duplications_;
  std::lock_guard<std::mutex> hold(lock_);
  auto owner = processes_.find(process);
  if (owner == processes_.end()) {
    *lastError = kErrorInvalidHandle;
    return kNoHandle;
  }
  for (const ScriptedHandle& handle : handles_) {
    // Both the owner and the value must match, because two processes can hold the same handle
    // value. The first match decides, and one scripted to fail ends with the same error as no
    // match.
    if (handle.processId != owner->second || handle.handleValue != handleValue) continue;
    if (handle.duplicateFails) break;
    Handle duplicate = next_++;
    duplicates_[duplicate] = &handle;
    return duplicate;
  }
  *lastError = kErrorInvalidHandle;
  return kNoHandle;
}

void ScriptedHandleSource::CloseHandle(Handle handle) {
  std::lock_guard<std::mutex> hold(lock_);
  duplicates_.erase(handle);
}

NtStatus ScriptedHandleSource::QueryObject(Handle handle, std::uint32_t informationClass, void* buffer,
                                           std::uint32_t length, std::uint32_t* returnLength) {
  const ScriptedHandle* script = nullptr;
  {
    // The lock covers only the lookup, so a hanging query does not block other calls. The entry
    // stays readable even if the duplicate is closed meanwhile.
    std::lock_guard<std::mutex> hold(lock_);
    auto it = duplicates_.find(handle);
    if (it == duplicates_.end()) return kStatusInvalidHandle;
    script = it->second;
  }
  if (informationClass == kObjectTypeInformation) {
    if (script->typeStatus != kStatusSuccess) return script->typeStatus;
    return WriteUnicodeString(script->typeName, buffer, length, returnLength);
  }
  // Only queries other than the type query hang. The wait comes before the status check, so an
  // entry can hang and then fail; timeout and cancellation both lead on to the scripted answer.
  if (script->hangMs > 0) cancel_.Wait(script->hangMs);
  if (script->nameStatus != kStatusSuccess) return script->nameStatus;
  return WriteUnicodeString(script->name, buffer, length, returnLength);
}

std::uint32_t ScriptedHandleSource::GetLogicalDriveStrings(std::uint32_t length, wchar_t* buffer,
                                                           WinError* lastError) {
  if (driveStringsError_ != 0) {
    *lastError = driveStringsError_;
    return 0;
  }
  std::wstring multi;
  for (const auto& drive : drives_) {
    // Each root ends in its own terminator: C: and D: give "C:\", NUL, "D:\", NUL, eight
    // characters in all.
    multi += drive.first + L"\\";
    multi.push_back(L'\0');
  }
  return WriteMultiString(multi, buffer, length);
}

std::uint32_t ScriptedHandleSource::QueryDosDevice(const std::wstring& drive, wchar_t* buffer, std::uint32_t length,
                                                   WinError* lastError) {
  for (const auto& known : drives_) {
    if (known.first != drive) continue;
    // The answer needs room for two terminators: the default device has 23 characters, so it takes
    // a length of 25 and returns 25. A missing device and a short buffer both end in
    // kErrorFileNotFound.
    if (!known.second || known.second->size() + 2 > length) break;
    known.second->copy(buffer, known.second->size());
    buffer[known.second->size()] = L'\0';
    buffer[known.second->size() + 1] = L'\0';
    return static_cast<std::uint32_t>(known.second->size() + 2);
  }
  *lastError = kErrorFileNotFound;
  return 0;
}

}  // namespace winsim::handles
