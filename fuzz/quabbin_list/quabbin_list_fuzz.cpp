// Quabbin's list of open files as the agent reads it back (ReadQuabbinList, the list file of
// DetectOpenFiles). The input is the file. Checked: a readable list is read; each path the list
// gives is, in UTF-8 with its line feeds written back as '|', one of the file's lines (each without
// its line feed and one trailing CR), in the file's order; and every line that is UTF-8 gives one.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/snapshots/open_files.h"
#include "common/text/text_convert.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

namespace {

// The file's lines: ended by LF (a last line without one when not empty), each without one
// trailing CR.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool IsUtf8(const std::string& line) {
  try {
    Utf8ToWide(line);
    return true;
  } catch (const std::range_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::wstring path = (fuzz::ScratchFolder() / "quabbin.list").wstring();
  testbed::WriteAll(fuzz::ScratchFolder() / "quabbin.list", text);
  std::vector<std::wstring> openFiles;
  FUZZ_CHECK(ReadQuabbinList(path, openFiles, nullptr) == kOpenFilesDetected, "a readable list was not read");
  std::vector<std::string> expected;
  for (const std::string& line : Lines(text))
    if (IsUtf8(line)) expected.push_back(line);
  FUZZ_CHECK(openFiles.size() == expected.size(), "the paths are not the list's UTF-8 lines");
  for (std::size_t i = 0; i < openFiles.size(); ++i) {
    std::string written = WideToUtf8(openFiles[i]);
    for (char& c : written)
      if (c == '\n') c = '|';
    FUZZ_CHECK(written == expected[i], "a path differs from its line");
  }
  return 0;
}
