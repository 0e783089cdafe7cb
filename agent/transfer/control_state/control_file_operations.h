// File operations of a volume's control files: sizing to a record count, durable copies, size checks
// and the size of an open file. Every file call goes through winsim::CurrentFileSystem(); failures are
// logged as ERROR lines with their Win32 code. Functions only; safe from any thread on distinct files.
#pragma once

#include <cstdint>
#include <string>

#include "winsim/errors/win_error.h"

// What the size-failure line names before "::GetFileSizeByHandle: GetFileSizeEx failed.": the unit
// that asked (the transmitter's files unless its caller says otherwise).
inline constexpr const wchar_t* kTransmitterSizeLinePrefix = L"AsyncVolumeTransmitter";

// Gives `path` exactly records x width bytes, creating it when missing; new bytes read as zeros.
// A failed open logs "Failed to open <kind> file: <path>."; a failed size query names `sizeLinePrefix`.
bool SizeControlFile(const std::wstring& path, const std::wstring& kind, std::int64_t records, std::int64_t width,
                     const wchar_t* sizeLinePrefix = kTransmitterSizeLinePrefix);
// Copies `from` over `to` (ReplaceFileByCopy), then sizes the copy as SizeControlFile does.
bool CopyControlFile(const std::wstring& from, const std::wstring& to, const std::wstring& kind, std::int64_t records,
                     std::int64_t width);
// True when `path` exists and holds exactly records x width bytes.
bool CheckControlFileSize(const std::wstring& path, std::int64_t width, std::int64_t records);
// True when `path` opens and holds at least one byte.
bool IsFileNonEmpty(const std::wstring& path);
// The size of the open file `fd`; a failure is logged with `linePrefix` in front.
bool GetFileSizeByHandle(int fd, std::int64_t& size, const wchar_t* linePrefix = kTransmitterSizeLinePrefix);

// Replaces `to` with a copy of `from` that is whole or absent: the bytes go to "<to>.temp", which is
// flushed to the disk and renamed over `to`, and the folder is flushed. A failure leaves `to` as it
// was and removes the temporary file. Never logs. StageFileCopy and CommitFileCopy are its two
// halves, for callers that replace several files and rename none before all are written.
winsim::WinError ReplaceFileByCopy(const std::wstring& from, const std::wstring& to);
// The first half: a whole copy of `from` in "<to>.temp", flushed to the disk; `to` is untouched. A
// failure removes the temporary file.
winsim::WinError StageFileCopy(const std::wstring& from, const std::wstring& to);
// The second half: "<to>.temp" renamed over `to` and the folder flushed. A failure leaves `to` as it
// was and removes the temporary file.
winsim::WinError CommitFileCopy(const std::wstring& to);
// Removes a staged "<to>.temp" that is not to be committed.
void DiscardFileCopy(const std::wstring& to);
// Flushes the existing file `path` (written through its views or descriptors) to the disk, before it
// is renamed into a place where it must be whole. Never logs.
winsim::WinError FlushControlFile(const std::wstring& path);

// True when a file (of any kind) is at `path`.
bool ControlFileExists(const std::wstring& path);
// Deletes `path`; a missing file is no failure. The Win32 code of any other failure.
winsim::WinError DeleteControlFile(const std::wstring& path);
