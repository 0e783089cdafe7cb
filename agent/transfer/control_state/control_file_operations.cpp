/*
 * Creates, sizes, checks, copies and deletes control files, turning the file system's errno-style
 * results into Win32 codes through Code. A replacement runs in two steps that share one temporary
 * name derived from the target: StageFileCopy writes and flushes the copy, and CommitFileCopy
 * renames it into place. ReplaceFileByCopy joins the two, and CopyControlFile adds the sizing
 * step. Because the temporary name depends on the target alone, two copies to the same target must
 * not run at once.
 */
#include "agent/transfer/control_state/control_file_operations.h"

#include <cerrno>
#include <vector>

#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "common/util/file_helpers.h"
#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"
#include "winsim/storage/file_operations.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// Zero is mapped by hand, so callers can pass a result straight through without testing it first.
winsim::WinError Code(int error) { return error == 0 ? winsim::kErrorSuccess : winsim::Win32ErrorFromErrno(error); }

// The create option stays unset, so a missing file comes back as an error instead of an empty new
// file. The result is an errno value, which callers pass to Code.
int OpenExisting(const std::wstring& path, winsim::FileAccess access, winsim::UniqueFd* fd) {
  winsim::OpenOptions options;
  options.access = access;
  return winsim::CurrentFileSystem().Open(WideToUtf8(path), options, fd);
}

// The staged copy of `to`.
std::wstring TempOf(const std::wstring& to) { return to + L".temp"; }

// A file that already has the right size is not touched. Otherwise the truncate call either cuts
// the tail or extends the file.
bool SizeOpenFile(int fd, std::int64_t size, const wchar_t* sizeLinePrefix) {
  std::int64_t now = 0;
  if (!GetFileSizeByHandle(fd, now, sizeLinePrefix)) return false;
  return now == size || TruncateFileByHandle(fd, static_cast<std::uint64_t>(size));
}

}  // namespace

// On failure `size` keeps the value it had, so callers must test the result before using it.
bool GetFileSizeByHandle(int fd, std::int64_t& size, const wchar_t* linePrefix) {
  winsim::FileStatus status;
  if (int error = winsim::CurrentFileSystem().StatOpen(fd, &status); error != 0) {
    Log().LogError(kLogToFile, L"%s::GetFileSizeByHandle: GetFileSizeEx failed. (0x%08lx)\r\n",
                   std::wstring(linePrefix), Code(error));
    return false;
  }
  size = static_cast<std::int64_t>(status.size);
  return true;
}

// The file is opened with create but without truncate, so records already in it survive up to the
// new end. For example, 1000 records of 20 bytes make 20000 bytes: a file of 18000 bytes gains 100
// zero records, and one of 22000 loses its last 100.
bool SizeControlFile(const std::wstring& path, const std::wstring& kind, std::int64_t records, std::int64_t width,
                     const wchar_t* sizeLinePrefix) {
  winsim::OpenOptions options;
  options.access = winsim::FileAccess::readWrite;
  options.create = true;
  winsim::UniqueFd fd;
  if (int error = winsim::CurrentFileSystem().Open(WideToUtf8(path), options, &fd); error != 0) {
    Log().LogError(kLogToFile, L"Failed to open %s file: %s. (0x%08lx)\r\n", kind, path, Code(error));
    return false;
  }
  return SizeOpenFile(fd.get(), records * width, sizeLinePrefix);
}

bool CopyControlFile(const std::wstring& from, const std::wstring& to, const std::wstring& kind, std::int64_t records,
                     std::int64_t width) {
  // The copy is complete before it is sized, so the source may hold a different number of records.
  // If the sizing then fails, `to` has already been replaced and its former content is gone.
  if (winsim::WinError error = ReplaceFileByCopy(from, to); error != winsim::kErrorSuccess) {
    Log().LogError(kLogToFile, L"Copy of %s file failed. (0x%08lx)\r\n", kind, error);
    return false;
  }
  return SizeControlFile(to, kind, records, width);
}

bool CheckControlFileSize(const std::wstring& path, std::int64_t width, std::int64_t records) {
  // Tested apart from the open, so the log tells a missing file from one that exists but cannot be
  // opened.
  if (!ControlFileExists(path)) {
    Log().LogError(kLogToFile, L"File %s does not exist.\r\n", path);
    return false;
  }
  winsim::UniqueFd fd;
  // Write access is requested although nothing is written, so a file that cannot be opened for
  // writing fails the check as well.
  if (int error = OpenExisting(path, winsim::FileAccess::readWrite, &fd); error != 0) {
    Log().LogError(kLogToFile, L"Failed to open file: %s. (0x%08lx)\r\n", path, Code(error));
    return false;
  }
  std::int64_t size = 0;
  if (!GetFileSizeByHandle(fd.get(), size)) return false;
  if (size != records * width) {
    Log().LogError(kLogToFile, L"Unexpected size for file: %s. (expected: %lld, was: %lld)\r\n", path, records * width,
                   size);
    return false;
  }
  return true;
}

// False covers an empty file, a failed open and a failed size query alike; the last two leave a
// log line.
bool IsFileNonEmpty(const std::wstring& path) {
  winsim::UniqueFd fd;
  if (int error = OpenExisting(path, winsim::FileAccess::read, &fd); error != 0) {
    Log().LogError(kLogToFile, L"Failed to open file: %s. (0x%08lx)\r\n", path, Code(error));
    return false;
  }
  std::int64_t size = 0;
  return GetFileSizeByHandle(fd.get(), size) && size > 0;
}

winsim::WinError ReplaceFileByCopy(const std::wstring& from, const std::wstring& to) {
  if (winsim::WinError error = StageFileCopy(from, to); error != winsim::kErrorSuccess) return error;
  return CommitFileCopy(to);
}

winsim::WinError StageFileCopy(const std::wstring& from, const std::wstring& to) {
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::UniqueFd source;
  if (int error = OpenExisting(from, winsim::FileAccess::read, &source); error != 0) return Code(error);
  const std::string tempNarrow = WideToUtf8(TempOf(to));
  winsim::OpenOptions options;
  options.access = winsim::FileAccess::write;
  options.create = true;
  // Truncation drops what an earlier, interrupted copy may have left under the same temporary
  // name; a longer leftover would otherwise keep its tail behind the new bytes.
  options.truncate = true;
  winsim::UniqueFd target;
  if (int error = files.Open(tempNarrow, options, &target); error != 0) return Code(error);
  // Closes the temporary file before unlinking it and drops the results of both, so the caller
  // gets the error that stopped the copy and not one from the clean-up.
  auto fail = [&](int error) {
    (void)target.Close();
    (void)files.Unlink(tempNarrow);
    return Code(error);
  };
  std::vector<unsigned char> buffer(1 << 20);
  for (std::uint64_t offset = 0;;) {
    std::size_t done = 0;
    if (int error = files.ReadAt(source.get(), buffer.data(), buffer.size(), offset, &done); error != 0)
      return fail(error);
    // A read of zero bytes marks the end of the source, so an empty source gives an empty copy. A
    // short read is fine: just the bytes read are written, and the offset moves on by that number.
    if (done == 0) break;
    if (int error = winsim::WriteAll(files, target.get(), buffer.data(), done); error != 0) return fail(error);
    offset += done;
  }
  // The flush must come before the rename in CommitFileCopy; otherwise a crash could leave the
  // target's name on a file whose data never reached the disk. The close is checked too, as it can
  // report a late write error.
  if (int error = files.Sync(target.get()); error != 0) return fail(error);
  if (int error = target.Close(); error != 0) return fail(error);
  return winsim::kErrorSuccess;
}

// Expects a successful StageFileCopy for the same `to`. The move's code is saved before the
// clean-up, so a failed unlink cannot hide it.
winsim::WinError CommitFileCopy(const std::wstring& to) {
  const std::wstring temp = TempOf(to);
  const winsim::WinError moved =
      winsim::MoveFileExW(temp, to, winsim::kMoveFileReplaceExisting | winsim::kMoveFileWriteThrough);
  if (moved != winsim::kErrorSuccess) DiscardFileCopy(to);
  return moved;
}

winsim::WinError FlushControlFile(const std::wstring& path) {
  winsim::UniqueFd fd;
  if (int error = OpenExisting(path, winsim::FileAccess::readWrite, &fd); error != 0) return Code(error);
  if (int error = winsim::CurrentFileSystem().Sync(fd.get()); error != 0) return Code(error);
  return Code(fd.Close());
}

// The result is dropped, so calling this when nothing is staged does no harm.
void DiscardFileCopy(const std::wstring& to) { (void)winsim::CurrentFileSystem().Unlink(WideToUtf8(TempOf(to))); }

// A failed Stat counts as absence whatever its cause, so a path that cannot be examined also gives
// false.
bool ControlFileExists(const std::wstring& path) {
  winsim::FileStatus status;
  return winsim::CurrentFileSystem().Stat(WideToUtf8(path), &status) == 0;
}

winsim::WinError DeleteControlFile(const std::wstring& path) {
  if (path.empty()) return winsim::kErrorSuccess;  // a refused name has no file
  const winsim::WinError error = winsim::DeleteFileW(path);
  // A missing folder is treated like a missing file: in both cases the file is already gone, which
  // makes a repeated delete succeed.
  return error == winsim::kErrorFileNotFound || error == winsim::kErrorPathNotFound ? winsim::kErrorSuccess : error;
}
