// chunkbitmap: writes and shows ChunkBitmap files, for tests and for looking at the files Zirovad
// writes.
//   chunkbitmap save FILE BYTES [START END]   a bitmap of BYTES x 8 bits, [START, END) set
//   chunkbitmap show FILE                     the file's size in bytes, the bitmap's size, count and picture
// Exit code 0 on success, 1 when the file cannot be written or read, 2 for a wrong command line.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/text/text_convert.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: chunkbitmap save FILE BYTES [START END] | chunkbitmap show FILE\n");
  return 2;
}

bool ParseInt(const char* text, std::int64_t* value) {
  try {
    std::size_t used = 0;
    *value = std::stoll(text, &used);
    return used == std::string(text).size();
  } catch (const std::exception&) {
    return false;
  }
}

int Save(int argc, char** argv) {
  std::int64_t bytes = 0, start = 0, end = 0;
  if ((argc != 4 && argc != 6) || !ParseInt(argv[3], &bytes) || bytes < 0) return Usage();
  if (argc == 6 && (!ParseInt(argv[4], &start) || !ParseInt(argv[5], &end))) return Usage();
  CChunkBitmap bitmap(bytes, false);
  if (argc == 6) {
    try {
      bitmap.CheckRanges(start, end);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "chunkbitmap: %s\n", e.what());
      return 2;
    }
    bitmap.SetRange(start < 0 ? 0 : start, end);
  }
  if (!bitmap.Save(Utf8ToWide(argv[2]))) {
    std::fprintf(stderr, "chunkbitmap: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

int Show(int argc, char** argv) {
  if (argc != 3) return Usage();
  CChunkBitmap bitmap(0, false);
  if (!bitmap.Load(Utf8ToWide(argv[2]))) {
    std::fprintf(stderr, "chunkbitmap: %s is not a ChunkBitmap file\n", argv[2]);
    return 1;
  }
  std::error_code ignored;
  std::printf("file bytes: %llu\nsize: %lld\ncount: %lld\n",
              static_cast<unsigned long long>(std::filesystem::file_size(argv[2], ignored)),
              static_cast<long long>(bitmap.GetSize()), static_cast<long long>(bitmap.Count()));
  if (bitmap.GetSize() >= 1872)
    std::fputs(bitmap.RenderSummary(" _ |   Xx.").c_str(), stdout);
  else
    std::puts("Not enough bytes to draw");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "save") return Save(argc, argv);
  if (command == "show") return Show(argc, argv);
  return Usage();
}
