// The extent file reader (CExtentFileReader::Read) and the read window in front of it (CReadCache,
// as newNTFS uses it over "$MFT::$DATA") over runs of the shape the retrieval pointers give: in file
// order from offset 0, each of 1 to 2^32 - 1 clusters at an LCN below 2^32 or without clusters
// (LCN -1, read as zeros), as NTFS bounds them. The volume is a 256 KiB file of known bytes, so
// reads past it fail as a short device does. Input: a cluster-size choice, an alignment choice, the
// file size (u64), a run count and per run the clusters (u32) and the LCN (u32, all ones for none),
// then reads (offset u32, length u16, through the window when bit 0 of a flag byte is set).
// Checked against a byte-by-byte model: the count is the bytes up to the first that cannot be read,
// those bytes are the volume's (zeros in a run without clusters), the rest of the buffer is zeroed;
// a window lookup gives the model's bytes, and nothing only when the model cannot read all of them
// from the fill's aligned start.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/volume_model/ntfs/extent_file_reader.h"
#include "fuzz/support/fuzz_support.h"
#include "winsim/storage/storage_handle.h"

namespace {

using Run = CExtentFileReader::Run;

constexpr std::uint64_t kVolumeBytes = 256 * 1024;

std::uint8_t VolumeByte(std::uint64_t at) { return static_cast<std::uint8_t>((at * 131) ^ (at >> 8) ^ 0x5a); }

winsim::StorageHandle& Volume() {
  static winsim::StorageHandle volume = [] {
    fuzz::UseQuietEnvironment();
    const std::filesystem::path path = fuzz::ScratchFolder() / "volume.img";
    {
      std::ofstream out(path, std::ios::binary);
      for (std::uint64_t i = 0; i < kVolumeBytes; ++i) out.put(static_cast<char>(VolumeByte(i)));
    }
    winsim::StorageHandle handle;
    FUZZ_CHECK(winsim::CreateFileW(path.wstring(), winsim::kGenericRead, winsim::kFileShareRead, winsim::kOpenExisting,
                                   0, &handle) == 0,
               "the volume file cannot be opened");
    return handle;
  }();
  return volume;
}

// The byte at file offset `at`: nothing when it cannot be read (past the file, a gap, past the volume).
std::optional<std::uint8_t> ModelByte(const std::vector<Run>& runs, std::uint64_t fileSize, std::uint64_t at) {
  if (at >= fileSize) return std::nullopt;
  for (const Run& run : runs) {
    const auto start = static_cast<std::uint64_t>(run.fileOffset), length = static_cast<std::uint64_t>(run.length);
    if (at < start || at - start >= length) continue;
    if (run.volumeOffset == 0) return 0;
    const std::uint64_t where = static_cast<std::uint64_t>(run.volumeOffset) + (at - start);
    if (where >= kVolumeBytes) return std::nullopt;
    return VolumeByte(where);
  }
  return std::nullopt;
}

// The model's read: the bytes up to the first that cannot be read.
std::string ModelRead(const std::vector<Run>& runs, std::uint64_t fileSize, std::uint64_t offset, std::uint32_t length) {
  std::string out;
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::optional<std::uint8_t> byte = ModelByte(runs, fileSize, offset + i);
    if (!byte) break;
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Volume();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  static constexpr std::uint32_t kClusterSizes[] = {512, 4096, 65536};
  static constexpr std::uint32_t kAlignments[] = {0, 512, 4096};
  const std::uint32_t clusterSize = kClusterSizes[in.TakeByte() % 3];
  const std::uint32_t alignment = kAlignments[in.TakeByte() % 3];
  const std::uint64_t fileSize = in.TakeLe<std::uint64_t>();
  std::vector<Run> runs;
  const std::size_t count = in.TakeByte() % 17;
  std::int64_t vcn = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t clusters = in.TakeLe<std::uint32_t>();
    const std::uint32_t lcn = in.TakeLe<std::uint32_t>();
    if (clusters == 0) continue;
    const std::int64_t c = clusterSize;
    runs.push_back({vcn * c, lcn == 0xFFFFFFFFu ? 0 : static_cast<std::int64_t>(lcn) * c, static_cast<std::int64_t>(clusters) * c});
    vcn += clusters;
  }
  CExtentFileReader reader(&Volume(), fileSize, clusterSize, runs);
  CReadCache window(64 * 1024, alignment);
  std::vector<unsigned char> buffer;
  for (int reads = 0; reads < 8 && !in.empty(); ++reads) {
    const std::uint64_t offset = in.TakeLe<std::uint32_t>();
    const std::uint32_t length = in.TakeLe<std::uint16_t>();
    const bool windowed = (in.TakeByte() & 1) != 0;
    const std::string expected = ModelRead(runs, fileSize, offset, length);
    if (!windowed) {
      buffer.assign(length + 1, 0xEE);  // never empty: a read of 0 bytes still gets a buffer
      const std::uint64_t got = reader.Read(offset, length, buffer.data());
      FUZZ_CHECK(got == expected.size(), "the count differs from the bytes that can be read");
      FUZZ_CHECK(std::string(buffer.begin(), buffer.begin() + got) == expected, "bytes other than the volume's");
      for (std::size_t i = got; i < length; ++i) FUZZ_CHECK(buffer[i] == 0, "the rest of the buffer is not zeroed");
      FUZZ_CHECK(buffer[length] == 0xEE, "a write past the length");
      continue;
    }
    const unsigned char* at = window.ReadAt(offset, length, [&](std::uint64_t o, std::uint32_t n, unsigned char* b) {
      return reader.Read(o, n, b);
    });
    if (at != nullptr) {
      FUZZ_CHECK(expected.size() == length, "the window gave bytes that cannot be read");
      FUZZ_CHECK(std::string(reinterpret_cast<const char*>(at), length) == expected, "the window's bytes differ");
    } else {
      // A fill reads from the aligned start, so a byte before the range that cannot be read fails it.
      const std::uint64_t start = alignment == 0 ? offset : offset / alignment * alignment;
      const auto span = static_cast<std::uint32_t>(offset + length - start);
      FUZZ_CHECK(ModelRead(runs, fileSize, start, span).size() < span, "the window refused bytes that can be read");
    }
  }
  return 0;
}
