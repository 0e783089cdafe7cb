/*
 * Checks the bounded chunk queue by itself, then whole sending runs against an appliance in the
 * test. The fixture starts the appliance, installs a machine and flattens its first disk into a
 * reference image. A test then connects a pool, builds extents and calls SendAll, and compares the
 * volume bytes, put counts and log lines with that reference. SendAll's result tells the outcomes
 * apart: 0 for success or a requested stop, 1 for an error with the connection intact, 2 for a
 * lost connection.
 */
#include "agent/disk_upload/extent_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agent/disk_upload/disk_steps.h"
#include "common/config/config_file.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/discovery_fixture.h"
#include "testbed/mkmachine/machine_builder.h"

namespace {

namespace fs = std::filesystem;
using disk_manager::ExtentChunk;
using disk_manager::ExtentQueue;
using disk_manager::Here;
using disk_manager::RemoteExtent;
constexpr std::int64_t kMiB = 1 << 20;

TEST(ExtentQueueTest, PushWaitsWhileFullAndClosedQueuesDrainThenEnd) {
  ExtentQueue queue;
  // Offsets 0 to 7 fill the queue and double as sequence numbers, so the pops below also prove
  // first-in, first-out order.
  for (int i = 0; i < 8; ++i) queue.Push({{1}, i, "f"});
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    queue.Push({{1}, 8, "f"});
    pushed = true;
  });
  ASSERT_EQ(queue.Pop()->offset, 0);  // makes room: the waiting push goes in
  // The join makes sure that chunk 8 is queued before Close. The queue then holds 1 to 8 and is
  // full again, which the dropped push of 99 depends on.
  producer.join();
  EXPECT_TRUE(pushed);
  queue.Close();
  queue.Push({{1}, 99, "f"});  // full and closed: dropped
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(queue.Pop()->offset, i);
  EXPECT_FALSE(queue.Pop().has_value());
  queue.Push({{1}, 100, "f"});  // closed with room: still taken
  EXPECT_EQ(queue.Pop()->offset, 100);

  ExtentQueue waiting;
  // Close must end a Pop on an empty queue whether the consumer is already waiting or only arrives
  // afterwards; the test does not fix which of the two happens.
  std::thread consumer([&] { EXPECT_FALSE(waiting.Pop().has_value()); });
  waiting.Close();
  consumer.join();
}

class ExtentSenderTest : public conn_test::ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    testbed::WriteAll(Folder() / "rezeze.cfg", "NUM_CONNECTIONS=3\n");
    StartAppliance();
    // The connection tests' folder is the machine root too.
    testbed::InstallReadyMachine("uefi", Folder());
    // The flattened disk is the reference for raw extents, so it is made only after the machine is
    // installed.
    flat_ = Folder() / "flat.img";
    testbed::FlattenDisk(Folder(), 0, flat_);
  }

  // Connects to the running appliance, so SetUp must have finished. The pool gets serviceStop_,
  // through which a test can make it treat the service as stopping. Senders use the pool by
  // reference, so tests declare it before them.
  std::unique_ptr<BufferManager> Pool() {
    auto pool = std::make_unique<BufferManager>();
    pool->Configure(serviceStop_, CSafeClient<BackupManagerClientEx>());
    TransferSettings settings;
    settings.host = "localhost";
    settings.port = appliance_->AgentPort();
    EXPECT_TRUE(pool->Connect(settings));
    return pool;
  }

  std::string DiskBytes(std::int64_t at, std::int64_t size) {
    std::ifstream in(flat_, std::ios::binary);
    // The buffer starts as zeros, so a read that ends early leaves zeros at its end instead of a
    // shorter string.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.seekg(at);
    in.read(bytes.data(), size);
    return bytes;
  }

  // The disk's head (1 MiB, raw), a carried block shorter than its extent inside the head, a
  // carried block at 3 MiB, and the tail (raw) for the image file; the same regions raw for ".orig".
  std::vector<std::vector<RemoteExtent>> Extents() {
    std::vector<RemoteExtent> list;
    list.push_back(disk_manager::MakeRemoteExtent({0, kMiB, std::nullopt}, 0, image_));
    // Only 70000 of the 100000 bytes are carried; the remaining 30000 must arrive as zeros, not as
    // what the disk holds there.
    Here carried{3 * kMiB, 100000, std::vector<std::uint8_t>(70000, 0xAB)};
    list.push_back(disk_manager::MakeRemoteExtent(carried, 0, image_));
    list.push_back(disk_manager::MakeRemoteExtent({196 * kMiB, kMiB, std::nullopt}, 0, image_));
    list.push_back(disk_manager::MakeRemoteExtent({0, kMiB, std::nullopt}, 0, image_ + ".orig"));
    list.push_back(disk_manager::MakeRemoteExtent({196 * kMiB, kMiB, std::nullopt}, 0, image_ + ".orig"));
    // Both files' extents share one inner list, so the file name in each extent is what keeps them
    // apart.
    return {list};
  }

  // Manual reset: once set it stays set for every thread that looks at it.
  winsim::Event serviceStop_{winsim::Event::ResetMode::kManual, false};
  fs::path flat_;
  std::string image_ = "5e1f_PhysicalDrive0";
};

TEST_F(ExtentSenderTest, ExtentsArriveAsTheDisksOrTheirCarriedBytes) {
  auto pool = Pool();
  const auto extents = Extents();
  disk_manager::ExtentSender sender(extents, *pool, BufferManager::kBlockSize);
  EXPECT_EQ(sender.SendAll(false, std::nullopt, 5), 0);
  const std::string image = appliance_->VolumeBytes(image_);
  // An assertion, because substr at 196 MiB below would throw on a shorter image. 197 MiB is where
  // the furthest extent ends: 196 MiB plus 1 MiB.
  ASSERT_EQ(image.size(), static_cast<std::size_t>(197 * kMiB)) << LogText();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(image.substr(0, kMiB) == DiskBytes(0, kMiB));
  EXPECT_TRUE(image.substr(196 * kMiB) == DiskBytes(196 * kMiB, kMiB));
  EXPECT_TRUE(image.substr(3 * kMiB, 100000) == std::string(70000, '\xAB') + std::string(30000, '\0'));
  // The 1 MiB head is 16 blocks of 65536 bytes. Each must be put exactly once although five
  // senders share the work.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(appliance_->PutCount(image_, i * 65536), 1) << i;
  const std::string orig = appliance_->VolumeBytes(image_ + ".orig");
  ASSERT_EQ(orig.size(), static_cast<std::size_t>(197 * kMiB));  // only its puts sized it
  EXPECT_TRUE(orig.substr(0, kMiB) == DiskBytes(0, kMiB));
  EXPECT_TRUE(orig.substr(196 * kMiB) == DiskBytes(196 * kMiB, kMiB));
  EXPECT_EQ(Count(LogText(), "Send truncate for " + image_ + " as " + std::to_string(197 * kMiB)), 3u);
  EXPECT_EQ(Count(LogText(), ".orig as "), 0u);
  EXPECT_EQ(Count(LogText(), "Sending disk partition information finished without errors."), 1u);
}

// A refused truncate leaves the appliance's disk image at another length: not a success.
TEST_F(ExtentSenderTest, ARefusedTruncateIsAnError) {
  auto pool = Pool();
  const auto extents = Extents();
  appliance_->Script("truncate", testbed::Reaction::Invalid(1, "no space"));
  disk_manager::ExtentSender sender(extents, *pool, BufferManager::kBlockSize);
  // The refusal counts as an error, but the connection survives, hence 1 and not 2.
  EXPECT_EQ(sender.SendAll(false, std::nullopt, 5), 1);
  EXPECT_EQ(Count(LogText(), "Sending disk partition information finished with errors."), 1u);
}

TEST_F(ExtentSenderTest, StopBeforeSendsNothingAndZeroSendersRunOne) {
  auto pool = Pool();
  const auto extents = Extents();
  // Created already set, so the stop is seen before the first block. Stopping on request is no
  // error and gives 0.
  winsim::Event stop(winsim::Event::ResetMode::kManual, true);
  disk_manager::ExtentSender stopped(extents, *pool, BufferManager::kBlockSize);
  EXPECT_EQ(stopped.SendAll(false, stop, 5), 0);
  EXPECT_EQ(appliance_->PutCount(image_, 0), 0);

  // The same pool serves a second run, so a stopped run must leave it usable.
  disk_manager::ExtentSender one(extents, *pool, BufferManager::kBlockSize);
  EXPECT_EQ(one.SendAll(false, std::nullopt, 0), 0);
  EXPECT_EQ(Count(LogText(), "SR_SENDER_COUNT is 0, using 1 sender"), 1u);
  EXPECT_TRUE(appliance_->VolumeBytes(image_).substr(0, kMiB) == DiskBytes(0, kMiB));
}

// The cycle's step: nothing without a disk manager; SR_SENDER_COUNT reaches the senders.
TEST_F(ExtentSenderTest, TheCyclesStepNeedsAManagerAndReadsTheSenderCount) {
  auto pool = Pool();
  // Without a manager the step fails before any sending starts, so not even the closing log line
  // appears.
  EXPECT_EQ(disk_manager::StartExtentSenders(nullptr, *pool, std::nullopt), 1);
  EXPECT_EQ(Count(LogText(), "Sending disk partition information"), 0u);

  testbed::WriteAll(Folder() / "rezeze.cfg", "NUM_CONNECTIONS=3\nSR_SENDER_COUNT=0\n");
  // SetUp's configuration has no sender count, so the rewritten file must be loaded before the
  // step reads it.
  ASSERT_TRUE(CConfigFile::GetInstance("default", "rezeze.cfg").Load());
  const auto manager = std::make_shared<const disk_manager::DiskManager>("5e1f", disk_manager::InstallationInfo{});
  EXPECT_EQ(disk_manager::StartExtentSenders(manager, *pool, std::nullopt), 0);
  EXPECT_EQ(Count(LogText(), "SR_SENDER_COUNT is 0, using 1 sender"), 1u);
  EXPECT_EQ(Count(LogText(), "Sending disk partition information finished without errors."), 1u);
}

TEST_F(ExtentSenderTest, LostConnectionGivesTwoAndEveryThreadEnds) {
  auto pool = Pool();
  const auto extents = Extents();
  appliance_->SetDropAfter(4);
  serviceStop_.Set();  // the service is stopping: a dropped connection is not opened again
  disk_manager::ExtentSender sender(extents, *pool, BufferManager::kBlockSize);
  // SendAll has to return at all: a thread still waiting after the loss would hang the test here.
  EXPECT_EQ(sender.SendAll(false, std::nullopt, 5), 2);
  EXPECT_EQ(Count(LogText(), "Sending disk partition information finished with errors."), 1u);
  // The last head block and the first tail block of ".orig" may not both have arrived. One of them
  // is tolerated, since the order among the senders is not fixed.
  EXPECT_LT(appliance_->PutCount(image_, 15 * 65536) + appliance_->PutCount(image_ + ".orig", 196 * kMiB), 2);
}

TEST_F(ExtentSenderTest, UnreadableRangesAreAWarningAndAnError) {
  auto pool = Pool();
  ASSERT_NO_FATAL_FAILURE(discovery_test::EditProfile([](picojson::object& profile) {
    picojson::object range;
    // The 512 bad bytes lie 4096 bytes into the block at 3 MiB, so a small fault spoils an
    // otherwise readable block.
    range["offset"] = picojson::value(static_cast<double>(3 * kMiB + 4096));
    range["length"] = picojson::value(512.0);
    range["error"] = picojson::value(23.0);
    picojson::object faults;
    faults["bad_ranges"] = picojson::value(picojson::array{picojson::value(range)});
    profile["storage"].get<picojson::object>()["disks"].get<picojson::array>()[0].get<picojson::object>()["faults"] =
        picojson::value(faults);
  }));
  const struct {
    const char* name;
    // The second row starts 4096 bytes before the disk's end and asks for 65536, so 61440 bytes
    // lie beyond it.
    Here here;
  } rows[] = {
      {"a bad range on the disk", {3 * kMiB, 65536, std::nullopt}},
      {"an extent reaching past the disk's end", {197 * kMiB - 4096, 65536, std::nullopt}},
  };
  // The log is not cleared between rows, so the expected counts grow with the row number.
  std::size_t n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++n;
    std::vector<std::vector<RemoteExtent>> extents{{disk_manager::MakeRemoteExtent(row.here, 0, image_)}};
    disk_manager::ExtentSender sender(extents, *pool, BufferManager::kBlockSize);
    EXPECT_EQ(sender.SendAll(false, std::nullopt, 2), 1);
    EXPECT_EQ(Count(LogText(), "Cannot read disk data: file=" + image_), n);
    EXPECT_EQ(Count(LogText(), "finished with errors."), n);
  }
  // The block with the bad range is left out altogether, not sent with zeros in its place.
  EXPECT_EQ(appliance_->PutCount(image_, 3 * kMiB), 0);
}

}  // namespace
