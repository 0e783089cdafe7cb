// PathGetDriveNumberW: the drive of a path "X:..." or "\\?\X:...", 0 for A to 25 for Z, -1 for any
// other path. Pure; thread-safe.
#pragma once

#include <string_view>

namespace winsim {

inline int PathGetDriveNumberW(std::wstring_view path) {
  if (path.substr(0, 4) == L"\\\\?\\") path.remove_prefix(4);
  if (path.size() < 2 || path[1] != L':') return -1;
  const wchar_t letter = path[0];
  if (letter >= L'a' && letter <= L'z') return letter - L'a';
  if (letter >= L'A' && letter <= L'Z') return letter - L'A';
  return -1;
}

}  // namespace winsim
