/*
 * Finds the path of the running program and reads version information from a section of an ELF
 * file. The path is read once and kept under a lock together with an optional replacement folder,
 * which is applied on each call. GetFileVersionInfo loads a whole file, cuts out the section and
 * parses its lines; QueryVersionString then searches the parsed result without touching the file
 * again.
 */
#include "winsim/module/module.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "winsim/text/utf.h"

namespace winsim {
namespace {

// Name of the ELF section the build writes the version resource into.
constexpr char kVersionSection[] = "vdz_version";

// Guards the three variables below it. It is not recursive, so code holding it must not call
// ExecutablePathUtf8 or SetExecutableFolder.
std::mutex g_pathLock;
bool g_pathRead = false;
std::string g_realPath;
std::string g_folderOverride;

// Bytes that are not valid UTF-8 are widened one by one, so an odd file name still gives a path
// instead of an exception.
std::wstring DecodePath(const std::string& bytes) {
  try {
    return Utf8ToWide(bytes);
  } catch (const TextCodecError&) {
    return std::wstring(bytes.begin(), bytes.end());
  }
}

std::string ReadFileBytes(const std::string& path) {
  // A file that cannot be opened yields no bytes, which ReadElfSection then rejects as too short
  // for a header.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bytes of the named section of an ELF64 file; empty when absent.
std::optional<std::string> ReadElfSection(const std::string& image, const char* name) {
  if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, SELFMAG, ELFMAG) != 0 || image[EI_CLASS] != ELFCLASS64)
    return std::nullopt;
  Elf64_Ehdr eh;
  std::copy_n(image.data(), sizeof eh, reinterpret_cast<char*>(&eh));
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum) return std::nullopt;
  // Subtracting from the image size, once the offset is known to fit, avoids an overflow that
  // offset plus size could have. In a 1000-byte image, a table at 900 may take at most 100 bytes.
  // The later range checks work the same way.
  if (eh.e_shoff > image.size() || static_cast<std::uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > image.size() - eh.e_shoff)
    return std::nullopt;
  auto section = [&](std::size_t i) {
    Elf64_Shdr sh;
    // Copies the header out because its place in the file need not be aligned for the struct.
    std::copy_n(image.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh, reinterpret_cast<char*>(&sh));
    return sh;
  };
  Elf64_Shdr names = section(eh.e_shstrndx);
  if (names.sh_offset > image.size() || names.sh_size > image.size() - names.sh_offset) return std::nullopt;
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_name >= names.sh_size) continue;
    const char* sname = image.data() + names.sh_offset + sh.sh_name;
    std::size_t room = names.sh_size - sh.sh_name;
    // A name with no terminator inside the name table is skipped, so the comparison cannot run
    // past the table.
    if (strnlen(sname, room) == room || std::string_view(sname) != name) continue;
    // A NOBITS section has a size but no bytes in the file.
    if (sh.sh_type == SHT_NOBITS || sh.sh_offset > image.size() || sh.sh_size > image.size() - sh.sh_offset)
      return std::nullopt;
    return image.substr(sh.sh_offset, sh.sh_size);
  }
  return std::nullopt;
}

std::wstring Lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

}  // namespace

std::string ExecutablePathUtf8() {
  std::lock_guard<std::mutex> lock(g_pathLock);
  if (!g_pathRead) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink does not terminate the buffer, so the length comes from its result.
    if (n > 0) g_realPath.assign(buf, static_cast<std::size_t>(n));
    // Set even when readlink failed, so the path then stays empty and is not tried again.
    g_pathRead = true;
  }
  if (g_folderOverride.empty() || g_realPath.empty()) return g_realPath;
  // Only the folder is replaced: with "/opt/x" and a real path "/usr/bin/agent" the result is
  // "/opt/x/agent".
  return g_folderOverride + g_realPath.substr(g_realPath.rfind('/'));
}

std::wstring ExecutablePath() { return DecodePath(ExecutablePathUtf8()); }

void SetExecutableFolderForTesting(const std::string& folder) { SetExecutableFolder(folder); }

void SetExecutableFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_pathLock);
  // An empty folder removes the replacement; trailing slashes are dropped, but a lone "/" stays.
  g_folderOverride = folder;
  while (g_folderOverride.size() > 1 && g_folderOverride.back() == '/') g_folderOverride.pop_back();
}

// The section holds UTF-8 lines "<query path>=<value>"; the translation line's value is a list of
// "llll:cccc" hexadecimal pairs separated by blanks.
std::optional<VersionResource> GetFileVersionInfo(const std::wstring& path) {
  std::string image = ReadFileBytes(WideToUtf8(path));
  std::optional<std::string> data = ReadElfSection(image, kVersionSection);
  if (!data) return std::nullopt;
  VersionResource res;
  // Going through c_str() ends the text at the first zero byte, so padding in the section is not
  // parsed.
  std::istringstream lines(std::string(data->c_str()));
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first '=', so a value may contain more of them.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::wstring key = DecodePath(line.substr(0, eq));
    std::string value = line.substr(eq + 1);
    if (Lower(key) == L"\\varfileinfo\\translation") {
      std::istringstream pairs(value);
      std::string pair;
      while (pairs >> pair) {
        auto colon = pair.find(':');
        if (colon == std::string::npos) continue;
        // "0409:04b0" becomes the pair 0x0409 and 0x04b0.
        auto lang = static_cast<std::uint16_t>(std::stoul(pair.substr(0, colon), nullptr, 16));
        auto cp = static_cast<std::uint16_t>(std::stoul(pair.substr(colon + 1), nullptr, 16));
        res.translations.emplace_back(lang, cp);
      }
    } else {
      res.strings[key] = DecodePath(value);
    }
  }
  return res;
}

// Keys keep their original spelling in the resource, so both sides are lowered here for each
// lookup.
std::optional<std::wstring> QueryVersionString(const VersionResource& resource, const std::wstring& subBlock) {
  std::wstring want = Lower(subBlock);
  for (const auto& [key, value] : resource.strings)
    if (Lower(key) == want) return value;
  return std::nullopt;
}

}  // namespace winsim
