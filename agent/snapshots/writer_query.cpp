/*
 * Has the snapshot tool write the VSS writers' metadata into the agent folder and turns those
 * files into full paths. The Windows version picks a mode, and with it a reader that supplies both
 * the file extension to search for and the parser. QueryWriterComponents runs the tool and returns
 * the metadata files; ExpandFileSpecs then takes one of them, reads its specs and resolves
 * wildcards through ListFolder. JoinPathLong builds the resulting paths, including those over the
 * classic length limit.
 */
#include "agent/snapshots/writer_query.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cwctype>

#include "agent/constants/agent_constants.h"
#include "agent/snapshots/agent_files.h"
#include "agent/snapshots/snapshot_tool.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "winsim/clock/clock.h"
#include "winsim/profile/system_folders.h"
#include "winsim/storage/file_operations.h"

namespace writer_parser {
namespace {

constexpr std::size_t kMaxPath = 260;
// Windows takes a path with this prefix literally and does not resolve "." or ".." in it, so
// JoinPathLong cleans the path before adding it.
constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr std::uint32_t kRetryPauseMs = 5000;

// Lower-cases its own copy of the id only; the entries of excludedIds must already be lower-case
// or they will not match.
bool IsExcluded(std::wstring id, const std::vector<std::wstring>& excludedIds) {
  for (wchar_t& c : id) c = static_cast<wchar_t>(std::towlower(c));
  return std::find(excludedIds.begin(), excludedIds.end(), id) != excludedIds.end();
}

std::wstring Expanded(const std::wstring& path) {
  return path.find(L'%') == std::wstring::npos ? path : winsim::ExpandEnvironmentStringsW(path);
}

bool HasWildcard(const std::wstring& spec) { return spec.find_first_of(L"*?") != std::wstring::npos; }

// "." and ".." of a backslash path resolved; ".." stops at the first component (the root).
std::wstring Canonical(const std::wstring& path) {
  if (path.find(L'.') == std::wstring::npos) return path;
  // "C:\Windows\system32\..\Temp\.\a" splits into C:, Windows, system32, .., Temp, . and a, and
  // comes out as "C:\Windows\Temp\a".
  std::vector<std::wstring> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = path.find(L'\\', at);
    parts.push_back(path.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at));
    if (end == std::wstring::npos) break;
    at = end + 1;
  }
  // A UNC path keeps its two leading empty parts, server and share.
  const std::size_t fixed = path.rfind(L"\\\\", 0) == 0 ? std::min<std::size_t>(4, parts.size()) : 1;
  // These leading parts cannot be removed by "..": "C:" for a drive path, or the two empty parts,
  // server and share for a UNC path. The min above covers a UNC path with fewer parts.
  std::vector<std::wstring> kept(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(fixed));
  for (std::size_t i = fixed; i < parts.size(); ++i) {
    if (parts[i] == L".") continue;
    if (parts[i] == L"..") {
      // At the root ".." is dropped without effect, so "C:\..\..\a" becomes "C:\a".
      if (kept.size() > fixed) kept.pop_back();
      continue;
    }
    kept.push_back(parts[i]);
  }
  std::wstring out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i == 0 ? L"" : L"\\") + kept[i];
  // A path that ended in a separator keeps it.
  if (!path.empty() && path.back() == L'\\' && (out.empty() || out.back() != L'\\')) out += L'\\';
  return out;
}

}  // namespace

// The name decides how much of the folder survives. A name with a drive or a UNC start replaces
// the folder, one starting with a single backslash keeps just the folder's drive, and the rest are
// appended.
std::wstring JoinPathLong(const std::wstring& folder, const std::wstring& name) {
  std::wstring joined;
  if (name.size() >= 2 && (name[1] == L':' || name.rfind(L"\\\\", 0) == 0)) {
    joined = name;
  } else if (!name.empty() && name[0] == L'\\' && folder.size() >= 2 && folder[1] == L':') {
    // "C:\Windows" with "\root.txt" gives "C:\root.txt".
    joined = folder.substr(0, 2) + name;
  } else if (folder.empty()) {
    joined = name;
  } else {
    const wchar_t last = folder.back();
    // An empty name adds no separator, so the result is the folder itself.
    joined = folder + (last == L'\\' || last == L'/' || name.empty() ? L"" : L"\\") + name;
  }
  // Cleaning comes before the length check, so a path that shrinks to 260 characters or fewer gets
  // no prefix. One that already has the prefix is left as it is and is not prefixed twice.
  if (joined.rfind(kLongPrefix, 0) != 0) joined = Canonical(joined);
  // Host paths of the simulated machine ("/...") are not Windows names and keep their form.
  if (joined.size() > kMaxPath && joined.rfind(kLongPrefix, 0) != 0 && joined[0] != L'/') joined = kLongPrefix + joined;
  return joined;
}

// Appends to `out`, and `maximum` limits its total size including what was there before. The
// pattern is applied to folder names too, so recursion enters a subfolder only if its own name
// matches: "*.dll" does not reach into "sub".
void ListFolder(const std::wstring& folder, const std::wstring& pattern, bool recursive, std::size_t maximum,
                std::vector<std::wstring>* out) {
  if (out->size() >= maximum) return;
  winsim::FindData data;
  winsim::FileFind find;
  if (winsim::FindFirstFileW(JoinPathLong(folder, pattern), &data, &find) != winsim::kErrorSuccess) return;
  do {
    // Following these two entries would recurse into the same folder or its parent without end.
    if (data.fileName == L"." || data.fileName == L"..") continue;
    if (out->size() >= maximum) break;
    const std::wstring path = JoinPathLong(folder, data.fileName);
    if (data.directory && recursive) {
      ListFolder(path, pattern, recursive, maximum, out);
    } else {
      // Also reached for a matching folder when the listing is not recursive, so the folder's own
      // path is listed then.
      out->push_back(path);
    }
  } while (out->size() < maximum && winsim::FindNextFileW(find, &data) == winsim::kErrorSuccess);
  // The break above leads here as well, so a search that was opened is closed on each way out of
  // the loop.
  winsim::FindClose(find);
}

// Scans line by line, with the id line deciding about the file lists that follow it. A file that
// cannot be read gives no specs.
std::vector<FileSpec> CTXTWritersReader::Read(const std::wstring& path, const std::vector<std::wstring>& excludedIds) {
  std::vector<FileSpec> specs;
  const std::optional<std::string> bytes = snapshot_files::ReadBytes(path);
  if (!bytes) return specs;
  const std::wstring text = snapshot_files::FromUtf16Le(*bytes);
  const std::wstring_view pathMarker = SnapshotToolStrings.pathMarker;
  const std::wstring_view specMarker = SnapshotToolStrings.filespecMarker;
  const std::wstring_view recursiveMarker = SnapshotToolStrings.recursiveMarker;
  // Once set, it is not cleared: the rest of the file is skipped, including any further writers,
  // while specs already read are kept.
  bool excluded = false;
  snapshot_files::ForEachLine(text, false, [&](const std::wstring& line) {
    if (excluded) return;
    if (line.find(L"    - WriterId   = {") != std::wstring::npos) {
      // The id is the 36 characters after the first '{', or what the line holds of them.
      const std::wstring id = line.substr(line.find(L'{') + 1, 36);
      excluded = IsExcluded(id, excludedIds);
      return;
    }
    if (line.find(L"       - File List: Path = ") == std::wstring::npos) return;
    const std::size_t pathAt = line.find(pathMarker) + pathMarker.size();
    const std::size_t specAt = line.find(specMarker, pathAt);
    FileSpec spec;
    // "Path = C:\App, Filespec = a, b.txt" gives the path "C:\App" and the spec "a, b.txt".
    // Without a spec marker the rest of the line is the path and the spec stays empty, which later
    // expands to the folder itself.
    spec.path = Expanded(line.substr(pathAt, specAt == std::wstring::npos ? std::wstring::npos : specAt - pathAt));
    if (specAt != std::wstring::npos) {
      const std::size_t from = specAt + specMarker.size();
      // Searches from the end and accepts a hit only within the spec part, so the same text inside
      // the path does not set the flag.
      const std::size_t recursiveAt = line.rfind(recursiveMarker);
      spec.recursive = recursiveAt != std::wstring::npos && recursiveAt >= from;
      spec.fileSpec = line.substr(from, spec.recursive ? recursiveAt - from : std::wstring::npos);
    }
    specs.push_back(std::move(spec));
  });
  return specs;
}

std::wstring CTXTWritersReader::GetFileExtension() const { return std::wstring(SnapshotToolStrings.textExtension); }

// Unlike the text reader, this one checks the id before reading any list, so an excluded writer
// yields nothing at all.
std::vector<FileSpec> CXMLWritersReader::Read(const std::wstring& path, const std::vector<std::wstring>& excludedIds) {
  std::vector<FileSpec> specs;
  const std::optional<std::string> bytes = snapshot_files::ReadBytes(path);
  if (!bytes) return specs;
  pugi::xml_document document;
  if (!document.load_buffer(bytes->data(), bytes->size())) return specs;
  const pugi::xml_node root = document.child("WRITER_METADATA");
  // pugixml returns empty nodes and attributes for missing ones, so this chain needs no checks and
  // gives an empty id if an element is absent.
  const std::string id = root.child("IDENTIFICATION").attribute("writerId").as_string();
  if (IsExcluded(snapshot_files::WidenToolText(id), excludedIds)) return specs;
  for (pugi::xml_node locations : root.children("BACKUP_LOCATIONS"))
    for (pugi::xml_node group : locations.children("FILE_GROUP"))
      for (pugi::xml_node list : group.children("FILE_LIST")) {
        FileSpec spec;
        spec.path = Expanded(snapshot_files::WidenToolText(list.attribute("path").as_string()));
        spec.fileSpec = snapshot_files::WidenToolText(list.attribute("filespec").as_string());
        std::string recursive = list.attribute("recursive").as_string();
        // The cast to unsigned char is required: std::tolower is undefined for negative values
        // other than EOF.
        for (char& c : recursive) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        spec.recursive = recursive == "yes";
        specs.push_back(std::move(spec));
      }
  return specs;
}

std::wstring CXMLWritersReader::GetFileExtension() const { return std::wstring(SnapshotToolStrings.xmlExtension); }

CWriterQuery::CWriterQuery(int versionCode, std::wstring toolPath)
    : CWriterQuery(versionCode, std::move(toolPath), GetModuleDirectory()) {}

// A version code above 5 selects mode 3 and XML, others mode 2 and text; 13, used when the version
// is not determined, therefore means XML. agentFolder must end with a separator because file names
// are appended to it directly.
CWriterQuery::CWriterQuery(int versionCode, std::wstring toolPath, std::wstring agentFolder)
    : toolPath_(std::move(toolPath)), agentFolder_(std::move(agentFolder)), mode_(versionCode > 5 ? 3 : 2) {
  // The reader has to match the mode passed to the tool, since its extension decides which output
  // files are found.
  if (mode_ == 3) {
    reader_ = std::make_unique<CXMLWritersReader>();
  } else {
    reader_ = std::make_unique<CTXTWritersReader>();
  }
}

std::vector<std::wstring> CWriterQuery::MetadataFiles() const {
  std::vector<std::wstring> files;
  winsim::FindData data;
  winsim::FileFind find;
  // The three question marks fit names such as writer001.txt but not writerstatus.txt. When
  // nothing matches, the result is empty.
  if (winsim::FindFirstFileW(agentFolder_ + L"writer???" + reader_->GetFileExtension(), &data, &find) != 0) return files;
  do {
    if (!data.directory) files.push_back(agentFolder_ + data.fileName);
  } while (files.size() < kMaxMetadataFiles && winsim::FindNextFileW(find, &data) == winsim::kErrorSuccess);
  winsim::FindClose(find);
  return files;
}

std::pair<bool, std::vector<std::wstring>> CWriterQuery::QueryWriterComponents() {
  CLogManager& log = CLogManager::GetInstance();
  log.LogInfo(kLogToFile, L"Querying for VSS writer component information... \r\n");
  bool ok = RunWriterMetadata(runner_, toolPath_, false, mode_) == 0;
  std::vector<std::wstring> files = MetadataFiles();
  // Files left by a failed run suggest that the tool got part of the way, so one more try is made
  // after a pause. With no files the failure is returned at once.
  if (!ok && !files.empty()) {
    winsim::Sleep(kRetryPauseMs);
    log.LogRaw(kLogToFile, L"Querying for VSS writer component information... (second attempt) \r\n");
    ok = RunWriterMetadata(runner_, toolPath_, true, mode_) == 0;
    // Listed again because the second run may have changed which files exist.
    files = MetadataFiles();
  }
  return {ok, files};
}

std::vector<std::wstring> CWriterQuery::ExpandFileSpecs(const std::wstring& metadataFile,
                                                        const std::vector<std::wstring>& excludedIds) {
  std::vector<std::wstring> paths;
  for (const FileSpec& spec : reader_->Read(metadataFile, excludedIds)) {
    // Stops before the next spec once the limit is reached, so later specs are dropped without a
    // message.
    if (paths.size() >= kMaxPathsPerMetadataFile) break;
    if (!HasWildcard(spec.fileSpec)) {
      // A spec without wildcards is not looked up on disk, and its recursive flag has no effect.
      paths.push_back(JoinPathLong(spec.path, spec.fileSpec));
    } else {
      // Passing `paths` itself makes earlier entries count towards the limit: with 4 already
      // there, a limit of 5000 leaves room for 4996.
      ListFolder(spec.path, spec.fileSpec, spec.recursive, kMaxPathsPerMetadataFile, &paths);
    }
  }
  return paths;
}

}  // namespace writer_parser
