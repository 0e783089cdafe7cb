// The state file, the snapshot name, the commit of the scratch files (with faults injected through
// the file seam) and the digest repair, over real files in the agent folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>

#include "agent/transfer/control_state/control_file_operations.h"
#include "agent/transfer/control_state/tests/control_state_fixture.h"
#include "common/config/config_file.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "winsim/files/faulty_file_system.h"

namespace control_test {
namespace {

// Sixteen digests of 32 bytes make a 512-byte hash file, and one bit for each block makes a 2-byte
// bitmap.
constexpr std::int64_t kBlocks = 16;
constexpr std::int64_t kLsns = 8;

using ResumeStateTest = ControlStateTest;

// Reads the raw bytes from disk instead of asking the object, so the expectations cover key order
// and line ends as well as values.
std::string StateText(const TransmitterControlFiles& files) {
  return testbed::ReadAll(WideToUtf8(files.paths().stateFile));
}

// Walks one object through the three sources of the saved index: no bitmap, a bitmap with bits set
// and a bitmap with none, then reads the last result back with a second object.
TEST_F(ResumeStateTest, SavedIndexFollowsThePendingBitmap) {
  auto files = Files(Defaults());
  // No pending bitmap exists yet, so the index comes from memory as -1, and even a save that asks
  // for the bitmap writes no bitmap file.
  ASSERT_TRUE(files->SaveState(true));
  EXPECT_EQ(StateText(*files),
            "[Config]\r\nfullBackup=0\r\ntransmitSystemVolume=0\r\ntransmitVolume=1\r\n"
            "transmitedVolumeBlockIndex=-1\r\n");
  EXPECT_FALSE(FileBytes(files->paths().transferBitmap));

  files->pendingBitmap() = MakeChunkBitmap(kBlocks / 8, false);
  // Bit 9 is set before bit 5 so that the expected index of 5 shows the lowest set bit, not the
  // first one that was set.
  files->pendingBitmap()->BitmapSet(9);
  files->pendingBitmap()->BitmapSet(5);
  // The flag is turned off, yet the file must still say transmitVolume=1: SaveState ORs the flag
  // with "a pending bit is left", and two are.
  files->setTransmitVolume(false);
  files->setTransmitSystemVolume(true);
  ASSERT_TRUE(files->SaveState(true));
  EXPECT_EQ(StateText(*files),
            "[Config]\r\nfullBackup=0\r\ntransmitSystemVolume=1\r\ntransmitVolume=1\r\n"
            "transmitedVolumeBlockIndex=5\r\n");
  CChunkBitmap saved(0, false);
  ASSERT_TRUE(saved.Load(files->paths().transferBitmap));
  EXPECT_EQ(saved.Count(), 2);
  EXPECT_TRUE(saved.Get(5) && saved.Get(9));

  // With no bit left the index becomes the bitmap's size, 16, one past the last block, and
  // transmitVolume falls back to the flag's own value, 0.
  files->pendingBitmap()->ClearRange(0, kBlocks);
  ASSERT_TRUE(files->SaveState(false));
  EXPECT_NE(StateText(*files).find("transmitVolume=0\r\ntransmitedVolumeBlockIndex=16\r\n"), std::string::npos);
  EXPECT_EQ(files->savedIndex(), -1);  // the saved index in memory stays
  ASSERT_TRUE(saved.Load(files->paths().transferBitmap));
  EXPECT_EQ(saved.Count(), 2);  // saved without the bitmap

  // Read back by a resuming transmitter.
  files.reset();
  // Configuration objects are held by volume name. Releasing this one makes the second transmitter
  // start from the file and not from values the first one set.
  CConfigFile::ReleaseInstance(VolumeId());
  auto settings = Defaults();
  settings.resume = true;
  auto resumed = Files(settings);
  ASSERT_TRUE(resumed->LoadState());
  EXPECT_FALSE(resumed->transmitVolume());
  EXPECT_TRUE(resumed->transmitSystemVolume());
  EXPECT_EQ(resumed->savedIndex(), 16);
  EXPECT_NE(LogText().find(": state loaded. (transmitVolume=false, transmitSystemVolume=true, "
                           "transmitedVolumeBlockIndex=16, fullBackup=false)\r\n"),
            std::string::npos);
}

// LoadState reports success here although it takes nothing over. Each value in the file is the
// opposite of the constructor's, so taking even one of them would show.
TEST_F(ResumeStateTest, AStateWithoutItsIndexKeepsTheConstructorsValues) {
  auto settings = Defaults();
  settings.resume = true;
  settings.fullBackup = true;
  auto files = Files(settings);
  testbed::WriteAll(WideToUtf8(files->paths().stateFile),
                    "[Config]\r\nfullBackup=0\r\ntransmitSystemVolume=1\r\ntransmitVolume=0\r\n");
  ASSERT_TRUE(files->LoadState());
  EXPECT_TRUE(files->transmitVolume());
  EXPECT_FALSE(files->transmitSystemVolume());
  EXPECT_TRUE(files->fullBackup());
  EXPECT_EQ(files->savedIndex(), -1);
  EXPECT_NE(LogText().find(": state not saved properly. (transmitVolume=0, transmitSystemVolume=1, "
                           "transmitedVolumeBlockIndex=, fullBackup=0)\r\n"),
            std::string::npos);
}

TEST_F(ResumeStateTest, SnapshotNameIsComparedWholeAndResetStateStartsOver) {
  auto files = Files(Defaults());
  EXPECT_TRUE(files->CheckSnapshotName("anything"));  // no file: nothing to compare
  files->SaveSnapshotName("snap-1");
  EXPECT_EQ(testbed::ReadAll(WideToUtf8(files->paths().snapshotName)), "snap-1");
  EXPECT_TRUE(files->CheckSnapshotName("snap-1"));
  // One name extends the stored "snap-1" and the next is a prefix of it, so a comparison limited
  // to the shorter length would fail one of these two checks.
  EXPECT_FALSE(files->CheckSnapshotName("snap-12"));
  EXPECT_FALSE(files->CheckSnapshotName("snap-"));
  EXPECT_NE(LogText().find("Agent and Appliance last snapshot mismatch: Agent: snap-1, Appliance: snap-12. Performing "
                           "full scan backup of: 6f1c1a9e-2b1c-4c3d-9e4f-00000000c0de_aaaaaaaa_1111_2222_3333_"
                           "444444444444. \r\n"),
            std::string::npos);

  // A save whose flush fails keeps the old name whole; a name that cannot be read whole is no match.
  {
    winsim::FaultyFileSystem faulty;
    winsim::ScopedFileSystem scope(faulty);
    // The fault hits the flush of the replacement, before it takes the old file's place, which is
    // why "snap-1" can still be read below.
    faulty.Fail(winsim::FileCall::sync, 1, EIO, "snapshotname");
    EXPECT_FALSE(files->SaveSnapshotName("snap-2"));
    EXPECT_EQ(testbed::ReadAll(WideToUtf8(files->paths().snapshotName)), "snap-1");
    // The read delivers the four bytes "snap" and then breaks. The name asked for is exactly those
    // bytes, so only the handling of the read error can make the answer false.
    faulty.FailAfterPartialRead(1, 4, EIO, "snapshotname");
    EXPECT_FALSE(files->CheckSnapshotName("snap"));
    EXPECT_NE(LogText().find("cannot read the last snapshot name. (0x0000045d) Performing full scan backup."),
              std::string::npos);
  }
  // The faulty file system went out of scope with the block above, so this reads the untouched
  // file normally and matches again.
  EXPECT_TRUE(files->CheckSnapshotName("snap-1"));

  testbed::WriteAll(WideToUtf8(files->paths().hash), "x");
  SaveBitmap(files->paths().transferBitmap, kBlocks, {1});
  // Besides deleting files this rewrites the state and trims the snapshot list, which the
  // expectations below check in turn.
  files->DiscardControlFiles();
  EXPECT_FALSE(FileBytes(files->paths().hash));
  EXPECT_FALSE(FileBytes(files->paths().snapshotName));
  EXPECT_TRUE(FileBytes(files->paths().transferBitmap));  // the bitmap stays
  // ResetState writes a new state file after deleting the old one, so the file exists again, with
  // the index back at -1.
  EXPECT_NE(StateText(*files).find("transmitVolume=1\r\ntransmitedVolumeBlockIndex=-1\r\n"), std::string::npos);
  EXPECT_EQ(snapshots_.size(), 1u);
}

// Opens the volume's files (hash present, so nothing is downloaded) and writes new digests and LSNs
// into the scratch files as a pass would.
std::unique_ptr<TransmitterControlFiles> OpenAndWrite(std::unique_ptr<TransmitterControlFiles> files) {
  // The existing hash file makes EnsureHashFile return at once, and its 0x11 digests are what gets
  // copied into the scratch file before record 3 is changed.
  testbed::WriteAll(WideToUtf8(files->paths().hash), Records(kBlocks, 32, 0x11));
  // Sizes the main files and copies them to scratch, so this has to come before any write through
  // the file objects.
  EXPECT_EQ(files->OpenControlFiles(kLsns, kBlocks), 0);
  bool full = false;
  unsigned char digest[32];
  std::fill(std::begin(digest), std::end(digest), 0x22);
  EXPECT_TRUE(files->hashWriteFile().QueueRecord(3, digest, full));
  EXPECT_TRUE(files->hashWriteFile().BeginFlush() && files->hashWriteFile().CompleteFlush(nullptr, nullptr));
  // LSN record 2 is the eight bytes at offset 16. The tests look for the value 77 there after a
  // commit.
  EXPECT_TRUE(files->lsnWriteFile().WriteRecord(2, std::int64_t{77}));
  EXPECT_TRUE(files->lsnWriteFile().BeginFlush() && files->lsnWriteFile().CompleteFlush(nullptr, nullptr));
  // Planted after the open so that its absence later can only come from the commit.
  testbed::WriteAll(WideToUtf8(files->paths().downloadHash), "left over");
  return files;
}

// Runs the commit with separate and single hash files and with useZirovad on and off, since those
// two settings decide which copies are made.
TEST_F(ResumeStateTest, CommitCopiesTheScratchFilesOverTheMainOnes) {
  const struct {
    bool singleHash;
    bool zirovad;
  } cases[] = {{false, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "single " << c.singleHash << " zirovad " << c.zirovad);
    // Files left by the previous case would otherwise be picked up by this one, for example a
    // scratch hash file in the single-file case.
    Clean();
    auto settings = Defaults();
    settings.singleHashFile = c.singleHash;
    settings.useZirovad = c.zirovad;
    auto files = OpenAndWrite(Files(settings));
    const ControlFilePaths paths = files->paths();
    testbed::WriteAll(WideToUtf8(paths.ignoreBitmap), "ignored clusters");
    files->CommitScratchFiles();
    std::string digests = Records(kBlocks, 32, 0x11);
    // Record 3 starts at byte 3 * 32 = 96, so bytes 96 to 127 hold the new digest and the other
    // fifteen records stay as they were.
    digests.replace(3 * 32, 32, std::string(32, '\x22'));
    EXPECT_TRUE(FileBytes(paths.hash) == digests);
    // With a single hash file the pass writes straight into the main one, so no scratch hash file
    // may appear.
    EXPECT_EQ(FileBytes(paths.scratchHash).has_value(), !c.singleHash);
    if (!c.singleHash) {
      EXPECT_TRUE(FileBytes(paths.scratchHash) == digests);
    }
    EXPECT_TRUE(FileBytes(paths.lsn) == FileBytes(paths.scratchLsn));
    // 77 is 0x4d, stored with the low byte first in bytes 16 to 23.
    EXPECT_EQ(FileBytes(paths.lsn)->substr(16, 8), std::string("\x4d\0\0\0\0\0\0\0", 8));
    // The ignore bitmap exists in each case, but only useZirovad makes the commit copy it.
    EXPECT_EQ(FileBytes(paths.ignoreBitmapLast).has_value(), c.zirovad);
    if (c.zirovad) {
      EXPECT_EQ(FileBytes(paths.ignoreBitmapLast), "ignored clusters");
    }
    EXPECT_FALSE(FileBytes(paths.downloadHash));
    files.reset();
  }
}

// Breaks the three copies at three different steps and checks what each failure leaves: the hash
// and the last ignore bitmap are removed, while the LSN file keeps its old content.
TEST_F(ResumeStateTest, FailedCommitCopiesLeaveNoStaleFile) {
  ControlFilePaths paths;
  {
    auto zirovad = Defaults();
    zirovad.useZirovad = true;
    auto files = OpenAndWrite(Files(zirovad));
    paths = files->paths();
    // Taken before the commit, when only the scratch LSN file holds the value 77, so a partly
    // copied file would differ from it.
    const std::string oldLsn = *FileBytes(paths.lsn);
    testbed::WriteAll(WideToUtf8(paths.ignoreBitmap), "new");
    testbed::WriteAll(WideToUtf8(paths.ignoreBitmapLast), "stale");
    winsim::FaultyFileSystem faulty;
    // All three faults name the ".temp" file, because a copy is built beside its target and
    // renamed over it at the end.
    faulty.Fail(winsim::FileCall::open, 1, EIO, "_hash.bin.temp");
    faulty.Fail(winsim::FileCall::write, 1, EIO, "_lsn.bin.temp");
    faulty.Fail(winsim::FileCall::rename, 1, EACCES, "_ignorebitmap_last.bin.temp ->");
    {
      winsim::ScopedFileSystem scope(faulty);
      files->CommitScratchFiles();
    }
    EXPECT_FALSE(FileBytes(paths.hash));
    EXPECT_TRUE(FileBytes(paths.lsn) == oldLsn);  // whole, never a mix
    EXPECT_FALSE(FileBytes(paths.ignoreBitmapLast));
    // A failed copy must also clean up its own temporary file, whichever step broke.
    for (const std::wstring* path : {&paths.hash, &paths.lsn, &paths.ignoreBitmapLast})
      EXPECT_FALSE(FileBytes(*path + L".temp"));
    const std::string log = LogText();
    EXPECT_NE(log.find("CopyFile Hash scratch to main failed: "), std::string::npos);
    EXPECT_NE(log.find("CopyFile LSN scratch to main failed: "), std::string::npos);
    EXPECT_NE(log.find("Copying failed: "), std::string::npos);
  }
  // The next pass takes the appliance's digests instead of the previous backup's.
  CConfigFile::ReleaseInstance(VolumeId());
  // Remembers where the log ends now, so that the search below sees only lines from the next pass.
  const std::size_t before = LogText().size();
  auto next = Files(Defaults());
  EXPECT_EQ(next->OpenControlFiles(kLsns, kBlocks), 0);
  EXPECT_NE(LogText().substr(before).find("Downloading hash file for "), std::string::npos);
  // The file has its full 512 bytes and none of the 0x11 digests of the earlier backup is left in
  // it.
  EXPECT_TRUE(FileBytes(paths.hash) == Records(kBlocks, 32, 0));
}

// Every control file commit copies through ReplaceFileByCopy: whichever step fails, the flush of the
// new file and a read that breaks part-way included, the old file stays byte for byte.
TEST_F(ResumeStateTest, ACommitCopyThatCannotFinishKeepsTheOldFile) {
  auto files = Files(Defaults());
  const std::wstring from = files->paths().scratchLsn;
  const std::wstring to = files->paths().lsn;
  // 3 << 20 is 3145728 bytes. The faults on the second read and the second write need a copy that
  // takes more than one of each.
  const std::string source(3 << 20, 'n');  // more than one read of the copy's buffer
  testbed::WriteAll(WideToUtf8(from), source);
  testbed::WriteAll(WideToUtf8(to), "old");
  const std::string fromPath = WideToUtf8(from);
  const std::string temp = WideToUtf8(to) + ".temp";
  // Each case installs its fault into a new faulty file system, so call counts start again and no
  // fault carries over to the next case.
  const struct {
    const char* name;
    std::function<void(winsim::FaultyFileSystem&)> inject;
  } cases[] = {
      {"the flush of the new file fails", [&](auto& f) { f.Fail(winsim::FileCall::sync, 1, EIO, temp); }},
      {"a read breaks after part of the source", [&](auto& f) { f.FailAfterPartialRead(2, 4096, EIO, fromPath); }},
      {"a write fails", [&](auto& f) { f.Fail(winsim::FileCall::write, 2, ENOSPC, temp); }},
      {"the rename fails", [&](auto& f) { f.Fail(winsim::FileCall::rename, 1, EACCES, temp); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winsim::FaultyFileSystem faulty;
    winsim::ScopedFileSystem scope(faulty);
    c.inject(faulty);
    EXPECT_NE(ReplaceFileByCopy(from, to), winsim::kErrorSuccess);
    EXPECT_TRUE(FileBytes(to) == "old");  // not printed: the source is megabytes
    EXPECT_FALSE(FileBytes(to + L".temp"));
  }
  // A short read is resumed, not taken for the end.
  {
    winsim::FaultyFileSystem faulty;
    winsim::ScopedFileSystem scope(faulty);
    // The first read returns only 100 bytes. The copy has to go on from offset 100, or the target
    // would end up 100 bytes long.
    faulty.ShortRead(1, 100, fromPath);
    EXPECT_EQ(ReplaceFileByCopy(from, to), winsim::kErrorSuccess);
  }
  EXPECT_TRUE(FileBytes(to) == source);

  // The commit after a pass goes through it: a failed flush keeps the previous backup's LSNs.
  files.reset();
  Clean();
  files = OpenAndWrite(Files(Defaults()));
  // OpenAndWrite changed only the scratch LSN file, so this is still the content from before the
  // pass.
  const std::optional<std::string> oldLsn = FileBytes(files->paths().lsn);
  ASSERT_TRUE(oldLsn);
  {
    winsim::FaultyFileSystem faulty;
    faulty.Fail(winsim::FileCall::sync, 1, EIO, "_lsn.bin.temp");
    winsim::ScopedFileSystem scope(faulty);
    files->CommitScratchFiles();
  }
  EXPECT_TRUE(FileBytes(files->paths().lsn) == oldLsn);
  EXPECT_NE(LogText().find("CopyFile LSN scratch to main failed: "), std::string::npos);
}

// The file holds 20 digests while the bitmap covers 32 blocks: 1 and 3 fit, but block 25 would
// start at byte 800 of a 640-byte file and block 30 lies further out still.
TEST_F(ResumeStateTest, ResetPendingHashesGoesOnAfterAFailingBlock) {
  auto files = Files(Defaults());
  const std::wstring path = files->paths().downloadHash;
  testbed::WriteAll(WideToUtf8(path), Records(20, 32, 0x5A));
  SaveBitmap(files->paths().transferBitmap, 32, {1, 3, 25, 30});
  {
    CHashFile file;
    ASSERT_TRUE(OpenControlFileViews(file, kViewDownloadHash, path));
    EXPECT_FALSE(files->ResetPendingHashes(file, 32));
    EXPECT_TRUE(file.failed());
  }
  // The resets before the failure must reach the file, although the call as a whole reports false.
  EXPECT_TRUE(FileBytes(path) == ZeroAt(Records(20, 32, 0x5A), {1, 3}));
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "Failed to clear read hash in file. (0x"), 1u);
  // Blocks 25 and 30 both fail, but only the first exception is logged, so that one bad file does
  // not fill the log.
  EXPECT_EQ(Count(log, "_444444444444: reset read hash failed. (block: 25) \r\n"), 1u) << log;
  EXPECT_EQ(Count(log, "reset read hash failed. (block: 30)"), 0u);

  // A transfer bitmap that does not load is deleted.
  testbed::WriteAll(WideToUtf8(files->paths().transferBitmap), "torn");
  // A new object is used because the first one is marked as failed from the out-of-range write.
  CHashFile file;
  ASSERT_TRUE(OpenControlFileViews(file, kViewDownloadHash, path));
  EXPECT_FALSE(files->ResetPendingHashes(file, 32));
  EXPECT_FALSE(FileBytes(files->paths().transferBitmap));
  EXPECT_NE(LogText().find(": unable to open bitmap file for fixing: "), std::string::npos);
}

// The system GUID is the appliance's: one that is not a plain file name part reaches no file.
TEST_F(ResumeStateTest, AnUnsafeBaseNameReachesNoFile) {
  std::filesystem::create_directories(Folder() / "sub");
  // This is the path the hash file would get if the GUID were used unchecked, with its slash
  // leading into the subfolder.
  const auto planted = Folder() / "sub" / "evil_aaaaaaaa_1111_2222_3333_444444444444_hash.bin";
  testbed::WriteAll(planted, "kept");
  auto settings = Defaults();
  settings.systemGuid = L"sub/evil";
  auto files = Files(settings);
  EXPECT_TRUE(files->paths().hash.empty());
  files->DiscardControlFiles();
  // Returns 1 because the volume is to be transmitted; the name is not looked at for a volume that
  // is not.
  EXPECT_EQ(files->OpenControlFiles(kLsns, kBlocks), 1);
  EXPECT_FALSE(files->SaveState(true));
  EXPECT_FALSE(files->LoadState());
  files->SaveSnapshotName("name");
  files->CommitScratchFiles();
  EXPECT_EQ(testbed::ReadAll(planted), "kept");
  // The planted file must be the only entry, which also rules out a newly created state, name or
  // scratch file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Folder() / "sub"), {}), 1);
  EXPECT_NE(LogText().find("Control files refused: the volume's base name is not a safe file name part."),
            std::string::npos);
}

}  // namespace
}  // namespace control_test
