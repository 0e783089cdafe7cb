// The snapshot code's access to files named by Windows-form or host paths (the agent folder, the
// tool's output files, writer metadata): host paths through the path mapper, whole-file reads and
// the tool's single-byte text widened. Functions only; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace snapshot_files {

// The host file of a path (a host path, or a Windows-form one through the path mapper).
std::optional<std::string> HostFile(const std::wstring& path);
// The whole file's bytes; nullopt when it cannot be opened.
std::optional<std::string> ReadBytes(const std::wstring& path);
// Bytes of the tool's text as wide text; bytes that are not UTF-8 become U+FFFD.
std::wstring WidenToolText(std::string_view bytes);
// UTF-16LE bytes as wide text, without skipping a byte-order mark (an odd last byte is dropped);
// empty for bytes that are not UTF-16.
std::wstring FromUtf16Le(std::string_view bytes);
// Lines ending at LF, each without one trailing CR; a last line without LF counts too (and so
// does an empty one only when `keepEmptyLast`).
template <class Text>
void ForEachLine(const Text& text, bool keepEmptyLast, const auto& visit) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(static_cast<typename Text::value_type>('\n'), at);
    const bool last = end == Text::npos;
    if (last) {
      end = text.size();
      if (end == at && !keepEmptyLast) return;
    }
    Text line = text.substr(at, end - at);
    if (!line.empty() && line.back() == static_cast<typename Text::value_type>('\r')) line.pop_back();
    visit(line);
    if (last) return;
    at = end + 1;
  }
}

}  // namespace snapshot_files
