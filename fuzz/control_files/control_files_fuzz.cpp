// A volume's control files as the next pass finds them after a crash or a disk fault: the resume
// state (TransmitterControlFiles::LoadState, a settings file) and the digest and LSN files read record
// by record (CBinaryFile::ReadRecord); the first input byte chooses. Checked: a state that loads saves
// and loads back the same facts; a record is read exactly when it lies wholly inside the file, and it
// is the file's bytes there; nothing throws.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/transfer/control_state/transmitter_control_files.h"
#include "agent/volume_model/control_files/binary_file.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

namespace {

TransmitterControlFiles::Settings VolumeSettings() {
  TransmitterControlFiles::Settings settings;
  settings.systemGuid = L"5d0f7a3e-2b1c-4c9a-8e7f-6a5b4c3d2e1f";
  settings.volumeUuid = L"\\\\?\\Volume{a1b2c3d4-0000-0000-0000-100000000000}\\";
  return settings;
}

struct Facts {
  bool transmitVolume, transmitSystemVolume, fullBackup;
  std::int64_t index;
  bool operator==(const Facts&) const = default;
};

Facts FactsOf(const TransmitterControlFiles& files) {
  return {files.transmitVolume(), files.transmitSystemVolume(), files.fullBackup(), files.savedIndex()};
}

void CheckState(std::string_view bytes) {
  TransmitterControlFiles files(VolumeSettings(), nullptr, nullptr);
  testbed::WriteAll(std::filesystem::path(files.paths().stateFile), bytes);
  if (!files.LoadState()) return;
  const Facts loaded = FactsOf(files);
  FUZZ_CHECK(files.SaveState(false), "a loaded state did not save");
  TransmitterControlFiles again(VolumeSettings(), nullptr, nullptr);
  FUZZ_CHECK(again.LoadState() && FactsOf(again) == loaded, "a saved state loads back other facts");
}

template <class File, class Record>
void CheckRecords(std::string_view bytes, const char* name) {
  const std::filesystem::path path = fuzz::ScratchFolder() / name;
  testbed::WriteAll(path, bytes);
  File file;
  if (!file.initialize() || !file.open(path.wstring())) return;
  const std::int64_t whole = static_cast<std::int64_t>(bytes.size() / File::kWidth);
  for (const std::int64_t number : {std::int64_t{-1}, std::int64_t{0}, whole - 1, whole, whole + 1,
                                    std::int64_t{1} << 58, INT64_MAX}) {
    Record record;
    const bool read = file.ReadRecord(number, record);
    FUZZ_CHECK(read == (number >= 0 && number < whole), "a record read outside the file, or not read inside it");
    if (!read) continue;
    unsigned char out[File::kWidth];
    record.ToBytes(out);
    FUZZ_CHECK(bytes.substr(static_cast<std::size_t>(number) * File::kWidth, File::kWidth) ==
                   std::string_view(reinterpret_cast<const char*>(out), File::kWidth),
               "a record is not the file's bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckState(bytes);
      break;
    case 1:
      CheckRecords<CHashFile, CHash>(bytes, "hash.dat");
      break;
    default:
      CheckRecords<CLsnFile, CLSN>(bytes, "lsn.dat");
      break;
  }
  return 0;
}
