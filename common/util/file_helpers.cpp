/*
 * Wraps winsim's file, folder, volume and event calls for the agent. The two Windows directory
 * functions share one template, which differs only in the character type and the query it is
 * given, while the shell folder functions return empty text without logging. Functions that log
 * fetch the CLogManager singleton on each call, and no state is kept here between calls.
 */
#include "common/util/file_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <limits>
#include <memory>
#include <new>

#include "common/logging/log_manager.h"
#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"
#include "winsim/profile/system_folders.h"
#include "winsim/storage/volume_queries.h"

namespace {

constexpr std::uint32_t kFolderBuffer = 261;

template <class CharT>
std::pair<bool, std::basic_string<CharT>> WindowsDirectory(
    std::uint32_t (*query)(CharT*, std::uint32_t, winsim::WinError*), const wchar_t* allocationMessage) {
  CLogManager& log = CLogManager::GetInstance();
  // The nothrow form makes a failed allocation a null pointer, which is logged and returned as a
  // failure instead of leaving the function as an exception.
  std::unique_ptr<CharT[]> buffer(new (std::nothrow) CharT[kFolderBuffer]);
  if (!buffer) {
    log.LogWarning(kLogToFile, voduzo::RuntimeFormat(allocationMessage));
    return {false, {}};
  }
  winsim::WinError error = winsim::kErrorSuccess;
  std::uint32_t length = query(buffer.get(), kFolderBuffer, &error);
  // A length equal to the buffer size already counts as too long, because the terminator needs a
  // place: 260 characters fit, 261 do not. The error is set here so that the log line names this
  // cause; for a length of 0 the query's own error is logged.
  if (length >= kFolderBuffer) error = winsim::kErrorInsufficientBuffer;  // the folder did not fit
  if (length == 0 || length >= kFolderBuffer) {
    log.LogWarning(kLogToFile, L"GetWindowsDirectory failed with 0x%08lx \r\n", error);
    return {false, {}};
  }
  return {true, std::basic_string<CharT>(buffer.get(), length)};
}

}  // namespace

bool IsEventSignaled(const winsim::Event& event) { return event.Wait(0) == winsim::kWaitObject0; }

bool TruncateFileByHandle(int file, std::uint64_t size) {
  CLogManager& log = CLogManager::GetInstance();
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  // Seek takes a signed offset, so a size above the int64 maximum would turn negative in the cast.
  // Such a size is reported as EINVAL without touching the file.
  const bool inRange = size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const int seek =
      inRange ? files.Seek(file, static_cast<std::int64_t>(size), winsim::SeekFrom::begin, nullptr) : EINVAL;
  if (seek != 0) {
    log.LogError(kLogToFile, L"TruncateFileByHandle: SetFilePointerEx failed. (0x%08lx, size: %lld)\r\n",
                 winsim::Win32ErrorFromErrno(seek), size);
    return false;
  }
  // Reached only after the seek worked. If truncating fails, the file position has already moved
  // to size.
  if (int error = files.Truncate(file, size); error != 0) {
    log.LogError(kLogToFile, L"TruncateFileByHandle: SetEndOfFile failed. (0x%08lx)\r\n",
                 winsim::Win32ErrorFromErrno(error));
    return false;
  }
  return true;
}

std::pair<bool, std::wstring> GetWindowsDirectoryText() {
  return WindowsDirectory<wchar_t>(winsim::GetWindowsDirectoryW, L"_GetWindowsDirectoryW allocation error \r\n");
}

std::pair<bool, std::string> GetWindowsDirectoryTextNarrow() {
  return WindowsDirectory<char>(winsim::GetWindowsDirectoryA, L"_GetWindowsDirectoryA allocation error \r\n");
}

std::wstring GetShellFolderPath(int csidl) {
  // Zero-filled, so the array starts out as an empty, terminated text.
  wchar_t path[winsim::kMaxPath] = {};
  if (winsim::SHGetFolderPathW(csidl, path) != winsim::kSOk) return {};
  return path;
}

std::wstring GetWindowsFolderPath() { return GetShellFolderPath(winsim::kCsidlWindows); }

std::wstring GetSystemFolderPath() { return GetShellFolderPath(winsim::kCsidlSystem); }

std::string GetSystemFolderPathNarrow() {
  char path[winsim::kMaxPath] = {};
  if (winsim::SHGetFolderPathA(winsim::kCsidlSystem, path) != winsim::kSOk) return {};
  return path;
}

bool GetVolumePathNames(const std::wstring& volumeName, std::vector<std::wstring>& paths, winsim::WinError* lastError) {
  // Asked again while the answer is ERROR_MORE_DATA (the list may grow between two calls, and an
  // answer may name no larger size), a bounded number of times, so that a system that keeps
  // answering so cannot hold the caller.
  constexpr int kAttempts = 16;
  // The try block covers both the buffer and the growth of paths, so running out of memory in
  // either becomes the false result.
  try {
    std::vector<wchar_t> buffer(kFolderBuffer);
    // Starting with "more data" lets the loop condition admit the first query.
    winsim::WinError error = winsim::kErrorMoreData;
    for (int attempt = 0; attempt < kAttempts && error == winsim::kErrorMoreData; ++attempt) {
      std::uint32_t needed = 0;
      error = winsim::GetVolumePathNamesForVolumeNameW(volumeName, buffer.data(),
                                                       static_cast<std::uint32_t>(buffer.size()), &needed);
      // Grows only when a larger size is named; otherwise the next attempt uses the same buffer
      // again.
      if (error == winsim::kErrorMoreData && needed > buffer.size()) buffer.assign(needed, L'\0');
    }
    if (lastError != nullptr) *lastError = error;
    // The result is true here although nothing was read, so a caller that must tell this from an
    // empty list has to look at lastError.
    if (error != winsim::kErrorSuccess) return true;
    // The multi-string's texts, read no further than the buffer even when its last terminator is missing.
    for (std::size_t at = 0; at < buffer.size() && buffer[at] != L'\0';) {
      const std::size_t end = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(at), buffer.end(), L'\0') -
                              buffer.begin();
      paths.emplace_back(buffer.data() + at, end - at);
      // Steps over the terminator. For "C:\", NUL, "D:\", NUL, NUL the texts start at 0 and 4, and
      // the NUL at 8 ends the loop.
      at = end + 1;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
