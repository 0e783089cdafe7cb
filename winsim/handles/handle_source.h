// The system handle table and object queries, as an interface: the table of every process's open
// handles (information class 64, with its buffer protocol), opening a process for duplication,
// duplicating one of its handles, the object type and name queries, and the drive-letter devices.
// SystemHandleSource() walks /proc/<pid>/fd and fdinfo; ScriptedHandleSource (scripted_handle_source.h)
// plays a table for tests. Sources are shared (a query abandoned on a worker keeps its source alive)
// and must be safe to call from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "winsim/errors/win_error.h"

namespace winsim::handles {

using NtStatus = std::uint32_t;
inline constexpr NtStatus kStatusSuccess = 0;
inline constexpr NtStatus kStatusNotImplemented = 0xC0000002;
inline constexpr NtStatus kStatusInfoLengthMismatch = 0xC0000004;
inline constexpr NtStatus kStatusInvalidHandle = 0xC0000008;
inline constexpr NtStatus kStatusAccessDenied = 0xC0000022;
inline constexpr NtStatus kStatusObjectPathInvalid = 0xC0000039;

inline constexpr std::uint32_t kSystemExtendedHandleInformation = 64;
inline constexpr std::uint32_t kObjectNameInformation = 1;
inline constexpr std::uint32_t kObjectTypeInformation = 2;

// Access bits as the table reports them.
inline constexpr std::uint32_t kFileReadData = 0x0001;
inline constexpr std::uint32_t kFileWriteData = 0x0002;
inline constexpr std::uint32_t kFileAppendData = 0x0004;
inline constexpr std::uint32_t kFileGenericRead = 0x00120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x00120116;
inline constexpr std::uint32_t kFileGenericReadWrite = 0x0012019F;

// One handle of the table (the record of information class 64).
struct SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX {
  std::uintptr_t Object = 0;
  std::uintptr_t UniqueProcessId = 0;
  std::uintptr_t HandleValue = 0;
  std::uint32_t GrantedAccess = 0;
  std::uint16_t CreatorBackTraceIndex = 0;
  std::uint16_t ObjectTypeIndex = 0;
  std::uint32_t HandleAttributes = 0;
  std::uint32_t Reserved = 0;
};

// The table's buffer: the entry count and a reserved word, then the entries.
struct SYSTEM_HANDLE_INFORMATION_EX {
  std::uintptr_t NumberOfHandles = 0;
  std::uintptr_t Reserved = 0;
  SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX Handles[1];
};

// The start of what the name and type queries write: a counted UTF-16 text whose characters follow
// in the same buffer.
struct UNICODE_STRING {
  std::uint16_t Length = 0;  // bytes, without a terminator
  std::uint16_t MaximumLength = 0;
  const char16_t* Buffer = nullptr;
};

using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

class IHandleSource {
 public:
  virtual ~IHandleSource() = default;

  // NtQuerySystemInformation: fills `buffer` with the table, or kStatusInfoLengthMismatch with the
  // length it needs in `*returnLength`.
  virtual NtStatus QuerySystemInformation(std::uint32_t informationClass, void* buffer, std::uint32_t length,
                                          std::uint32_t* returnLength) = 0;
  // OpenProcess(PROCESS_DUP_HANDLE): kNoHandle on failure with `*lastError`.
  virtual Handle OpenProcessForDuplication(std::uintptr_t processId, WinError* lastError) = 0;
  virtual void CloseProcess(Handle process) = 0;
  // DuplicateHandle into this process with the same access: kNoHandle on failure.
  virtual Handle DuplicateHandle(Handle process, std::uintptr_t handleValue, WinError* lastError) = 0;
  virtual void CloseHandle(Handle handle) = 0;
  // Whether NtQueryObject exists.
  virtual bool HasQueryObject() = 0;
  // NtQueryObject for kObjectNameInformation or kObjectTypeInformation: a UNICODE_STRING and its
  // characters in `buffer`, or kStatusInfoLengthMismatch when they do not fit. May block.
  virtual NtStatus QueryObject(Handle handle, std::uint32_t informationClass, void* buffer, std::uint32_t length,
                               std::uint32_t* returnLength) = 0;
  // GetLogicalDriveStringsW: "C:\" NUL "D:\" NUL NUL; the characters written (without the last
  // NUL), the size needed when `length` is too small, or 0 on failure with `*lastError`.
  virtual std::uint32_t GetLogicalDriveStrings(std::uint32_t length, wchar_t* buffer, WinError* lastError) = 0;
  // QueryDosDeviceW for "C:": the device paths as a multi-string; 0 on failure with `*lastError`.
  virtual std::uint32_t QueryDosDevice(const std::wstring& drive, wchar_t* buffer, std::uint32_t length,
                                       WinError* lastError) = 0;
};

// The machine's own table and drives (process-wide).
std::shared_ptr<IHandleSource> SystemHandleSource();

// Writes `text` as a UNICODE_STRING with its characters into `buffer`; the status says whether it fit.
NtStatus WriteUnicodeString(const std::wstring& text, void* buffer, std::uint32_t length, std::uint32_t* returnLength);

// Writes "X:\" roots and device multi-strings the way the drive calls return them.
std::uint32_t WriteMultiString(const std::wstring& multi, wchar_t* buffer, std::uint32_t length);

}  // namespace winsim::handles
