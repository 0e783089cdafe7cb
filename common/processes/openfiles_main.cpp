// openfiles: prints, one per line, the drive-letter paths of the files that other processes hold
// open with write-type access, and leaves the walk's progress in quabbin.stat in the current folder.
// Exit code 0, or 1 when the handle table could not be read.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/logging/log_manager.h"
#include "common/processes/open_file_detector.h"
#include "winsim/text/utf.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
    std::fprintf(help ? stdout : stderr, "usage: openfiles\n");
    return help ? 0 : 2;
  }
  CLogManager::GetInstance().SelectChannel(kChannelAgent);

  OpenFileDetector detector;
  std::vector<std::uint8_t> queryBuffer(kQueryBufferSize);
  std::set<std::wstring> paths;
  winsim::Event stop(winsim::Event::ResetMode::kManual, false);
  bool complete = EnumerateOpenFiles(
      [&](const SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX* entry) {
        HandleCheckResult result = ClassifyHandle(entry, queryBuffer, detector);
        if (result.reason == Included) paths.insert(result.path);
      },
      &stop);
  if (!complete) {
    std::fprintf(stderr, "openfiles: the handle table could not be read\n");
    return 1;
  }
  for (const std::wstring& path : paths) {
    try {
      std::printf("%s\n", winsim::WideToUtf8(path).c_str());
    } catch (const winsim::TextCodecError&) {
    }
  }
  return 0;
}
