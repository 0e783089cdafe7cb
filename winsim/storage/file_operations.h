// File-name calls of the simulated machine over Windows-form paths (drive letters, folder mounts,
// "\\?\Volume{G}\..." and host paths as CreateFileW names them, "\\?\" before a drive path, and paths
// inside a shadow copy's NTFS image): FindFirstFileW/FindNextFileW with Windows wildcard rules,
// PathFileExistsW, MoveFileExW and DeleteFileW, through winsim::CurrentFileSystem() where the seam has
// them. Functions and a move-only listing handle; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim {

inline constexpr std::uint32_t kMoveFileReplaceExisting = 0x1;
inline constexpr std::uint32_t kMoveFileWriteThrough = 0x8;

// A name matches a pattern as FindFirstFileW matches it: '*' any run of characters, '?' any one
// character, letters without regard to case; "*.*" and a pattern ending in ".*" also match names
// without a dot.
bool MatchesWildcard(std::wstring_view pattern, std::wstring_view name);

struct FindData {
  std::wstring fileName;  // the entry's name, without its folder
  bool directory = false;
};

// A folder listing (FindFirstFileW's handle): the matching entries as they were when it started, in
// name order. "." and ".." are never reported.
class FileFind {
 public:
  FileFind() = default;
  FileFind(FileFind&&) noexcept = default;
  FileFind& operator=(FileFind&&) noexcept = default;
  FileFind(const FileFind&) = delete;
  FileFind& operator=(const FileFind&) = delete;
  bool valid() const { return open_; }

 private:
  friend WinError FindFirstFileW(std::wstring_view, FindData*, FileFind*);
  friend WinError FindNextFileW(FileFind&, FindData*);
  friend WinError FindClose(FileFind&);
  std::vector<FindData> entries_;
  std::size_t next_ = 0;
  bool open_ = false;
};

// `pattern` is a folder and a last component that may hold wildcards ("C:\Windows\*.dll"). Gives
// the first match; kErrorFileNotFound when nothing matches, kErrorPathNotFound for a missing folder.
// A folder inside a shadow copy lists the entries of its index (the file system's own files left
// out), as the live folder was when the copy was made.
WinError FindFirstFileW(std::wstring_view pattern, FindData* data, FileFind* find);
// The next match; kErrorNoMoreFiles after the last.
WinError FindNextFileW(FileFind& find, FindData* data);
WinError FindClose(FileFind& find);

// As PathFileExistsW: whether the file or folder exists; inside a shadow copy looked up in its image
// (the copy's root, a file or folder, a file's "::$DATA" stream), elsewhere on the host path the name
// maps to.
bool PathFileExistsW(std::wstring_view path);

// Renames a file. Without kMoveFileReplaceExisting an existing target is kept and the call answers
// kErrorAlreadyExists; with it the target is replaced. kMoveFileWriteThrough flushes the target's
// folder before returning. Both paths must lie in one host file system.
WinError MoveFileExW(std::wstring_view from, std::wstring_view to, std::uint32_t flags);
WinError DeleteFileW(std::wstring_view path);

}  // namespace winsim
