// Remote garbage cleaning against the appliance stand-in through the real pool: merged batches, the
// batch limit on the clock seam, and the rule that a punched block never keeps a non-zero digest in
// the compared hash file, whether the batch fails or is cancelled (and the job then commits), the
// process dies in it, or the job never commits.
#include "agent/transfer/control_state/remote_garbage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "agent/transfer/control_state/tests/control_state_fixture.h"
#include "common/config/config_file.h"
#include "common/text/text_convert.h"
#include "protocol/buffers/buffer_manager.h"
#include "testbed/files/whole_file.h"
#include "winsim/clock/clock.h"

namespace control_test {
namespace {

using testbed::Reaction;

class RemoteGarbageTest : public ControlStateTest {
 protected:
  // Opens the volume's files over a hash file whose digests are `fill` but zero at `zero`.
  std::unique_ptr<TransmitterControlFiles> Open(std::int64_t blocks, std::uint64_t start, bool singleHash,
                                                const std::set<std::int64_t>& zero = {},
                                                std::shared_ptr<BufferManager> pool = nullptr) {
    // Does not go through Files, because the crash test needs a pool other than the fixture's and
    // one snapshot record is enough here.
    auto settings = Defaults(start);
    settings.singleHashFile = singleHash;
    snapshots_.assign(1, SnapshotInfo{});
    auto files = std::make_unique<TransmitterControlFiles>(settings, &snapshots_, pool ? pool : pool_);
    // Written before the open and with exactly one digest per block, so that the pass takes this
    // file and does not download one. The fill 0x33 makes each block outside zero look as if it
    // had been sent.
    testbed::WriteAll(WideToUtf8(files->paths().hash), ZeroAt(Records(blocks, 32, 0x33), zero));
    // One LSN record is the least that works, as a file of zero bytes cannot be mapped. Callers
    // must check for null.
    if (files->OpenControlFiles(1, blocks) != 0) return nullptr;
    return files;
  }
  // Copies the list inside WithState, so that the result can be read while the appliance goes on.
  std::vector<rezeze::PunchMany> Requests() {
    return appliance_->WithState([](testbed::ManagerState& s) { return s.punchManyRequests; });
  }
  static std::int64_t BlocksOf(const rezeze::PunchMany& request) {
    // Counts blocks and not elements, since one element can cover a long run of merged blocks.
    std::int64_t blocks = 0;
    for (const auto& element : request.elements) blocks += element.length / kBlock;
    return blocks;
  }
  // Every block any punchMany request named (punched, or maybe punched) reads a zero digest in the
  // compared hash file on disk: the hash file in both modes.
  void ExpectPunchedBlocksHaveZeroDigests(const TransmitterControlFiles& files, std::uint64_t start) {
    const std::string hash = testbed::ReadAll(WideToUtf8(files.paths().hash));
    std::size_t named = 0;
    for (const auto& request : Requests())
      for (const auto& element : request.elements)
        for (std::int64_t at = element.offset; at < element.offset + element.length; at += kBlock) {
          // Turns an appliance offset back into a block number: with start 65536, offset 720896 is
          // block 10, whose digest is at byte 320.
          const auto block = static_cast<std::size_t>((at - static_cast<std::int64_t>(start)) / kBlock);
          ++named;
          ASSERT_EQ(hash.substr(block * 32, 32), std::string(32, '\0')) << "block " << block;
        }
    // Without a named block the loops would pass having checked nothing.
    EXPECT_GT(named, 0u);
  }
};

TEST_F(RemoteGarbageTest, AdjacentBlocksMergeAndOnlyNonZeroDigestsAreGarbage) {
  // The last start, 4096, is no multiple of the block size: it must draw a warning, yet the blocks
  // are punched all the same.
  const struct {
    bool singleHash;
    std::uint64_t start;
  } cases[] = {{false, 3 * kBlock}, {true, 3 * kBlock}, {false, 4096}};
  for (const auto& [singleHash, start] : cases) {
    SCOPED_TRACE(testing::Message() << "single " << singleHash << " start " << start);
    Clean();
    const std::size_t logStart = LogText().size();
    auto files = Open(16, start, singleHash, {11});
    ASSERT_TRUE(files);
    // Two bytes are 16 bits, all set; the loop below then clears the blocks that are no longer in
    // use.
    CChunkBitmap used(2, true);
    for (std::int64_t block : {5, 6, 7, 9, 11}) used.BitmapClear(block);  // 11 has a zero digest
    RemoteGarbageCleaner cleaner(*files, [] { return false; });
    EXPECT_EQ(cleaner.CleanRemoteGarbage(used, 16), 0);
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Blocks 5, 6 and 7 merge into one hole of 3 * 65536 = 196608 bytes. Block 8 is in use and
    // ends the run, 9 stands alone, and 11 is left out because its digest is already zero.
    ASSERT_EQ(requests[0].elements.size(), 2u);
    EXPECT_EQ(requests[0].volumeId, VolumeId());
    EXPECT_EQ(requests[0].elements[0].offset, static_cast<std::int64_t>(5 * kBlock + start));
    EXPECT_EQ(requests[0].elements[0].length, 196608);
    EXPECT_EQ(requests[0].elements[1].offset, static_cast<std::int64_t>(9 * kBlock + start));
    EXPECT_EQ(requests[0].elements[1].length, 65536);
    // Block 11 is in the list because it was zero from the start, not because it was punched.
    const std::string expected = ZeroAt(Records(16, 32, 0x33), {5, 6, 7, 9, 11});
    EXPECT_TRUE(FileBytes(files->paths().hash) == expected);
    // In single-hash mode there is no scratch hash file to compare.
    if (!singleHash) {
      EXPECT_TRUE(FileBytes(files->paths().scratchHash) == expected);
    }
    const std::string log = LogText().substr(logStart);
    EXPECT_NE(log.find("Perform \"punchMany\" call for 2 holes, covered 4 blocks\r\n"), std::string::npos);
    EXPECT_NE(log.find("Garbage blocks successfully cleaned\r\n"), std::string::npos);
    // Compares two truth values, so the warning must appear for a misaligned start and must be
    // missing for an aligned one.
    EXPECT_EQ(log.find("WARN: Offset of system volume is not aligned by block_size. \r\n") != std::string::npos,
              start % kBlock != 0) << log;
  }
}

TEST_F(RemoteGarbageTest, ExactlyOneBatchIsSentThenAnEmptyOne) {
  auto files = Open(RemoteGarbageCleaner::kFirstBatchLimit, 0, false);
  ASSERT_TRUE(files);
  // 128 bytes with no bit set: all 1024 blocks are garbage, exactly the first batch limit.
  CChunkBitmap used(RemoteGarbageCleaner::kFirstBatchLimit / 8, false);
  RemoteGarbageCleaner cleaner(*files, [] { return false; });
  EXPECT_EQ(cleaner.CleanRemoteGarbage(used, RemoteGarbageCleaner::kFirstBatchLimit), 0);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(BlocksOf(requests[0]), 1024);
  EXPECT_EQ(requests[0].elements.size(), 1u);
  // The batch goes out when it reaches the limit, and the rest is sent at the end of the pass even
  // though nothing is left in it. A pass that finds no garbage at all makes no call, as the next
  // test shows.
  EXPECT_TRUE(requests[1].elements.empty());
}

TEST_F(RemoteGarbageTest, NoGarbageMakesNoCallAndNoHashChange) {
  auto files = Open(16, 0, false, {4});
  ASSERT_TRUE(files);
  CChunkBitmap used(2, true);
  used.BitmapClear(4);  // unused, but its digest is zero
  RemoteGarbageCleaner cleaner(*files, [] { return false; });
  EXPECT_EQ(cleaner.CleanRemoteGarbage(used, 16), 0);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(FileBytes(files->paths().hash) == ZeroAt(Records(16, 32, 0x33), {4}));
  EXPECT_TRUE(FileBytes(files->paths().scratchHash) == FileBytes(files->paths().hash));
  EXPECT_NE(LogText().find("No garbage blocks found\r\n"), std::string::npos);
}

TEST_F(RemoteGarbageTest, BatchLimitFollowsTheAnswerTimes) {
  // 11364 blocks, one term for each expected batch; the bitmap below rounds this up to 1421 bytes.
  const std::int64_t blocks = 1024 + 2048 + 4096 + 2048 + 2048 + 100;
  auto files = Open(blocks, 0, false);
  ASSERT_TRUE(files);
  winsim::ManualClock clock;
  // The hook moves the clock while the call is being answered, so the cleaner measures that time
  // without real waiting. 10 s doubles 1024 to 2048 and then to 4096, 200 s halves it to 2048, and
  // 60 s keeps it. The fifth answer takes no time, and the last batch holds the 100 blocks that
  // remain.
  for (int seconds : {10, 10, 200, 60})
    appliance_->Script("punchMany", Reaction::Hook([&clock, seconds] { clock.Advance(std::chrono::seconds(seconds)); }));
  CChunkBitmap used((blocks + 7) / 8, false);
  RemoteGarbageCleaner cleaner(*files, [] { return false; });
  EXPECT_EQ(cleaner.CleanRemoteGarbage(used, blocks), 0);
  std::vector<std::int64_t> sizes;
  for (const auto& request : Requests()) sizes.push_back(BlocksOf(request));
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{1024, 2048, 4096, 2048, 2048, 100}));
}

TEST_F(RemoteGarbageTest, BatchLimitBounds) {
  // Both thresholds are exclusive: 30 s and 120 s keep the limit, 29 s doubles it and 121 s halves
  // it. Results are clamped, not refused: 16 halves to 8 and becomes 10, and 1092267 doubles to
  // 2184534, one over the maximum, and becomes 2184533.
  const struct {
    std::uint32_t limit;
    std::int64_t seconds;
    std::uint32_t next;
  } rows[] = {
      {1024, 0, 2048},     {1024, 29, 2048},    {1024, 30, 1024},          {1024, 120, 1024},
      {1024, 121, 512},    {16, 500, 10},       {10, 500, 10},             {11, 121, 10},
      {2097152, 0, 2184533}, {2184533, 1, 2184533}, {1092267, 0, 2184533},
  };
  for (const auto& row : rows)
    EXPECT_EQ(NextPunchBatchLimit(row.limit, row.seconds), row.next) << row.limit << " after " << row.seconds << " s";
}

// The ways a pass can end after blocks were punched; in kNotCommitted cleaning succeeds but the
// scratch files are never committed.
enum class Ending { kFailedBatch, kCancelled, kCrashed, kNotCommitted };

TEST_F(RemoteGarbageTest, PunchedBlocksNeverKeepTheirDigests) {
  // Enough for two batches: 1024 blocks first, then at most 1976 more, which fit the doubled limit
  // of 2048.
  const std::int64_t blocks = 3000;
  const std::uint64_t start = kBlock;
  for (bool singleHash : {false, true}) {
    for (Ending ending : {Ending::kFailedBatch, Ending::kCancelled, Ending::kCrashed, Ending::kNotCommitted}) {
      SCOPED_TRACE(testing::Message() << "single " << singleHash << " ending " << static_cast<int>(ending));
      Clean();
      CChunkBitmap used((blocks + 7) / 8, false);
      used.SetRange(0, std::int64_t{10});
      // Atomic because the appliance's hook sets it while the cleaner's thread is waiting for the
      // answer and will read it next.
      std::atomic<bool> cancelled{false};
      ControlFilePaths paths;
      if (ending == Ending::kCrashed) {
        // The child cleans with connections of its own; the appliance ends it inside its first call,
        // after the punch and before the answer.
        static std::atomic<pid_t> child{0};
        // The variable is static and still holds the pid of the previous round; left alone, the
        // hook would signal that process and not the new child.
        child = 0;
        // The call can arrive before the parent has stored the pid, so the hook waits for it to
        // become non-zero.
        appliance_->Script("punchMany", Reaction::Hook([] {
          while (child.load() == 0) std::this_thread::yield();
          ::kill(child.load(), SIGKILL);
        }));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          // After the fork the child shares the parent's sockets, so it builds a pool with a
          // connection of its own and leaves the fixture's alone.
          auto own = std::make_shared<BufferManager>();
          auto settings = Settings(appliance_->AgentPort());
          own->AddBuffer(std::make_unique<AsyncOverLapped>([settings] { return settings->Get()->CreateBackupAgentClient(); }));
          auto files = Open(blocks, start, singleHash, {}, own);
          // Should the cleaning return, the child leaves with exit code 3 and the parent's check
          // for SIGKILL fails. _exit keeps it from running the test framework's cleanup a second
          // time.
          if (files) RemoteGarbageCleaner(*files, [] { return false; }).CleanRemoteGarbage(used, blocks);
          ::_exit(3);
        }
        child = pid;
        int status = 0;
        // Waits until the child is dead, so that its files no longer change when they are read.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        paths = Files(Defaults(start))->paths();
      } else {
        if (ending == Ending::kFailedBatch) {
          // The first batch gets an ordinary answer, so the failure hits the second one, when
          // blocks have already been punched.
          appliance_->Script("punchMany", Reaction{});
          appliance_->Script("punchMany", Reaction::Invalid(1, "disk full"));
        }
        // The cancel is raised inside the first call: that batch is still punched, and the cleaner
        // notices only when it asks before the next block.
        if (ending == Ending::kCancelled)
          appliance_->Script("punchMany", Reaction::Hook([&cancelled] { cancelled = true; }));
        auto files = Open(blocks, start, singleHash);
        ASSERT_TRUE(files);
        paths = files->paths();
        RemoteGarbageCleaner cleaner(*files, [&cancelled] { return cancelled.load(); });
        const int result = cleaner.CleanRemoteGarbage(used, blocks);
        // A cancelled pass is no failure and returns 0; only the refused batch gives 1.
        EXPECT_EQ(result, ending == Ending::kFailedBatch ? 1 : 0);
        if (ending == Ending::kFailedBatch || ending == Ending::kCancelled) {
          // The pass goes on and the job commits: the scratch copy replaces the main hash file.
          ExpectPunchedBlocksHaveZeroDigests(*files, start);
          files->CommitScratchFiles();
        }
        files.reset();
        if (ending == Ending::kNotCommitted) {
          // The next pass starts from the main hash file.
          CConfigFile::ReleaseInstance(VolumeId());
          // Opening again without a resume must not bring an old digest back into the main file.
          ASSERT_EQ(Files(Defaults(start))->OpenControlFiles(1, blocks), 0);
        }
      }
      auto requests = Requests();
      ASSERT_FALSE(requests.empty());
      if (ending == Ending::kFailedBatch) {
        EXPECT_EQ(requests.size(), 2u);
      }
      if (ending == Ending::kCancelled) {
        ASSERT_EQ(requests.size(), 2u);  // the first batch, then the empty rest
        EXPECT_TRUE(requests[1].elements.empty());
      }
      // Reads the main hash file from disk through a new object, so nothing held in memory by the
      // finished pass can hide a digest left behind.
      ExpectPunchedBlocksHaveZeroDigests(*Files(Defaults(start)), start);
      // A block no request named keeps its digest.
      if (ending == Ending::kCancelled || ending == Ending::kCrashed) {
        // The last digest, block 2999 at byte 95968. After a cancel or a crash only the first
        // batch was named, far from the end; in the other endings the second batch reaches this
        // block.
        EXPECT_EQ(testbed::ReadAll(WideToUtf8(paths.hash)).substr(blocks * 32 - 32), std::string(32, '\x33'));
      }
      // The next round uses the same volume id and must not find this round's state instance.
      CConfigFile::ReleaseInstance(VolumeId());
    }
  }
}

}  // namespace
}  // namespace control_test
