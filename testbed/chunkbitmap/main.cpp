// chunkbitmap: writes and shows ChunkBitmap files, for tests and for looking at the files Zirovad
// writes.
//   chunkbitmap save FILE BYTES [START END]   a bitmap of BYTES x 8 bits, [START, END) set
//   chunkbitmap show FILE                     the file's size in bytes, the bitmap's size, count and picture
// Exit code 0 on success, 1 when the file cannot be written or read, 2 for a wrong command line.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/text/text_convert.h"
#include "winsim/cli/command_line.h"

namespace {

const winsim::cli::Tool& Tool() {
  static const winsim::cli::Tool tool("chunkbitmap",
                                      "usage: chunkbitmap save FILE BYTES [START END] | chunkbitmap show FILE\n"
                                      "  save FILE BYTES [START END]  writes a bitmap of BYTES x 8 bits, [START, END) set\n"
                                      "  show FILE                    prints the file's size, the bitmap's size, count and picture\n");
  return tool;
}

// A whole decimal number from 0 to INT64_MAX.
std::optional<std::int64_t> ParseCount(const std::string& text) {
  const std::optional<std::uint64_t> n = winsim::cli::ParseUnsigned(text, 0, INT64_MAX);
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

int Save(const std::vector<std::string>& args) {
  if (args.size() != 3 && args.size() != 5) return Tool().BadCommandLine("save wants FILE BYTES [START END]");
  std::optional<std::int64_t> numbers[3] = {ParseCount(args[2]), 0, 0};
  if (args.size() == 5) numbers[1] = ParseCount(args[3]), numbers[2] = ParseCount(args[4]);
  for (const std::optional<std::int64_t>& n : numbers)
    if (!n) return Tool().BadCommandLine("BYTES, START and END are whole numbers from 0 to " + std::to_string(INT64_MAX));
  CChunkBitmap bitmap(*numbers[0], false);
  if (args.size() == 5) {
    try {
      bitmap.CheckRanges(*numbers[1], *numbers[2]);
    } catch (const std::exception& e) {
      return Tool().BadCommandLine(e.what());
    }
    bitmap.SetRange(*numbers[1], *numbers[2]);
  }
  if (!bitmap.Save(Utf8ToWide(args[1]))) return Tool().Fail("cannot write " + args[1]);
  return 0;
}

int Show(const std::vector<std::string>& args) {
  if (args.size() != 2) return Tool().BadCommandLine("show wants FILE");
  CChunkBitmap bitmap(0, false);
  if (!bitmap.Load(Utf8ToWide(args[1]))) return Tool().Fail(args[1] + " is not a ChunkBitmap file");
  std::error_code ignored;
  std::printf("file bytes: %llu\nsize: %lld\ncount: %lld\n",
              static_cast<unsigned long long>(std::filesystem::file_size(args[1], ignored)),
              static_cast<long long>(bitmap.GetSize()), static_cast<long long>(bitmap.Count()));
  if (bitmap.GetSize() >= 1872)
    std::fputs(bitmap.RenderSummary(" _ |   Xx.").c_str(), stdout);
  else
    std::puts("Not enough bytes to draw");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Tool().Main(argc, argv, [](const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "save") return Save(args);
    if (!args.empty() && args[0] == "show") return Show(args);
    return Tool().BadCommandLine(args.empty() ? "save or show is wanted" : "unknown command " + args[0]);
  });
}
