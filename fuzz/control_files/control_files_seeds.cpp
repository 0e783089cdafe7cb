// Seeds of the control files target, written by the product's own writers: a resume state SaveState
// wrote in the middle of a pass, and digest and LSN files CBinaryFile wrote record by record; the
// first byte chooses the reader.
#include <cstdint>
#include <filesystem>
#include <string>

#include "agent/transfer/control_state/transmitter_control_files.h"
#include "agent/volume_model/control_files/binary_file.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

namespace {

template <class File, class Value>
void AddRecords(fuzz::SeedSink& sink, const char* name, char choice, std::int64_t records, Value (*value)(std::int64_t)) {
  const std::filesystem::path path = fuzz::ScratchFolder() / name;
  testbed::WriteAll(path, std::string(static_cast<std::size_t>(records) * File::kWidth, '\0'));
  {
    File file;
    if (!file.initialize() || !file.open(path.wstring())) return;
    for (std::int64_t n = 0; n < records; n += 3) file.WriteRecord(n, value(n));
  }
  sink.Add(name, std::string(1, choice) + testbed::ReadAll(path));
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  TransmitterControlFiles::Settings settings;
  settings.systemGuid = L"5d0f7a3e-2b1c-4c9a-8e7f-6a5b4c3d2e1f";
  settings.volumeUuid = L"\\\\?\\Volume{a1b2c3d4-0000-0000-0000-100000000000}\\";
  settings.transmitSystemVolume = true;
  TransmitterControlFiles files(settings, nullptr, nullptr);
  if (files.SaveState(false)) sink.Add("state", std::string(1, '\0') + testbed::ReadAll(files.paths().stateFile));

  static unsigned char digest[CHash::kWidth];
  AddRecords<CHashFile, CHash>(sink, "hash", '\x01', 8, [](std::int64_t n) {
    for (std::size_t i = 0; i < CHash::kWidth; ++i) digest[i] = static_cast<unsigned char>(n * 31 + i);
    return CHash::From(digest);
  });
  AddRecords<CLsnFile, CLSN>(sink, "lsn", '\x02', 16, [](std::int64_t n) { return CLSN::From(0x1000 + n * 0x48); });
}
