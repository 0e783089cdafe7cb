/*
 * Turns a bitmap of changed chunks into byte ranges and exports them through template files in one
 * folder. The result of BitmapToRanges goes to ExportChanges, which fills the korr, changes and
 * zeros templates in that order, writes each output, and then runs a command on the korr output. A
 * failed write ends the export before the command runs.
 */
#include "agent/change_detection/agent_korr.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "agent/constants/agent_constants.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/processes/run_command.h"
#include "common/text/text_convert.h"

namespace {

// JSON text of a value: UTF-8 with '"' and '\' escaped.
std::string JsonText(const std::wstring& value) {
  std::string out;
  for (char c : WideToUtf8(value)) {
    // Going byte by byte is sound, because the bytes of a multi-byte UTF-8 character are all above
    // 0x7F and never equal a quote or a backslash.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A text without the placeholder stays as it is, and no failure is reported.
void ReplaceFirst(std::string* text, std::string_view placeholder, const std::string& value) {
  const std::size_t at = text->find(placeholder);
  if (at != std::string::npos) text->replace(at, placeholder.size(), value);
}

}  // namespace

AgentKorr::Ranges AgentKorr::BitmapToRanges(const CChunkBitmap& bitmap, std::uint64_t unit) {
  Ranges ranges;
  const auto size = static_cast<std::uint64_t>(bitmap.GetSize());
  std::uint64_t covered = 0;
  // Needs the runs in ascending order with an exclusive end. With unit 100, size 10 and runs 2 to
  // 4 and 7 to 8, the changes are {200,200} and {700,100}, the zeros {0,200}, {400,300} and, from
  // the tail below, {800,200}.
  bitmap.ForEachSetRun([&](std::int64_t start, std::int64_t end) {
    const auto s = static_cast<std::uint64_t>(start), e = static_cast<std::uint64_t>(end);
    if (s > covered) ranges.zeros.push_back({covered * unit, (s - covered) * unit});
    ranges.changes.push_back({s * unit, (e - s) * unit});
    covered = e;
  });
  // An empty bitmap gives the single range {0,0}; one that is set to its end adds nothing here.
  if (covered < size || size == 0) ranges.zeros.push_back({covered * unit, (size - covered) * unit});
  return ranges;
}

std::string AgentKorr::ArrayText(const std::vector<Range>& ranges) {
  std::ostringstream out;
  out << "[\n";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    out << "        {\"offset\":" << ranges[i].offset << ", \"length\":" << ranges[i].length << "}";
    // JSON allows no comma after the last element, so that one gets only the line break.
    out << (i + 1 < ranges.size() ? ",\n" : "\n");
  }
  out << "]\n";
  return out.str();
}

std::string AgentKorr::ReadTemplate(const std::wstring& relative) const {
  const std::filesystem::path path(folder_ + relative);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    std::ofstream create(path, std::ios::binary);  // a missing template in an existing folder: empty
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  // After a read error the partial text is dropped, so the caller sees the same empty result as
  // for a missing template.
  return in.bad() ? std::string() : text.str();
}

bool AgentKorr::WriteOutput(const std::wstring& relative, const std::string& text) const {
  const std::filesystem::path path(folder_ + relative);
  std::error_code error;
  std::filesystem::remove(path, error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so the state tested next also covers a write that fails only then.
  out.close();
  return static_cast<bool>(out);
}

bool AgentKorr::ExportChanges(const VolumeInfo& volume, const std::wstring& volumeText, const Ranges& ranges,
                              bool firstExport, const winsim::Event* stop) {
  const KorrTemplateNameSet& names = KorrTemplateNames;
  std::string korr = ReadTemplate(std::wstring(names.korrTemplate));
  if (korr.empty()) return false;
  ReplaceFirst(&korr, "%stream_id%", JsonText(volume.streamId));
  ReplaceFirst(&korr, "%volume_id%", JsonText(volumeText));
  // A first export has no predecessor; a later one names the volume's own stream id as the
  // previous.
  ReplaceFirst(&korr, "%prev_stream_id%", firstExport ? std::string() : JsonText(volume.streamId));
  if (!WriteOutput(std::wstring(names.korrOutput), korr)) return false;

  std::string changes = ReadTemplate(std::wstring(names.changesTemplate));
  if (changes.empty()) return false;
  ReplaceFirst(&changes, "%changes_array%", ArrayText(ranges.changes));
  if (!WriteOutput(std::wstring(names.changesOutput), changes)) return false;

  std::string zeros = ReadTemplate(std::wstring(names.zerosTemplate));
  // The zero ranges are listed only in a first export; later ones carry an empty array.
  ReplaceFirst(&zeros, "%zeros_array%", firstExport ? ArrayText(ranges.zeros) : std::string("[]"));
  if (!WriteOutput(std::wstring(names.zerosOutput), zeros)) return false;

  RunCommand run;
  int exitCode = 0;
  run.RunAndSignal(folder_ + L"Vuva.dir", std::wstring(names.korrOutput), &exitCode, nullptr, stop, kRunAllPipes);
  return exitCode == 0;
}
