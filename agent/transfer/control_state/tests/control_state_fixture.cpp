/*
 * Builds the surroundings the control-file tests run in and the byte strings they compare against.
 * SetUp writes the agent's settings, starts the appliance, connects the buffer pool to it and then
 * cleans the volume; TearDown gives the pool up before the base class ends. Objects made by Files
 * share one snapshot list and that pool, while Put reaches the appliance through a client of its
 * own. The free functions turn record counts, block sets and digests into plain byte strings.
 */
#include "agent/transfer/control_state/tests/control_state_fixture.h"

#include <cstdio>
#include <filesystem>

#include "agent/volume_model/control_files/control_file_names.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/config/config_file.h"
#include "common/text/text_convert.h"
#include "protocol/buffers/buffer_manager.h"
#include "testbed/files/whole_file.h"

namespace control_test {

void ControlStateTest::SetUp() {
  ConnTest::SetUp();
  testbed::WriteAll(Folder() / "rezeze.cfg", "NUM_CONNECTIONS=2\n");
  StartAppliance();
  pool_ = BufferManager::GetInstance();
  TransferSettings settings;
  settings.host = "localhost";
  settings.port = appliance_->AgentPort();
  ASSERT_TRUE(pool_->Connect(settings));
  Clean();
}

void ControlStateTest::TearDown() {
  // The fixture's own reference goes first, so that it does not outlive the singleton destroyed on
  // the next line.
  pool_.reset();
  BufferManager::DestroyInstance();
  ConnTest::TearDown();
}

TransmitterControlFiles::Settings ControlStateTest::Defaults(std::uint64_t start) const {
  TransmitterControlFiles::Settings settings;
  settings.systemGuid = kGuid;
  settings.volumeUuid = kVolumeUuid;
  settings.startOffset = start;
  return settings;
}

std::unique_ptr<TransmitterControlFiles> ControlStateTest::Files(TransmitterControlFiles::Settings settings) {
  // The list is refilled on each call, so an object made earlier sees its snapshot records
  // replaced too.
  snapshots_.assign(3, SnapshotInfo{});
  for (int i = 0; i < 3; ++i) snapshots_[i].snapshotId = "{snapshot-" + std::to_string(i) + "}";
  return std::make_unique<TransmitterControlFiles>(std::move(settings), &snapshots_, pool_);
}

std::string ControlStateTest::VolumeId() const { return WideToUtf8(MakeControlFileBase(kVolumeUuid, kGuid)); }

void ControlStateTest::Put(std::int64_t offset, const std::string& bytes) {
  auto client = Settings(appliance_->AgentPort())->Get()->CreateBackupAgentClient();
  rezeze::Data data;
  data.volumeId = VolumeId();
  data.data = bytes;
  data.dataLen = static_cast<std::int64_t>(bytes.size());
  data.dataOffset = offset;
  ASSERT_FALSE(client->put(data));
}

void ControlStateTest::Clean() {
  // The state instance is released before the files are removed, so that it does not live on
  // beside a deleted state file.
  CConfigFile::ReleaseInstance(VolumeId());
  const std::string prefix = VolumeId() + "_";
  for (const auto& entry : std::filesystem::directory_iterator(Folder()))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry.path());
  appliance_->ClearScript();
  appliance_->WithState([&](testbed::ManagerState& s) {
    s.dirtyVolumes.clear();
    s.dirtyRanges.clear();
    s.unreachableVolumes.clear();
    s.punchManyRequests.clear();
    s.digestVolumes = {VolumeId()};
  });
}

std::string Records(std::int64_t records, std::int64_t width, unsigned char fill) {
  return std::string(static_cast<std::size_t>(records * width), static_cast<char>(fill));
}

std::optional<std::string> FileBytes(const std::wstring& path) {
  const std::filesystem::path file(WideToUtf8(path));
  if (!std::filesystem::exists(file)) return std::nullopt;
  return testbed::ReadAll(file);
}

void SaveBitmap(const std::wstring& path, std::int64_t blocks, const std::set<std::int64_t>& set) {
  // The byte count is rounded up: 40 blocks take 5 bytes, 41 would take 6.
  CChunkBitmap bitmap((blocks + 7) / 8, false);
  for (std::int64_t block : set) bitmap.BitmapSet(block);
  ASSERT_TRUE(bitmap.Save(path));
}

std::string ZeroAt(std::string digests, const std::set<std::int64_t>& blocks) {
  // A digest is 32 bytes, so block 3 covers bytes 96 to 127; the string keeps its length.
  for (std::int64_t block : blocks) digests.replace(static_cast<std::size_t>(block * 32), 32, std::string(32, '\0'));
  return digests;
}

std::string B3sumOfBlock(const std::string& image, std::int64_t offset) {
  // dd counts skip in units of bs, so offset must be a multiple of 65536: 131072 gives skip=2.
  const std::string command = "dd if='" + image + "' bs=65536 skip=" + std::to_string(offset / kBlock) +
                              " count=1 status=none | b3sum --no-names";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char hex[65] = {};
  const std::size_t got = std::fread(hex, 1, 64, pipe);
  ::pclose(pipe);
  // A digest is 64 hex digits; fewer mean that the command failed, and the caller gets an empty
  // string.
  if (got != 64) return {};
  std::string digest;
  for (int i = 0; i < 64; i += 2) digest += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  return digest;
}

}  // namespace control_test
