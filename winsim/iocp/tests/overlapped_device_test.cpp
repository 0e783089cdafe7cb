// Overlapped reads of a real NTFS volume image (a ready machine): completion on the port with the
// image's bytes, the requests refused at once, bad ranges as failed packets, the close that aborts
// queued reads without touching their buffers, and the vanish and extended-DASD faults.
#include "winsim/iocp/overlapped_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "winsim/clock/clock.h"
#include "winsim/json/json_parse.h"
#include "winsim/memory/aligned_buffer.h"

namespace winsim {
namespace {

constexpr wchar_t kVolume[] = L"\\\\.\\C:";
// 128 times 512, so block-sized steps meet the sector checks; tests that want a refusal shift the
// buffer, offset or length away from it.
constexpr std::uint32_t kBlock = 65536;

// Gives each test its own machine root, completion port and eight-block aligned buffer. A device
// held in a test's body is destroyed before TearDown closes the port, so the packets its close
// posts still have a port to go to.
class OverlappedDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine must be in place before a test opens a volume or disk, as those paths resolve to
    // its images.
    testbed::InstallReadyMachine("bios1", root_.path());
    port_ = CreateIoCompletionPort(2);
    ASSERT_EQ(buffer_.Reserve(8 * kBlock), kErrorSuccess);
    area_ = buffer_.data();
  }
  void TearDown() override { CloseCompletionPort(port_); }

  // A bad range on the volume: reads touching [offset, offset + length) fail with `error`.
  void AddBadRange(std::uint64_t offset, std::uint64_t length, WinError error) {
    // The fault is added by rewriting the profile on disk, so the test using it calls this before
    // it opens the volume.
    const auto file = root_.path() / "machine_profile.json";
    picojson::value profile;
    // ASSERT_EQ leaves only this helper when it fails; the calling test records the failure and
    // carries on.
    ASSERT_EQ(json::Parse(testbed::ReadAll(file), profile), "");
    // picojson holds these numbers as doubles, which are exact for offsets up to 2^53.
    picojson::object range{{"offset", picojson::value(static_cast<double>(offset))},
                           {"length", picojson::value(static_cast<double>(length))},
                           {"error", picojson::value(static_cast<double>(error))}};
    // A reference into the parsed tree, so the assignment below changes the profile that is
    // written back. Only the first volume listed is touched.
    picojson::object& volume = profile.get("storage").get("volumes").get<picojson::array>()[0].get<picojson::object>();
    // Assigning replaces any earlier faults object, so a second call leaves one bad range with the
    // new error, not two ranges.
    volume["faults"] = picojson::value(picojson::object{{"bad_ranges", picojson::value(picojson::array{picojson::value(range)})}});
    testbed::WriteAll(file, profile.serialize());
  }

  std::unique_ptr<OverlappedDevice> OpenVolume(std::uint32_t flags = kFileFlagOverlapped | kFileFlagNoBuffering) {
    std::unique_ptr<OverlappedDevice> device;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // Callers therefore test the returned pointer before using it.
    EXPECT_EQ(OverlappedDevice::Open(kVolume, flags, &device), kErrorSuccess);
    if (device) {
      EXPECT_EQ(device->Associate(port_, 0x77), kErrorSuccess);
    }
    return device;
  }

  testbed::TempMachineRoot root_;
  PortHandle port_ = 0;
  AlignedBuffer buffer_;
  unsigned char* area_ = nullptr;
};

TEST_F(OverlappedDeviceTest, ReadsCompleteOnThePortWithTheImageBytes) {
  auto device = OpenVolume();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->AllowExtendedDasdIo(), kErrorSuccess);
  std::uint32_t done = 0;
  AlignedBuffer expected(4 * kBlock);
  // The synchronous read supplies the reference bytes and posts no packet, so the port holds only
  // the four overlapped reads that follow.
  ASSERT_EQ(device->ReadAt(0, expected.data(), 4 * kBlock, &done), kErrorSuccess);
  ASSERT_EQ(done, 4 * kBlock);
  // An NTFS boot sector carries its name from byte 3, after the jump instruction, which shows that
  // the data comes from the real image.
  EXPECT_EQ(std::memcmp(expected.data() + 3, "NTFS", 4), 0);
  // These records and the buffer must stay alive until their packets are taken, since the read
  // threads work through the pointers.
  Overlapped records[4];
  for (int i = 0; i < 4; ++i) {
    records[i].SetPosition(static_cast<std::uint64_t>(i) * kBlock);
    EXPECT_EQ(device->Read(area_ + i * kBlock, kBlock, &records[i]), kErrorIoPending);
  }
  // Several threads serve the reads, so packets may arrive in any order; they are matched by
  // Overlapped, not by position.
  std::map<Overlapped*, std::uint32_t> completed;
  for (int i = 0; i < 4; ++i) {
    CompletionPacket packet;
    ASSERT_EQ(GetQueuedCompletionStatus(port_, &packet, kInfinite), kErrorSuccess);
    EXPECT_EQ(packet.key, 0x77u);
    completed[packet.overlapped] = packet.bytes;
  }
  // A record that never completed would be inserted here with 0 bytes and fail the comparison.
  for (auto& record : records) EXPECT_EQ(completed[&record], kBlock);
  EXPECT_EQ(std::memcmp(area_, expected.data(), 4 * kBlock), 0);
  auto log = device->ReadLog();
  // One synchronous read and four overlapped ones. Entries follow the order of the calls, so index
  // 0 is the ReadAt and index 4 the last Read.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_FALSE(log[0].overlapped);
  EXPECT_TRUE(log[4].overlapped);
}

// The same engine reads disks and plain files.
TEST_F(OverlappedDeviceTest, DisksAndFilesReadTheSameWay) {
  const std::filesystem::path file = root_.path() / "plain.bin";
  // Three blocks long, so the read of the second block, bytes 65536 to 131071, lies wholly inside
  // the file.
  testbed::WriteAll(file, std::string(3 * kBlock, 'f'));
  for (const std::wstring& path : {std::wstring(L"\\\\.\\PhysicalDrive0"), file.wstring()}) {
    std::unique_ptr<OverlappedDevice> device;
    // Opened without kFileFlagNoBuffering, unlike the default of OpenVolume.
    ASSERT_EQ(OverlappedDevice::Open(path, kFileFlagOverlapped, &device), kErrorSuccess);
    ASSERT_EQ(device->Associate(port_, 1), kErrorSuccess);
    AlignedBuffer expected(kBlock);
    std::uint32_t done = 0;
    ASSERT_EQ(device->ReadAt(kBlock, expected.data(), kBlock, &done), kErrorSuccess);
    Overlapped record;
    record.SetPosition(kBlock);
    ASSERT_EQ(device->Read(area_, kBlock, &record), kErrorIoPending);
    CompletionPacket packet;
    ASSERT_EQ(GetQueuedCompletionStatus(port_, &packet, kInfinite), kErrorSuccess);
    EXPECT_EQ(packet.bytes, kBlock);
    EXPECT_EQ(std::memcmp(area_, expected.data(), kBlock), 0);
  }
}

TEST_F(OverlappedDeviceTest, RequestsRefusedAtOnceGiveNoPacket) {
  auto device = OpenVolume();
  ASSERT_TRUE(device);
  struct Case {
    const char* name;
    // Bytes added to the aligned buffer's start; 0 keeps it aligned.
    std::size_t bufferShift;
    std::uint64_t offset;
    std::uint32_t length;
    WinError error;
  };
  // The limit comes from the open device, so the end-of-volume rows hold for an image of another
  // size.
  const std::uint64_t end = device->size();
  // The first three rows break one alignment rule each: a buffer 8 bytes off, an offset of 100,
  // and a length of 1000, which is 488 over one sector of 512.
  const Case cases[] = {
      {"misaligned buffer", 8, 0, kBlock, kErrorInvalidParameter},
      {"misaligned offset", 0, 100, kBlock, kErrorInvalidParameter},
      {"misaligned length", 0, 0, 1000, kErrorInvalidParameter},
      {"at the end", 0, end, kBlock, kErrorHandleEof},
      {"past the end", 0, end + kBlock, kBlock, kErrorHandleEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Overlapped record;
    record.SetPosition(c.offset);
    EXPECT_EQ(device->Read(area_ + c.bufferShift, c.length, &record), c.error);
  }
  CompletionPacket packet;
  // One check after the loop covers all the rows: a packet from any of them would still be queued
  // here.
  EXPECT_EQ(GetQueuedCompletionStatus(port_, &packet, 0), kErrorWaitTimeout);
  // Refused requests are logged too, so the log counts reads asked for, not reads carried out.
  EXPECT_EQ(device->ReadLog().size(), std::size(cases));
}

// Devices are read uncached whatever the open said, so a buffer off their sector start is refused at
// once on both paths; a plain file opened with buffering takes any buffer.
TEST_F(OverlappedDeviceTest, DeviceReadsRefuseABufferOneByteOffWhateverTheFlags) {
  const std::filesystem::path file = root_.path() / "plain.bin";
  testbed::WriteAll(file, std::string(kBlock, 'f'));
  struct Case {
    std::wstring path;
    std::uint32_t flags;
    WinError error;  // of both the overlapped and the synchronous read
  };
  const Case cases[] = {
      {kVolume, kFileFlagOverlapped, kErrorInvalidParameter},
      {kVolume, kFileFlagOverlapped | kFileFlagNoBuffering, kErrorInvalidParameter},
      {L"\\\\.\\PhysicalDrive0", kFileFlagOverlapped, kErrorInvalidParameter},
      {file.wstring(), kFileFlagOverlapped, kErrorSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::filesystem::path(c.path).string() + ((c.flags & kFileFlagNoBuffering) ? " unbuffered" : ""));
    std::unique_ptr<OverlappedDevice> device;
    ASSERT_EQ(OverlappedDevice::Open(c.path, c.flags, &device), kErrorSuccess);
    ASSERT_EQ(device->Associate(port_, 3), kErrorSuccess);
    Overlapped record;
    record.SetPosition(0);
    // Position 0 and length 512 are both aligned, leaving the one-byte shift of the buffer as the
    // only possible reason for a refusal.
    const WinError issued = device->Read(area_ + 1, 512, &record);
    if (c.error == kErrorSuccess) {
      ASSERT_EQ(issued, kErrorIoPending);
      CompletionPacket packet;
      // The packet of the accepted read is taken here, so the port is empty again for the next row
      // and for the final check.
      ASSERT_EQ(GetQueuedCompletionStatus(port_, &packet, kInfinite), kErrorSuccess);
      EXPECT_EQ(packet.bytes, 512u);
    } else {
      EXPECT_EQ(issued, c.error);
    }
    // Starts at 1 so that the 0 expected after a refusal proves ReadAt wrote the count even when
    // it failed.
    std::uint32_t done = 1;
    // Uses the second block of the area, again one byte off, to stay clear of the bytes the
    // overlapped read filled.
    EXPECT_EQ(device->ReadAt(0, area_ + kBlock + 1, 512, &done), c.error);
    EXPECT_EQ(done, c.error == kErrorSuccess ? 512u : 0u);
  }
  CompletionPacket packet;
  EXPECT_EQ(GetQueuedCompletionStatus(port_, &packet, 0), kErrorWaitTimeout);
}

TEST_F(OverlappedDeviceTest, BadRangesCompleteAsFailedPackets) {
  const WinError codes[] = {kErrorCrc, kErrorNotReady, kErrorIoDevice};
  for (WinError code : codes) {
    SCOPED_TRACE(code);
    // The range starts at 2 * 65536 + 4096 = 135168 and is 512 bytes long. It falls inside the
    // second read, 131072 to 196607, and outside the first, so a single bad sector must fail its
    // whole request and leave the neighbour alone.
    AddBadRange(2 * kBlock + 4096, 512, code);
    // The volume is opened afresh in each round, after the profile has received that round's error
    // code.
    auto device = OpenVolume();
    ASSERT_TRUE(device);
    Overlapped good, bad;
    good.SetPosition(kBlock);
    bad.SetPosition(2 * kBlock);
    EXPECT_EQ(device->Read(area_, kBlock, &good), kErrorIoPending);
    // The bad range is not noticed when the read is issued: the call still answers pending, and
    // the error arrives only with the packet.
    EXPECT_EQ(device->Read(area_ + kBlock, kBlock, &bad), kErrorIoPending);
    std::map<Overlapped*, WinError> results;
    for (int i = 0; i < 2; ++i) {
      CompletionPacket packet;
      WinError error = GetQueuedCompletionStatus(port_, &packet, kInfinite);
      // A null pointer would mean that the wait itself failed, and the error could not be assigned
      // to either request.
      ASSERT_NE(packet.overlapped, nullptr);
      results[packet.overlapped] = error;
    }
    EXPECT_EQ(results[&good], kErrorSuccess);
    EXPECT_EQ(results[&bad], code);
    EXPECT_EQ(bad.Internal, code);
  }
}

// Reads still queued at the close complete as aborted and their buffers stay as they were.
TEST_F(OverlappedDeviceTest, CloseAbortsQueuedReadsWithoutWritingTheirBuffers) {
  auto device = OpenVolume();
  ASSERT_TRUE(device);
  // A known fill, so that a single byte written by an aborted read would show in the count below.
  std::memset(area_, 0xC3, 8 * kBlock);
  // Pausing before the first Read keeps all eight requests in the queue; otherwise a read thread
  // could start some of them before the close, and those would complete normally.
  device->SetPausedForTesting(true);
  Overlapped records[8];
  for (int i = 0; i < 8; ++i) {
    records[i].SetPosition(static_cast<std::uint64_t>(i) * kBlock);
    ASSERT_EQ(device->Read(area_ + i * kBlock, kBlock, &records[i]), kErrorIoPending);
  }
  EXPECT_EQ(device->Close(), kErrorSuccess);
  EXPECT_EQ(device->Close(), kErrorInvalidHandle);
  for (int i = 0; i < 8; ++i) {
    CompletionPacket packet;
    // A zero time-out is enough because Close has posted every aborted packet by the time it
    // returns. They come in the order the reads were issued, hence the comparison with records[i].
    EXPECT_EQ(GetQueuedCompletionStatus(port_, &packet, 0), kErrorOperationAborted);
    EXPECT_EQ(packet.overlapped, &records[i]);
  }
  // The elements are unsigned, so each 0xC3 compares equal to the int 195; all 524288 bytes must
  // still match.
  EXPECT_EQ(std::count(area_, area_ + 8 * kBlock, 0xC3), static_cast<std::ptrdiff_t>(8 * kBlock));
  Overlapped late;
  EXPECT_EQ(device->Read(area_, kBlock, &late), kErrorInvalidHandle);
}

TEST_F(OverlappedDeviceTest, VanishAndDasdFaults) {
  auto device = OpenVolume();
  ASSERT_TRUE(device);
  device->SetDasdFailure(kErrorAccessDenied);
  EXPECT_EQ(device->AllowExtendedDasdIo(), kErrorAccessDenied);
  // Both kinds of read use up this allowance. The two overlapped reads consume it, so the third is
  // refused at once, without going pending, and the ReadAt after it fails with the same error.
  device->SetVanishAfter(2, kErrorFileNotFound);
  Overlapped records[3];
  for (int i = 0; i < 3; ++i) records[i].SetPosition(static_cast<std::uint64_t>(i) * kBlock);
  EXPECT_EQ(device->Read(area_, kBlock, &records[0]), kErrorIoPending);
  EXPECT_EQ(device->Read(area_ + kBlock, kBlock, &records[1]), kErrorIoPending);
  EXPECT_EQ(device->Read(area_ + 2 * kBlock, kBlock, &records[2]), kErrorFileNotFound);
  std::uint32_t done = 0;
  EXPECT_EQ(device->ReadAt(0, area_ + 3 * kBlock, kBlock, &done), kErrorFileNotFound);
}

// The read record stays bounded however many reads a handle serves: the newest are kept, in order.
TEST_F(OverlappedDeviceTest, TheReadLogKeepsOnlyTheMostRecentReads) {
  auto device = OpenVolume();
  ASSERT_TRUE(device);
  // Ten more than the log holds, so exactly reads 0 to 9 must have been dropped.
  const std::size_t reads = OverlappedDevice::kReadLogLimit + 10;
  std::uint32_t done = 0;
  for (std::size_t i = 0; i < reads; ++i)
    ASSERT_EQ(device->ReadAt((i % 16) * 512, area_, 512, &done), kErrorSuccess);
  const std::vector<OverlappedDevice::ReadRecord> log = device->ReadLog();
  ASSERT_EQ(log.size(), OverlappedDevice::kReadLogLimit);
  // Offsets cycle through 16 sectors. The oldest entry kept is read 10, at 10 * 512 = 5120; the
  // last is read 65545, and 65545 % 16 = 9 gives 4608.
  EXPECT_EQ(log.front().offset, (10 % 16) * 512u);
  EXPECT_EQ(log.back().offset, ((reads - 1) % 16) * 512u);
}

}  // namespace
}  // namespace winsim
