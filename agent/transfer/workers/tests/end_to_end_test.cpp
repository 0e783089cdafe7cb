// A whole volume of a real NTFS image through overlapped reads, 8 completion port workers and 32
// buffers with their own TLS connections to the appliance stand-in: the stored image equals the
// source, each block arrives once, and every buffer comes back; a bad sector takes the reread path.
#include <gtest/gtest.h>

#include <cstring>

#include "agent/transfer/workers/worker_pool.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/send_image/image_sender.h"
#include "winsim/json/json_parse.h"
#include "winsim/memory/aligned_buffer.h"

namespace {

using conn_test::ConnTest;

constexpr char kVolumeId[] = "sys_c";
constexpr std::uint32_t kBlock = 65536;

class EndToEndTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    testbed::InstallReadyMachine("bios1", Folder());
    testbed::WriteAll(Folder() / "rezeze.cfg", "NUM_CONNECTIONS=32\nIGNORE_READ_ERRORS=true\n");
    StartAppliance();
  }
  void TearDown() override {
    BufferManager::DestroyInstance();
    ConnTest::TearDown();
  }

  void AddBadSector(std::uint64_t offset) {
    const auto file = Folder() / "machine_profile.json";
    picojson::value profile;
    ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(file), profile), "");
    picojson::object range{{"offset", picojson::value(static_cast<double>(offset))},
                           {"length", picojson::value(512.0)},
                           {"error", picojson::value(23.0)}};
    auto& volume = profile.get("storage").get("volumes").get<picojson::array>()[0].get<picojson::object>();
    volume["faults"] =
        picojson::value(picojson::object{{"bad_ranges", picojson::value(picojson::array{picojson::value(range)})}});
    testbed::WriteAll(file, profile.serialize());
  }

  // The volume's bytes, read synchronously (sector by sector where a bad range refuses the block).
  std::string SourceBytes(winsim::OverlappedDevice& device) {
    std::string bytes(device.size(), '\0');
    winsim::AlignedBuffer sector(512);  // a device reads only into an area on a sector
    for (std::uint64_t at = 0; at < device.size(); at += 512) {
      std::uint32_t done = 0;
      if (device.ReadAt(at, sector.data(), 512, &done) == winsim::kErrorSuccess)
        std::memcpy(bytes.data() + at, sector.data(), 512);
    }
    return bytes;
  }

  // Sends the whole volume; the source bytes as the appliance should hold them.
  std::string SendVolume(testbed::ImageSender** senderOut = nullptr) {
    std::shared_ptr<BufferManager> pool = BufferManager::GetInstance();
    EXPECT_EQ(pool->bufferCount(), 32);
    WorkerPool workers;
    EXPECT_TRUE(StartWorkers(8, ReadIgnoreReadErrors(), workers));
    TransferSettings settings;
    settings.host = "localhost";
    settings.port = appliance_->AgentPort();
    EXPECT_TRUE(pool->Connect(settings));
    std::unique_ptr<winsim::OverlappedDevice> device;
    EXPECT_EQ(winsim::OverlappedDevice::Open(L"\\\\.\\C:", winsim::kFileFlagOverlapped | winsim::kFileFlagNoBuffering,
                                             &device),
              winsim::kErrorSuccess);
    const std::string source = SourceBytes(*device);
    sender_ = std::make_unique<testbed::ImageSender>(*device, kVolumeId);
    EXPECT_EQ(device->Associate(workers.port, reinterpret_cast<std::uintptr_t>(static_cast<IBufferOwner*>(sender_.get()))),
              winsim::kErrorSuccess);
    EXPECT_TRUE(sender_->SendAll(*pool)) << sender_->GetError();
    device->Close();
    StopWorkers(workers);
    EXPECT_EQ(pool->freeCount(), pool->bufferCount());
    EXPECT_TRUE(pool->CleanTransport());
    EXPECT_EQ(appliance_->AcceptedConnections("BackupAgent"), 32u);
    if (senderOut) *senderOut = sender_.get();
    return source;
  }

  std::unique_ptr<testbed::ImageSender> sender_;
};

TEST_F(EndToEndTest, WholeVolumeArrivesOnceAndEqual) {
  const std::string source = SendVolume();
  const std::uint64_t blocks = source.size() / kBlock;
  ASSERT_GE(blocks, 900u);
  EXPECT_EQ(sender_->blocks(), blocks);
  EXPECT_EQ(sender_->sent(), blocks);
  EXPECT_TRUE(sender_->Rereads().empty());
  EXPECT_TRUE(appliance_->VolumeBytes(kVolumeId) == source);
  for (std::uint64_t block = 0; block < blocks; ++block)
    ASSERT_EQ(appliance_->PutCount(kVolumeId, static_cast<std::int64_t>(block * kBlock)), 1) << block;
}

TEST_F(EndToEndTest, BadSectorIsReadAgainAndSent) {
  AddBadSector(5 * kBlock + 1024);
  const std::string source = SendVolume();
  EXPECT_EQ(sender_->Rereads(), (std::set<std::int64_t>{5}));
  EXPECT_EQ(sender_->GetState(), 0) << sender_->GetError();
  EXPECT_TRUE(appliance_->VolumeBytes(kVolumeId) == source);
  EXPECT_EQ(Count(LogText(), "GetQueuedCompletionStatus failed (0x00000017) \r\n"), 1u);
}

}  // namespace
