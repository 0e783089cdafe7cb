// The fixture of the control-file tests: the agent folder of the connection tests, the appliance
// stand-in on loopback, the real buffer pool connected to it, and helpers that place and read a
// volume's control files and blocks on the appliance.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/transfer/control_state/transmitter_control_files.h"
#include "protocol/connection/tests/conn_test_support.h"

namespace control_test {

inline const std::wstring kGuid = L"6f1c1a9e-2b1c-4c3d-9e4f-00000000c0de";
inline const std::wstring kVolumeUuid = L"\\\\?\\Volume{aaaaaaaa-1111-2222-3333-444444444444}\\";
inline constexpr std::int64_t kBlock = 65536;

class ControlStateTest : public conn_test::ConnTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A control-files object for the volume (start offset `start`); the snapshot list holds 3 records.
  std::unique_ptr<TransmitterControlFiles> Files(TransmitterControlFiles::Settings settings);
  TransmitterControlFiles::Settings Defaults(std::uint64_t start = 0) const;

  // Puts `bytes` at the appliance's offset through a BackupAgent connection.
  void Put(std::int64_t offset, const std::string& bytes);
  // The base name, narrow: the volume id on the appliance.
  std::string VolumeId() const;
  // Removes every file of the volume, releases its state instance and empties the appliance's
  // dirty, unreachable and digest marks (the digest stream mark is set again).
  void Clean();

  std::vector<SnapshotInfo> snapshots_;
  std::shared_ptr<BufferManager> pool_;
};

// `records` records of `width` bytes, each byte `fill`.
std::string Records(std::int64_t records, std::int64_t width, unsigned char fill);
// The file's bytes, or nullopt when it does not exist.
std::optional<std::string> FileBytes(const std::wstring& path);
// A ChunkBitmap file of (blocks + 7) / 8 bytes with the given blocks.
void SaveBitmap(const std::wstring& path, std::int64_t blocks, const std::set<std::int64_t>& set);
// `digests` with a zero digest at each of `blocks`.
std::string ZeroAt(std::string digests, const std::set<std::int64_t>& blocks);
// The b3sum of the 64 KiB block at `offset` of `image` (dd slices), as 32 bytes.
std::string B3sumOfBlock(const std::string& image, std::int64_t offset);

}  // namespace control_test
