/*
 * Turns the operator's script file into work items in two stages: ReadWorkItemScript opens the
 * file, checks it and its folder and gathers the text, then ParseWorkItemScript splits that text
 * into records. Parsing starts only once the whole file has been read, so a refusal or a read
 * error yields no items rather than some of them. Links, distrusted files and overlong ones are
 * logged; a failed open or read is silent.
 */
#include "management/context/work_item_script.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>

#include "common/logging/log_manager.h"
#include "winsim/files/file_system.h"
#include "winsim/paths/path_mapper.h"

namespace {

// Octal, the write bits of group and others: 0664 & 022 is 020 and refuses the file, 0644 & 022 is
// 0 and passes.
constexpr std::uint32_t kWritableByOthers = 022;

// The decimal number at the start of `line` as the C runtime's atoi reads it (blanks, a sign, digits),
// clamped to the int range; 0 without digits.
long LeadingNumber(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
  bool negative = false;
  // Takes one sign at most: "-1" goes on at the 1, while "--2" finds no digit next and gives 0.
  if (at < line.size() && (line[at] == '+' || line[at] == '-')) negative = line[at++] == '-';
  long long value = 0;
  for (; at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])); ++at) {
    value = value * 10 + (line[at] - '0');
    // Stopping here keeps value at 21474836489 or less, so the multiplication cannot overflow;
    // ScriptType maps numbers that large to NO_OP anyway.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  return static_cast<long>(negative ? -value : value);
}

// A line of 5 or 6 becomes NO_OP, so a script cannot start an uninstall or a migration; its record
// is still returned, with type 0.
rezeze::WorkItemType::type ScriptType(std::string_view line) {
  switch (LeadingNumber(line)) {
    case 1: return rezeze::WorkItemType::RUN_ANALYSIS_TOOL;
    case 2: return rezeze::WorkItemType::GET_REZEZE_CONFIG;
    case 4: return rezeze::WorkItemType::UPDATE_REZEZE_CONFIG;
    default: return rezeze::WorkItemType::NO_OP;  // a script never carries the other types
  }
}

// Why the opened script (and its folder) may not be used; none when it may.
std::optional<std::string> Distrust(winsim::FileSystem& files, int fd, const std::filesystem::path& path) {
  const std::uint32_t account = ::geteuid();
  winsim::FileStatus status;
  // Asks the open descriptor, not the path, so the file examined is the one read later even if the
  // name is pointed elsewhere meanwhile.
  if (files.StatOpen(fd, &status) != 0) return "its status cannot be read";
  if (status.kind != winsim::FileKind::regular) return "it is not a regular file";
  if (status.owner != account) return "it is owned by another account (" + std::to_string(status.owner) + ")";
  if (status.mode & kWritableByOthers) return "others may write it";
  // Refuses a long file before any of it is read; the read loop checks again because the file may
  // grow.
  if (status.size > kMaxWorkItemScriptBytes) return "it is longer than " + std::to_string(kMaxWorkItemScriptBytes) + " bytes";
  winsim::FileStatus folder;
  // Whoever can write the folder can replace the script, whatever the script's own mode.
  if (files.Stat(path.parent_path().string(), &folder) != 0) return "its folder's status cannot be read";
  if (folder.owner != account) return "its folder is owned by another account (" + std::to_string(folder.owner) + ")";
  if (folder.mode & kWritableByOthers) return "others may write its folder";
  return std::nullopt;
}

void WarnUntrusted(const std::filesystem::path& path, const std::string& reason) {
  CLogManager::GetInstance().LogWarning(kLogToFile, L"Work item script %S is not used: %S.\r\n", path.string(), reason);
}

}  // namespace

std::vector<rezeze::WORK_ITEM> ParseWorkItemScript(std::string_view text) {
  std::vector<rezeze::WORK_ITEM> items;
  rezeze::WORK_ITEM item;
  int fieldLines = 0;
  // Ends the record in progress and clears it, so that no field carries over to the next. Lines
  // are counted, not judged: an empty uuid line still makes a record complete.
  auto endRecord = [&] {
    if (fieldLines >= 2) items.push_back(item);
    item = rezeze::WORK_ITEM();
    fieldLines = 0;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Moves past the LF, or to the end when there is none, so an unterminated last line is still
    // handled and a final LF adds no empty line.
    start = end == std::string_view::npos ? text.size() : end + 1;
    // Only a CR with an LF after it is dropped; one at the very end of the text stays in the
    // field.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Must come before the comment test, since a separator also starts with '#'.
    if (line.substr(0, 8) == "#NEWITEM") {
      endRecord();
      continue;
    }
    if (!line.empty() && line[0] == '#') continue;
    ++fieldLines;
    if (fieldLines == 1) {
      item.job_type = ScriptType(line);
    } else if (fieldLines == 2) {
      item.job_uuid = std::string(line);
    } else if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
      // Splits at the first '=' only: " --k = a=b" gives the key " --k " and the value " a=b".
      item.params[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
  }
  // No separator follows the last record, so it is closed here.
  endRecord();
  return items;
}

std::vector<rezeze::WORK_ITEM> ReadWorkItemScript() {
  const std::optional<std::filesystem::path> path = winsim::ResolveWindowsPath(kWorkItemScriptPath);
  if (!path) return {};
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::OpenOptions options;
  options.noFollow = true;     // a link planted in the script's place is refused, not followed
  options.nonBlocking = true;  // and a FIFO does not hold the poller
  winsim::UniqueFd file;
  const int error = files.Open(path->string(), options, &file);
  // The error that an open refusing links reports when it meets one.
  if (error == ELOOP) {
    WarnUntrusted(*path, "it is a link");
    return {};
  }
  if (error != 0) return {};  // missing or not openable
  if (std::optional<std::string> reason = Distrust(files, file.get(), *path)) {
    WarnUntrusted(*path, *reason);
    return {};
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    std::size_t done = 0;
    // Reading at text.size() continues after a short read. On an error the gathered part is
    // dropped, since a cut text could still parse into complete records.
    if (files.ReadAt(file.get(), buffer, sizeof buffer, text.size(), &done) != 0) return {};
    if (done == 0) break;
    text.append(buffer, done);
    // Stops a file that grew after the size check, at most one buffer past the limit.
    if (text.size() > kMaxWorkItemScriptBytes) {
      WarnUntrusted(*path, "it is longer than " + std::to_string(kMaxWorkItemScriptBytes) + " bytes");
      return {};
    }
  }
  return ParseWorkItemScript(text);
}
