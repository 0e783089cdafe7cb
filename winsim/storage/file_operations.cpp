/*
 * Serves Windows file-name calls by resolving each name to an object of the simulated machine and
 * then acting on the kind of object found. Live files lead to a host path, worked on through
 * std::filesystem and CurrentFileSystem(); names inside a shadow copy lead to lookups in its NTFS
 * image. A search gathers and sorts its matches when it starts, so later steps only walk that
 * stored list until the handle is closed. Renames and deletions accept live files alone.
 */
#include "winsim/storage/file_operations.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <filesystem>
#include <system_error>

#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"
#include "winsim/storage/ntfs_stream.h"
#include "winsim/storage/object_namespace.h"
#include "winsim/text/utf.h"

namespace winsim {
namespace {

bool SameLetter(wchar_t a, wchar_t b) { return a == b || std::towlower(a) == std::towlower(b); }

// Greedy match that remembers only the latest '*'. On a mismatch it returns to just after that
// star and lets the star take one more character, so no recursion is needed. For "*ab" against
// "aab" the star first takes nothing, 'b' fails on the second 'a', then the star takes one 'a' and
// the rest matches.
bool MatchFrom(std::wstring_view pattern, std::wstring_view name) {
  std::size_t p = 0, n = 0, starP = std::wstring_view::npos, starN = 0;
  while (n < name.size()) {
    // A '*' in the pattern is kept out of the literal comparison, or a '*' in the name would use
    // it up as a plain character.
    if (p < pattern.size() && (pattern[p] == L'?' || (pattern[p] != L'*' && SameLetter(pattern[p], name[n])))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::wstring_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// What a Windows-form file name refers to; a "\\?\" before a drive path is dropped.
WinError ResolveName(std::wstring_view name, storage::ResolvedObject* object) {
  std::wstring text(name);
  // The colon must stand at index 5, as in "\\?\C:", so "\\?\Volume{...}" names keep their prefix.
  // The length test comes first to keep that index in range.
  if (text.size() >= 6 && text.compare(0, 4, L"\\\\?\\") == 0 && text[5] == L':') text.erase(0, 4);
  return storage::ResolveObject(text, object);
}

// The host path of a Windows-form file name.
WinError HostPath(std::wstring_view name, std::filesystem::path* host) {
  storage::ResolvedObject object;
  if (WinError error = ResolveName(name, &object)) return error;
  // Objects that aren't live files have no host path to work on, so moving or deleting them stops
  // here.
  if (object.kind != storage::ObjectKind::file) return kErrorAccessDenied;
  *host = object.hostPath;
  return kErrorSuccess;
}

WinError FromErrno(int error) { return error == 0 ? kErrorSuccess : Win32ErrorFromErrno(error); }

// On POSIX systems a rename is sure to survive a crash only once its directory is synced; a
// directory can be opened for reading only.
WinError SyncFolder(const std::filesystem::path& folder) {
  FileSystem& files = CurrentFileSystem();
  OpenOptions options;
  options.access = FileAccess::read;
  UniqueFd fd;
  if (int e = files.Open(folder.string(), options, &fd)) return FromErrno(e);
  return FromErrno(files.Sync(fd.get()));
}

}  // namespace

bool MatchesWildcard(std::wstring_view pattern, std::wstring_view name) {
  // With "read*.*" the name "readme" fails here for want of a dot, then passes below against
  // "read*".
  if (MatchFrom(pattern, name)) return true;
  // "x.*" also takes names without a dot, as "x" would.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == L".*" && name.find(L'.') == std::wstring_view::npos)
    return MatchFrom(pattern.substr(0, pattern.size() - 2), name);
  return false;
}

namespace {

// The entries of a host folder whose names match `last`.
WinError ListHostFolder(const std::filesystem::path& host, std::wstring_view last, std::vector<FindData>* entries) {
  std::error_code error;
  if (!std::filesystem::is_directory(host, error)) return kErrorPathNotFound;
  // A failed step also ends the loop, so the error is checked again after it and a partial listing
  // is not reported as success.
  for (std::filesystem::directory_iterator it(host, error), end; !error && it != end; it.increment(error)) {
    std::wstring name;
    try {
      name = Utf8ToWide(it->path().filename().string());
    } catch (const TextCodecError&) {
      continue;  // not a name Windows could show
    }
    if (!MatchesWildcard(last, name)) continue;
    // Kept apart from the loop's error: an entry whose type can't be read is listed as a
    // non-directory instead of ending the listing.
    std::error_code typeError;
    entries->push_back({std::move(name), it->is_directory(typeError)});
  }
  return error ? FromErrno(error.value()) : kErrorSuccess;
}

// The entries of a folder inside a shadow copy (its NTFS image's folder index) matching `last`.
WinError ListSnapshotFolder(const storage::ResolvedObject& folder, std::wstring_view last, std::vector<FindData>* entries) {
  std::vector<storage::NtfsFolderEntry> listed;
  // An empty path stands for the root of the copy.
  const std::wstring_view path = folder.kind == storage::ObjectKind::shadowCopy ? std::wstring_view() : folder.snapshotPath;
  if (WinError error = storage::ListNtfsFolder(folder.shadow.image, path, &listed)) return error;
  for (storage::NtfsFolderEntry& entry : listed)
    if (MatchesWildcard(last, entry.name)) entries->push_back({std::move(entry.name), entry.directory});
  return kErrorSuccess;
}

}  // namespace

WinError FindFirstFileW(std::wstring_view pattern, FindData* data, FileFind* find) {
  *find = FileFind();
  const std::size_t cut = pattern.find_last_of(L"\\/");
  if (cut == std::wstring_view::npos) return kErrorInvalidName;
  // The separator stays with the folder, so "C:\*.dll" looks in "C:\" and not in "C:".
  const std::wstring_view folder = pattern.substr(0, cut + 1);
  const std::wstring_view last = pattern.substr(cut + 1);
  if (last.empty()) return kErrorFileNotFound;
  std::vector<FindData> entries;
  storage::ResolvedObject object;
  if (WinError error = ResolveName(folder, &object)) return error == kErrorFileNotFound ? kErrorPathNotFound : error;
  if (object.kind == storage::ObjectKind::shadowCopy || object.kind == storage::ObjectKind::snapshotFile) {
    if (WinError error = ListSnapshotFolder(object, last, &entries)) return error;
  } else if (object.kind == storage::ObjectKind::file) {
    if (WinError error = ListHostFolder(object.hostPath, last, &entries)) return error;
  } else {
    return kErrorAccessDenied;
  }
  if (entries.empty()) return kErrorFileNotFound;
  // Plain wchar_t order, so "B" comes before "a".
  std::sort(entries.begin(), entries.end(), [](const FindData& a, const FindData& b) { return a.fileName < b.fileName; });
  find->entries_ = std::move(entries);
  find->open_ = true;
  // The list isn't empty here, so this hands out entry 0 and leaves next_ at 1.
  return FindNextFileW(*find, data);
}

bool PathFileExistsW(std::wstring_view path) {
  storage::ResolvedObject object;
  if (ResolveName(path, &object) != kErrorSuccess) return false;
  switch (object.kind) {
    case storage::ObjectKind::file: {
      FileStatus status;
      return CurrentFileSystem().Stat(object.hostPath.string(), &status) == 0;
    }
    case storage::ObjectKind::shadowCopy: return true;
    case storage::ObjectKind::snapshotFile: {
      storage::NtfsFileFacts facts;
      return storage::DescribeNtfsFile(object.shadow.image, object.snapshotPath, &facts) == kErrorSuccess;
    }
    case storage::ObjectKind::stream: {
      storage::NtfsStream stream;
      return storage::ReadNtfsStream(object.shadow.image, object.stream, &stream) == kErrorSuccess;
    }
    default: return false;  // disks and volumes are devices, not paths
  }
}

WinError FindNextFileW(FileFind& find, FindData* data) {
  if (!find.open_) return kErrorInvalidHandle;
  // next_ stays put at the end, so further calls give the same answer and leave *data as it was.
  if (find.next_ >= find.entries_.size()) return kErrorNoMoreFiles;
  *data = find.entries_[find.next_++];
  return kErrorSuccess;
}

WinError FindClose(FileFind& find) {
  if (!find.open_) return kErrorInvalidHandle;
  // A fresh handle drops the entries and clears open_, so a second close answers
  // kErrorInvalidHandle.
  find = FileFind();
  return kErrorSuccess;
}

WinError MoveFileExW(std::wstring_view from, std::wstring_view to, std::uint32_t flags) {
  std::filesystem::path source, target;
  if (WinError error = HostPath(from, &source)) return error;
  if (WinError error = HostPath(to, &target)) return error;
  if ((flags & kMoveFileReplaceExisting) != 0) {
    if (int e = CurrentFileSystem().Rename(source.string(), target.string())) return FromErrno(e);
  } else if (int e = CurrentFileSystem().RenameNoReplace(source.string(), target.string())) {
    // EEXIST gets its own answer here instead of the general errno mapping.
    return e == EEXIST ? kErrorAlreadyExists : FromErrno(e);
  }
  // The rename is already done, so an error from the flush doesn't mean the file still has its old
  // name.
  if ((flags & kMoveFileWriteThrough) != 0) return SyncFolder(target.parent_path());
  return kErrorSuccess;
}

WinError DeleteFileW(std::wstring_view path) {
  std::filesystem::path host;
  if (WinError error = HostPath(path, &host)) return error;
  std::error_code error;
  // A missing name isn't a directory, so it goes on to the unlink, whose errno decides the answer.
  if (std::filesystem::is_directory(host, error)) return kErrorAccessDenied;
  return FromErrno(CurrentFileSystem().Unlink(host.string()));
}

}  // namespace winsim
