// shadow-copy-probe DEVICE [OFFSET LENGTH]...: the calls the agent makes on a shadow copy, from a
// process of its own, one line each: "open <code>", "length <code> <bytes>", "ntfs_data <code>",
// "volume_bitmap <code>", "read <offset> <length> <code>", and for each failing code "message <code>
// <system message text>". Exit status 0 whatever the calls answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "winsim/memory/aligned_buffer.h"
#include "winsim/messages/system_error.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/storage_handle.h"
#include "winsim/text/utf.h"

namespace {

std::set<winsim::WinError> failures;

void Say(const std::string& line, winsim::WinError code) {
  std::printf("%s %u\n", line.c_str(), code);
  if (code != 0) failures.insert(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: shadow-copy-probe DEVICE [OFFSET LENGTH]...\n");
    return 2;
  }
  winsim::StorageHandle device;
  const winsim::WinError open =
      winsim::CreateFileW(winsim::Utf8ToWide(argv[1]), winsim::kGenericRead, winsim::kFileShareRead | winsim::kFileShareWrite,
                          winsim::kOpenExisting, 0, &device);
  Say("open", open);
  if (open == 0) {
    std::uint64_t length = 0;
    std::uint32_t returned = 0;
    Say("length", winsim::DeviceIoControl(device, winsim::kIoctlDiskGetLengthInfo, nullptr, 0, &length, sizeof length,
                                          &returned));
    std::vector<unsigned char> answer(96);
    Say("ntfs_data", winsim::DeviceIoControl(device, winsim::kFsctlGetNtfsVolumeData, nullptr, 0, answer.data(),
                                             static_cast<std::uint32_t>(answer.size()), &returned));
    std::int64_t startingLcn = 0;
    std::vector<unsigned char> bitmap(4096);
    Say("volume_bitmap", winsim::DeviceIoControl(device, winsim::kFsctlGetVolumeBitmap, &startingLcn, sizeof startingLcn,
                                                 bitmap.data(), static_cast<std::uint32_t>(bitmap.size()), &returned));
    for (int i = 2; i + 1 < argc; i += 2) {
      const std::uint64_t offset = std::strtoull(argv[i], nullptr, 10);
      const std::uint32_t size = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
      winsim::AlignedBuffer buffer(size);
      std::uint32_t done = 0;
      Say("read " + std::to_string(offset) + " " + std::to_string(size),
          winsim::ReadFileAt(device, offset, buffer.data(), size, &done));
    }
    winsim::CloseHandle(device);
  }
  for (winsim::WinError code : failures) {
    std::string text = winsim::WideToUtf8(winsim::SystemMessageText(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::printf("message %u %s\n", code, text.c_str());
  }
  return 0;
}
