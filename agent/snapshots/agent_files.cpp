/*
 * Turns a Windows-form or host path into a host file name, reads whole files through it and widens
 * text bytes; a path or text that winsim cannot convert comes back as nullopt or empty text
 * instead of a TextCodecError.
 */
#include "agent/snapshots/agent_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text/text_convert.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/text/utf.h"

namespace snapshot_files {

std::optional<std::string> HostFile(const std::wstring& path) {
  try {
    std::optional<std::filesystem::path> host = winsim::ResolveWindowsPath(winsim::WideToUtf8(path));
    if (!host) return std::nullopt;
    return host->string();
  } catch (const winsim::TextCodecError&) {
    return std::nullopt;
  }
}

std::optional<std::string> ReadBytes(const std::wstring& path) {
  std::optional<std::string> file = HostFile(path);
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // For an empty file this insertion sets failbit on `bytes`, but str() still gives an empty
  // string, so an empty file stays distinct from one that cannot be opened.
  bytes << in.rdbuf();
  return bytes.str();
}

std::wstring WidenToolText(std::string_view bytes) { return Utf8ToWide(ValidUtf8Copy(bytes)); }

std::wstring FromUtf16Le(std::string_view bytes) {
  try {
    return winsim::Utf16LeBytesToWide(bytes.data(), bytes.size());
  } catch (const winsim::TextCodecError&) {
    return L"";  // a lone surrogate: not a text the tool writes
  }
}

}  // namespace snapshot_files
