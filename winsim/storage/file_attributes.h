// SetFileAttributesW / GetFileAttributesW over the object namespace. The attributes of a file in a
// volume's files root (or of a host file) are kept by the stand-in in an extended attribute of the
// host file ("user.winsim.attributes"), never in its mode bits. Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "winsim/errors/win_error.h"

namespace winsim {

inline constexpr std::uint32_t kFileAttributeReadonly = 0x1;
inline constexpr std::uint32_t kFileAttributeHidden = 0x2;
inline constexpr std::uint32_t kFileAttributeSystem = 0x4;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;
inline constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// Sets the attributes of an existing file or folder (0 reads as FILE_ATTRIBUTE_NORMAL; the directory
// bit is not stored). Devices give kErrorInvalidFunction, a missing file kErrorFileNotFound.
WinError SetFileAttributesW(std::wstring_view name, std::uint32_t attributes);
// The stored attributes, FILE_ATTRIBUTE_NORMAL for a file that has none, with FILE_ATTRIBUTE_DIRECTORY
// for a folder; kInvalidFileAttributes and the error in *error (when given) for a missing one.
std::uint32_t GetFileAttributesW(std::wstring_view name, WinError* error = nullptr);

}  // namespace winsim
