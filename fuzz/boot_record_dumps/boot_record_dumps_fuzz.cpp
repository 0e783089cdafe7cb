// The partition text of the boot-record dumps (CBootRecordDumps::MakePartitionText) over a GPT
// drive layout as the disk answers IOCTL_DISK_GET_DRIVE_LAYOUT_EX, with the volume labels of the
// ready machine "uefi" laid on the machine root. Input: the OS name (a field, one byte a
// character), the disk number (u32), the system partition's offset (i64), the sector size (u32),
// then the layout. Checked: the text is UTF-8; it has one line per layout entry the answer holds
// and no more; every line has its eleven fields (no separator inside one), the disk number and
// sector size given, and ends with "GPT".
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/disks/boot_records.h"
#include "common/text/text_convert.h"
#include "fuzz/boot_record_dumps/uefi_machine.h"
#include "fuzz/support/fuzz_support.h"

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InstallUefiMachineOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view osBytes = in.TakeField();
  const std::wstring osName(osBytes.begin(), osBytes.end());
  const auto diskNumber = in.TakeLe<std::uint32_t>();
  const auto systemOffset = in.TakeLe<std::int64_t>();
  const auto sectorSize = in.TakeLe<std::uint32_t>();
  const std::string_view layoutBytes = in.Rest();
  const std::vector<std::uint8_t> layout(layoutBytes.begin(), layoutBytes.end());

  const std::string text = CBootRecordDumps::MakePartitionText(layout, osName, diskNumber, systemOffset, sectorSize);
  try {
    Utf8ToWide(text);
  } catch (const std::range_error&) {
    fuzz::Fail(__FILE__, __LINE__, "the partition text is not UTF-8");
  }
  if (text.empty()) return 0;
  FUZZ_CHECK(text.back() == '\n', "the last line is not ended");
  std::vector<std::string> lines = Split(text.substr(0, text.size() - 1), '\n');
  const std::size_t entries = layout.size() < 48 ? 0 : (layout.size() - 48) / 144;
  FUZZ_CHECK(lines.size() <= entries, "more lines than layout entries");
  for (const std::string& line : lines) {
    const std::vector<std::string> fields = Split(line, ',');
    FUZZ_CHECK(fields.size() == 11, "a line of other than eleven fields");
    FUZZ_CHECK(fields[1] == std::to_string(diskNumber), "a line with another disk number");
    FUZZ_CHECK(fields[8] == std::to_string(sectorSize), "a line with another sector size");
    FUZZ_CHECK(fields[10] == "GPT", "a line not ending in GPT");
  }
  return 0;
}
