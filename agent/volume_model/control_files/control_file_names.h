// Names of a volume's control files in the agent folder, "<system GUID>_<volume key>_<kind>.bin", with
// the kinds in the order the housekeeping uses, and the value conversions of the state file. Pure
// functions (GetVolumeKey logs a warning); safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The kinds of one volume's set, in table order.
inline constexpr const wchar_t* kControlFileKinds[] = {
    L"hash",   L"lsn",   L"scratchlsn",     L"snapshotname", L"ignorebitmap", L"ignorebitmap_last",
    L"state",  L"dlhash", L"transferbitmap", L"scratchhash",
};
inline constexpr const wchar_t* kKindHash = kControlFileKinds[0];
inline constexpr const wchar_t* kKindLsn = kControlFileKinds[1];
inline constexpr const wchar_t* kKindScratchLsn = kControlFileKinds[2];
inline constexpr const wchar_t* kKindSnapshotName = kControlFileKinds[3];
inline constexpr const wchar_t* kKindIgnoreBitmap = kControlFileKinds[4];
inline constexpr const wchar_t* kKindIgnoreBitmapLast = kControlFileKinds[5];
inline constexpr const wchar_t* kKindState = kControlFileKinds[6];
inline constexpr const wchar_t* kKindDownloadHash = kControlFileKinds[7];
inline constexpr const wchar_t* kKindTransferBitmap = kControlFileKinds[8];
inline constexpr const wchar_t* kKindScratchHash = kControlFileKinds[9];

// The local cache verification's bitmaps of a volume, part of its set.
inline constexpr const wchar_t* kVerificationBitmapKinds[] = {
    L"verification_used_blocks_bitmap",
    L"local_cache_temp_verification_missing_blocks_bitmap",
    L"local_cache_missing_blocks",
};

inline constexpr const wchar_t* kControlFileExtension = L"bin";

// "<system GUID>_<volume key>": the key is the volume id's text between "{" and the next "}" with
// every '-' made '_'; an id without braces is used unchanged.
std::wstring MakeControlFileBase(const std::wstring& volumeId, const std::wstring& systemGuid);
// "<agent folder><base>_<kind>.<extension>".
std::wstring MakeControlFilePath(const std::wstring& base, const std::wstring& kind,
                                 const std::wstring& extension = kControlFileExtension);
// "<base>_<kind>.<extension>", the name without the folder.
std::wstring MakeControlFileName(const std::wstring& base, const std::wstring& kind,
                                 const std::wstring& extension = kControlFileExtension);

// The volume key of an id; empty, after a WARN line, when the id holds no "{...}".
std::optional<std::wstring> GetVolumeKey(const std::wstring& volumeId);
// The 36 characters that follow the system GUID in a file name (the part after the last separator;
// the GUID matched without regard to case); empty when the GUID does not occur.
std::optional<std::wstring> GetControlFileVolumeKey(const std::wstring& name, const std::wstring& systemGuid);

// State file values: booleans as "1" or "0", 64-bit integers in decimal. A text that does not read
// gives false or 0.
std::string FormatBool(bool value);
bool ParseBool(const std::string& text);
std::string FormatInt64(std::int64_t value);
std::int64_t ParseInt64(const std::string& text);

// ASCII letters folded to lower case, as NTFS compares the names of these files.
std::wstring FoldCase(std::wstring_view text);
