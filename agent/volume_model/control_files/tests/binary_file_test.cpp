/*
 * Drives the record queue and file views behind CHashFile and CLsnFile against real files in the
 * log capture's folder. The usual path is to make a zero-filled file, open views on it, queue
 * records, call BeginFlush to hand over the filled queue and CompleteFlush to write it out, then
 * compare through ReadRecord, MatchesRecord or the raw bytes. A new flush cannot begin until the
 * previous one has completed. Failures come from a FaultyFileSystem put in scope over the current
 * one, or from SetFailed.
 */
#include "agent/volume_model/control_files/binary_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <latch>
#include <string>
#include <thread>

#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "winsim/files/faulty_file_system.h"

namespace {

// Consecutive bytes from the seed, so different seeds give different hashes and none is all zero:
// Digest(1) is 1, 2, 3 and so on, and even Digest(0) is zero in its first byte alone. That matters
// because a zero record never matches.
CHash Digest(unsigned char seed) {
  CHash hash;
  for (std::size_t i = 0; i < CHash::kWidth; ++i) hash.bytes[i] = static_cast<unsigned char>(seed + i);
  return hash;
}

std::string Str(const CHash& hash) { return std::string(hash.bytes.begin(), hash.bytes.end()); }

class CBinaryFileTest : public ::testing::Test {
 protected:
  // A control file of `records` zero records of `width` bytes in the agent folder.
  std::wstring MakeFile(const std::string& name, std::size_t records, std::size_t width) {
    // The file gets its full size up front, since opening refuses a file of zero bytes and a
    // record number past the size cannot be read.
    testbed::WriteAll(log_.folder() / name, std::string(records * width, '\0'));
    return (log_.folder() / name).wstring();
  }
  std::string Bytes(const std::string& name) const { return testbed::ReadAll(log_.folder() / name); }

  testbed::LogCapture log_;
};

TEST_F(CBinaryFileTest, InitializeTwiceThrowsTheClassText) {
  CHashFile hashes;
  CLsnFile lsns;
  std::string error;
  EXPECT_TRUE(hashes.tryInitialize(error));
  EXPECT_TRUE(lsns.initialize());
  // A second call reports through the string instead of throwing, and the text carries the
  // template arguments, so the two instantiations give different messages.
  EXPECT_FALSE(hashes.tryInitialize(error));
  EXPECT_EQ(error, "CBinaryFile<class CHash,unsigned char *>::initialize: Was already initialized.");
  EXPECT_FALSE(lsns.tryInitialize(error));
  EXPECT_EQ(error, "CBinaryFile<class CLSN,__int64>::initialize: Was already initialized.");
}

TEST_F(CBinaryFileTest, TheLastRecordQueuedForANumberWins) {
  const std::wstring path = MakeFile("h.bin", 16, CHash::kWidth);
  CHashFile file;
  ASSERT_TRUE(OpenControlFileViews(file, kViewScratchHashWrite, path));
  // Starts as true so that the check after the first QueueRecord proves the call clears it.
  bool full = true;
  ASSERT_TRUE(file.QueueRecord(5, Digest(1), full));
  EXPECT_FALSE(full);
  ASSERT_TRUE(file.QueueRecord(9, Digest(7).bytes.data(), full));  // the element-type form
  // Record 5 is queued again while its first value still waits, so one flush carries both and must
  // leave Digest(2) in the file.
  ASSERT_TRUE(file.QueueRecord(5, Digest(2), full));
  ASSERT_TRUE(file.BeginFlush());
  ASSERT_TRUE(file.CompleteFlush(nullptr, nullptr));
  CHash stored;
  ASSERT_TRUE(file.ReadRecord(5, stored));
  EXPECT_EQ(stored, Digest(2));
  // The raw file is compared as well: record 5 starts at byte 160 and record 9 at byte 288, and
  // the records before 5 must still be zero.
  const std::string bytes = Bytes("h.bin");
  ASSERT_EQ(bytes.size(), 16 * CHash::kWidth);
  EXPECT_EQ(bytes.substr(5 * 32, 32), Str(Digest(2)));
  EXPECT_EQ(bytes.substr(9 * 32, 32), Str(Digest(7)));
  EXPECT_EQ(bytes.substr(0, 5 * 32), std::string(5 * 32, '\0'));

  // Matching: equal and not all zero; a zero record never matches, nor a record past the file.
  EXPECT_TRUE(file.MatchesRecord(5, Digest(2)));
  // Record 5 first held Digest(1) in the queue, so a match here would mean the older value had
  // survived.
  EXPECT_FALSE(file.MatchesRecord(5, Digest(1)));
  EXPECT_FALSE(file.MatchesRecord(0, CHash{}));
  EXPECT_FALSE(file.MatchesRecord(16, CHash{}));
  EXPECT_FALSE(file.ReadRecord(16, stored));
  EXPECT_EQ(file.DescribeFiles(), L"read: " + path + L" write: " + path);
}

TEST_F(CBinaryFileTest, LsnRecordsAreLittleEndianAndZeroNeverMatches) {
  const std::wstring path = MakeFile("l.bin", 4, CLSN::kWidth);
  CLsnFile file;
  ASSERT_TRUE(OpenControlFileViews(file, kViewLsnRead, path));
  // WriteRecord goes round the queue: the bytes are in the file without BeginFlush or
  // CompleteFlush.
  ASSERT_TRUE(file.WriteRecord(1, std::int64_t{0x0102030405060708}));
  ASSERT_TRUE(file.WriteRecord(3, std::int64_t{-2}));
  EXPECT_EQ(Bytes("l.bin").substr(8, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  // Minus 2 is seven ff bytes and one fe, and the fe is the low byte, so it comes first at byte
  // 24.
  EXPECT_EQ(Bytes("l.bin").substr(24, 8), std::string(8, '\xff').replace(0, 1, "\xfe"));
  EXPECT_TRUE(file.MatchesRecord(3, std::int64_t{-2}));
  EXPECT_FALSE(file.MatchesRecord(0, std::int64_t{0}));
}

TEST_F(CBinaryFileTest, AFullQueueBlocksTheNextProducerUntilBeginFlush) {
  // One record more than a queue holds, so the blocked producer's record also has a place in the
  // file.
  const std::wstring path = MakeFile("q.bin", CHashFile::kQueueRecords + 1, CHash::kWidth);
  CHashFile file;
  ASSERT_TRUE(OpenControlFileViews(file, kViewScratchHashWrite, path));
  bool full = false;
  // Stops one short of the capacity, because full must stay false until the very record that fills
  // the queue.
  for (std::int64_t n = 0; n + 1 < static_cast<std::int64_t>(CHashFile::kQueueRecords); ++n) {
    ASSERT_TRUE(file.QueueRecord(n, Digest(1), full));
    ASSERT_FALSE(full) << n;
  }
  ASSERT_TRUE(file.QueueRecord(CHashFile::kQueueRecords - 1, Digest(1), full));
  EXPECT_TRUE(full);  // the 32768th

  // The latch shows that the producer is running before the sleep starts; otherwise the check
  // below could pass just because the thread had not begun.
  std::latch started(1);
  std::atomic<bool> returned{false};
  // A plain bool is enough here, as it is read after the join; returned is atomic because it is
  // read while the producer may still run.
  bool result = false;
  std::thread producer([&] {
    started.count_down();
    bool f = false;
    result = file.QueueRecord(CHashFile::kQueueRecords, Digest(3), f);
    returned = true;
  });
  started.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong early return
  EXPECT_FALSE(returned.load());
  // Handing over the full queue gives the waiting producer an empty one. Without this call the
  // join below would never return.
  ASSERT_TRUE(file.BeginFlush());
  producer.join();
  EXPECT_TRUE(result);
  EXPECT_FALSE(file.BeginFlush());  // the previous flush is not completed

  // Sizes are in bytes: 32768 / 8 + 1 is 4097, which gives the bit for record 32768 a place. The
  // second argument is the starting value of the bits.
  CChunkBitmap toSend(CHashFile::kQueueRecords / 8 + 1, true);
  CChunkBitmap sent(CHashFile::kQueueRecords / 8 + 1, false);
  ASSERT_TRUE(file.CompleteFlush(&toSend, &sent));
  EXPECT_FALSE(file.CompleteFlush(&toSend, &sent));  // none pending
  EXPECT_EQ(sent.Count(), static_cast<std::int64_t>(CHashFile::kQueueRecords));
  // Each record written has its bit cleared in toSend and set in sent, so the two counts mirror
  // each other.
  EXPECT_EQ(toSend.Count(), toSend.GetSize() - static_cast<std::int64_t>(CHashFile::kQueueRecords));
  EXPECT_FALSE(sent.Get(CHashFile::kQueueRecords));  // still queued in the active queue
  // This second flush carries the one record that the blocked producer queued.
  ASSERT_TRUE(file.BeginFlush());
  ASSERT_TRUE(file.CompleteFlush(&toSend, &sent));
  EXPECT_TRUE(sent.Get(CHashFile::kQueueRecords));
  EXPECT_TRUE(file.MatchesRecord(CHashFile::kQueueRecords, Digest(3)));
}

TEST_F(CBinaryFileTest, FlushMakesRecordsDurableAndVisibleToAnotherProcess) {
  const std::wstring path = MakeFile("d.bin", 64, CHash::kWidth);
  winsim::FaultyFileSystem faulty;
  winsim::ScopedFileSystem scope(faulty);
  CHashFile file;
  ASSERT_TRUE(OpenControlFileViews(file, kViewScratchHashWrite, path));
  bool full;
  // Records 0, 3, 6 up to 63 are queued, 22 in all; the ones between stay zero and are checked as
  // such by the child.
  for (std::int64_t n = 0; n < 64; n += 3) ASSERT_TRUE(file.QueueRecord(n, Digest(static_cast<unsigned char>(n)), full));
  ASSERT_TRUE(file.BeginFlush());
  ASSERT_TRUE(file.CompleteFlush(nullptr, nullptr));
  // The whole batch costs one sync, not one for each record.
  EXPECT_EQ(faulty.Count(winsim::FileCall::sync), 1u);

  const std::string name = (log_.folder() / "d.bin").string();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child opens its own descriptor, so it reads the file and not the parent's views. It leaves
  // through _exit to skip the parent's test and cleanup code, and codes 2 and 3 tell a short read
  // from a wrong record.
  if (child == 0) {
    int fd = ::open(name.c_str(), O_RDONLY);
    unsigned char record[32];
    for (std::int64_t n = 0; n < 64; ++n) {
      if (::pread(fd, record, 32, n * 32) != 32) _exit(2);
      CHash want = n % 3 == 0 ? Digest(static_cast<unsigned char>(n)) : CHash{};
      if (CHash::FromBytes(record) != want) _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A failed flush to the disk keeps the records queued, and no second flush begins over them.
  ASSERT_TRUE(file.QueueRecord(1, Digest(9), full));
  ASSERT_TRUE(file.BeginFlush());
  // The count runs from this call, so the next sync fails although one has already succeeded.
  faulty.Fail(winsim::FileCall::sync, 1, EIO);
  CChunkBitmap sent(8, false);
  EXPECT_FALSE(file.CompleteFlush(nullptr, &sent));
  EXPECT_EQ(sent.Count(), 0);
  EXPECT_FALSE(file.BeginFlush());
}

TEST_F(CBinaryFileTest, AFailedFileWakesAndRefusesProducers) {
  const std::wstring path = MakeFile("f.bin", 8, CLSN::kWidth);
  CLsnFile file;
  ASSERT_TRUE(OpenControlFileViews(file, kViewScratchLsnWrite, path));
  bool full = false;
  // The same number is queued each time, yet the queue still fills: a repeated number takes a slot
  // of its own.
  for (std::size_t n = 0; n < CLsnFile::kQueueRecords; ++n) ASSERT_TRUE(file.QueueRecord(1, std::int64_t{7}, full));
  ASSERT_TRUE(full);
  std::latch started(3);
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < 3; ++i)
    producers.emplace_back([&] {
      // The countdown comes before QueueRecord, so SetFailed may arrive before or after a producer
      // starts to wait. Either way the producer must be refused.
      started.count_down();
      bool f;
      if (!file.QueueRecord(2, std::int64_t{8}, f)) ++refused;
    });
  started.wait();
  file.SetFailed();
  for (auto& t : producers) t.join();
  EXPECT_EQ(refused.load(), 3);
  EXPECT_FALSE(file.QueueRecord(3, std::int64_t{9}, full));
  EXPECT_FALSE(file.BeginFlush());
}

TEST_F(CBinaryFileTest, OpenFailuresAreLoggedAndReported) {
  std::wstring report;
  auto keep = [&](const std::wstring& text) { report = text; };
  // Nothing has been written under this name; the open creates the file empty and then refuses it.
  const std::wstring empty = (log_.folder() / "empty.bin").wstring();
  CHashFile file;
  EXPECT_FALSE(OpenControlFileViews(file, kViewHashRead, empty, keep));
  EXPECT_EQ(report, L"Failed to open m_mmfRead hash bin: read: -. write: " + empty);
  EXPECT_EQ(log_.Count("General mmf hash error."), 0u);  // a zero-byte file sets no error code
  // Initialised already: the text of the exception is the error line.
  EXPECT_FALSE(OpenControlFileViews(file, kViewHashRead, empty, keep));
  EXPECT_EQ(log_.Count("ERROR: CBinaryFile<class CHash,unsigned char *>::initialize: Was already initialized. \r\n"), 1u);

  const std::wstring path = MakeFile("denied.bin", 4, CHash::kWidth);
  winsim::FaultyFileSystem faulty;
  winsim::ScopedFileSystem scope(faulty);
  // The first open succeeds and the second fails, so one view is already open at the failure, and
  // the object must still end up not open. EACCES is logged as Win32 code 5.
  faulty.Fail(winsim::FileCall::open, 2, EACCES);  // the reader view
  CHashFile other;
  EXPECT_FALSE(OpenControlFileViews(other, kViewDownloadHash, path, keep));
  EXPECT_EQ(log_.Count("ERROR: General mmf hash error. (0x00000005) \r\n"), 1u);
  EXPECT_EQ(report, L"Failed to open download hash bin: read: " + path + L" write: " + path);
  EXPECT_FALSE(other.isOpen());
}

}  // namespace
