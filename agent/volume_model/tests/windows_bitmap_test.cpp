/*
 * Compares the cluster bitmap obtained through the Windows volume bitmap control with the $Bitmap
 * file that ntfscat extracts from the same NTFS image. The fixture takes a shadow copy, opens a
 * reader on it and keeps the extracted bytes as the reference. The tests then vary the mode and
 * answer size, call the control directly to pin down its rounding and truncation, and try a device
 * that does not exist.
 */
#include "agent/volume_model/windows_bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "testbed/process/run_command.h"
#include "winsim/errors/win_error.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/shadow_copies.h"

namespace {

class WindowsBitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_ = testbed::InstallNtfsFixture("ntfs-c4k", root_.path());
    log_.emplace();
    winsim::storage::ShadowCopy copy;
    ASSERT_EQ(winsim::storage::CreateShadowCopy(volume_.volumeName, &copy), 0u);
    reader_.emplace(L"\\\\?\\GLOBALROOT" + copy.DevicePath());
    testbed::CommandResult cat = testbed::RunProgram({"ntfscat", volume_.image.string(), "$Bitmap"});
    ASSERT_EQ(cat.exitCode, 0);
    bitmap_ = cat.out;
    clusters_ = reader_->volumeData().TotalClusters;  // BitmapSize: the boot sector's count
  }
  // Bits run from the lowest in each byte: cluster 13 is bit 5 of byte 1. Clusters past the end of
  // the volume count as free, which is what the padding must show.
  bool Allocated(std::int64_t c) const {
    return c < clusters_ && static_cast<std::size_t>(c / 8) < bitmap_.size() && (bitmap_[c / 8] >> (c % 8) & 1);
  }

  testbed::TempMachineRoot root_;
  std::optional<testbed::LogCapture> log_;
  testbed::NtfsFixture volume_;
  std::optional<newNTFS> reader_;
  std::string bitmap_;
  std::int64_t clusters_ = 0;
};

TEST_F(WindowsBitmapTest, ModesAndAnswerSizesGiveTheAllocationBitmap) {
  ASSERT_GT(clusters_, 0);
  const std::int64_t bytes = static_cast<std::int64_t>(reader_->clusterCount() + 7) / 8 + 16;  // 128 bits more than the volume: the padding
  // An answer starts with a 16-byte header, so 24 bytes carry 64 clusters per call and 1024 bytes
  // carry 8064. The small sizes force the bitmap to be joined from several answers.
  for (int mode : {1, 2})
    for (std::uint32_t answer : {kVolumeBitmapAnswerBytes, 1024u, 24u}) {
      std::unique_ptr<CChunkBitmap> bitmap = GetWindowsBitmap(reader_->volumeHandle(), bytes, mode, answer);
      ASSERT_NE(bitmap, nullptr) << mode << " " << answer;
      ASSERT_EQ(bitmap->GetSize(), bytes * 8);
      // Mismatches are counted but only the first is reported, so one shifted answer does not
      // flood the output.
      std::int64_t wrong = 0;
      for (std::int64_t c = 0; c < bitmap->GetSize(); ++c)
        if (bitmap->Get(c) != Allocated(c) && wrong++ == 0) ADD_FAILURE() << "cluster " << c;
      EXPECT_EQ(wrong, 0) << mode << " " << answer;
      EXPECT_EQ(bitmap->CountRange(clusters_, bitmap->GetSize()), 0) << mode << " " << answer;
    }
}

TEST_F(WindowsBitmapTest, TheControlRoundsTheStartAndCutsShortAnswers) {
  // Cluster 13 lies inside a byte, so the answer begins at 8, the start of that byte.
  std::int64_t start = 13;
  unsigned char out[16 + 8] = {};
  std::uint32_t returned = 0;
  EXPECT_EQ(winsim::DeviceIoControl(reader_->volumeHandle(), winsim::kFsctlGetVolumeBitmap, &start, 8, out,
                                    sizeof out, &returned),
            winsim::kErrorMoreData);
  std::int64_t answeredStart = 0, size = 0;
  std::memcpy(&answeredStart, out, 8);
  std::memcpy(&size, out + 8, 8);
  EXPECT_EQ(answeredStart, 8);
  // The size counts all clusters from the answered start to the end of the volume, not the 64 that
  // fit here; together with the more-data code it tells the caller to go on.
  EXPECT_EQ(size, clusters_ - 8);
  EXPECT_EQ(returned, sizeof out);
  // The first data byte covers clusters 8 to 15, which is byte 1 of the reference.
  EXPECT_EQ(out[16], static_cast<unsigned char>(bitmap_[1]));
  // The cluster count is one past the last cluster, so a start there is refused instead of giving
  // an empty answer.
  start = clusters_;
  EXPECT_EQ(winsim::DeviceIoControl(reader_->volumeHandle(), winsim::kFsctlGetVolumeBitmap, &start, 8, out,
                                    sizeof out, &returned),
            winsim::kErrorInvalidParameter);
}

TEST_F(WindowsBitmapTest, AFailedControlGivesNullAndTheErrorLine) {
  newNTFS none(L"\\\\?\\GLOBALROOT\\Device\\NoSuchDevice");
  EXPECT_EQ(GetWindowsBitmap(none.volumeHandle(), 16, 1), nullptr);
  EXPECT_NE(log_->Text().find("GetWindowsBitmap: GetWindowsBitmap failed. (0x"), std::string::npos);
}

}  // namespace
