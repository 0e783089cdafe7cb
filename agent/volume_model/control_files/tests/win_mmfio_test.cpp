/*
 * Checks CWinMMFIO, a file cursor over a sliding memory-mapped view, on small real files in a
 * temporary folder. The tests open, seek, read and write through it, then take size and content
 * from the file system directly, so the temporary growth after a write at the end can be seen. The
 * file must be back to its true size after the next read, seek or close. Faults are injected
 * through a scoped FaultyFileSystem.
 */
#include "agent/volume_model/control_files/win_mmfio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testbed/files/whole_file.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/files/faulty_file_system.h"

namespace {

// Serves as both the view's alignment and the amount by which a write at the end grows the file.
constexpr std::int64_t kGranularity = 65536;

// Gives -1 when stat fails, so a missing file differs from an empty one.
std::int64_t SizeOf(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// The i / 251 term keeps granules apart. With i * 7 alone the bytes would repeat every 256, and so
// look the same in each granule; with it, bytes 65536 apart differ by 5 or 6.
std::string Pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

class CWinMMFIOTest : public ::testing::Test {
 protected:
  // Writes the whole file anew, so a reused name such as "grow.bin" starts from the given bytes
  // again.
  std::filesystem::path File(const std::string& name, const std::string& bytes) {
    std::filesystem::path path = dir_.path() / name;
    testbed::WriteAll(path, bytes);
    return path;
  }
  testbed::TempDir dir_{"win_mmfio"};
};

TEST_F(CWinMMFIOTest, SeekIsValidOnlyInsideTheFile) {
  const auto path = File("a.bin", std::string(100, 'a'));
  CWinMMFIO io;
  ASSERT_TRUE(io.open(path.wstring(), true));
  EXPECT_EQ(io.openCount(), 1);
  EXPECT_TRUE(io.seek(99));
  for (std::int64_t bad : {std::int64_t{100}, std::int64_t{-1}}) {
    EXPECT_FALSE(io.seek(bad)) << bad;
    EXPECT_EQ(io.errorText(), L"Seek request lies outside file boundary.");
  }
  EXPECT_FALSE(io.open(path.wstring(), true));
  EXPECT_EQ(io.errorText(), L"Close previous file before opening another.");
  char byte = 0;
  // The refused second open left the first file usable.
  ASSERT_TRUE(io.seek(99));
  EXPECT_EQ(io.read(&byte, 1), 1u);
  // The position is now 100. A seek to there is refused, but a read just finds nothing left.
  EXPECT_EQ(io.read(&byte, 1), 0u);  // at the end
}

TEST_F(CWinMMFIOTest, AWriteReachingTheEndGrowsTheFileUntilTheNextReadSeekOrClose) {
  const std::string record(32, 'r');
  struct Case {
    const char* what;
    std::int64_t writeAt;
    std::int64_t finalSize;
    int cutBy;  // 0 close, 1 seek, 2 read
  } cases[] = {
      {"ending at the end, cut by close", 32, 64, 0},
      {"ending at the end, cut by seek", 32, 64, 1},
      {"ending past the end, cut by read", 48, 80, 2},
  };
  for (const auto& c : cases) {
    const auto path = File("grow.bin", std::string(64, '\0'));
    CWinMMFIO io;
    ASSERT_TRUE(io.open(path.wstring(), true)) << c.what;
    ASSERT_TRUE(io.seek(c.writeAt));
    ASSERT_EQ(io.write(record.data(), record.size()), record.size()) << c.what;
    // A write of 32 bytes at 32 ends at 64 and leaves 65600 bytes on disk; one at 48 ends at 80
    // and leaves 65616.
    EXPECT_EQ(SizeOf(path), c.writeAt + 32 + kGranularity) << c.what;
    char byte;
    switch (c.cutBy) {
      case 0:
        io.close();
        break;
      case 1:
        EXPECT_TRUE(io.seek(0));
        break;
      default:
        // The cut comes before the read, so the position is at the end and none of the spare bytes
        // are returned.
        EXPECT_EQ(io.read(&byte, 1), 0u);
    }
    EXPECT_EQ(SizeOf(path), c.finalSize) << c.what;
    io.close();
    std::string want = std::string(64, '\0');
    // Keeps the zeros before the write: 32 of them, or 48 when the record runs past the old end
    // and replaces its last 16 bytes.
    want.resize(static_cast<std::size_t>(c.writeAt));
    EXPECT_EQ(testbed::ReadAll(path), want + record) << c.what;
  }
  // A write inside the file changes nothing of its size.
  const auto path = File("inside.bin", std::string(64, '\0'));
  CWinMMFIO io;
  ASSERT_TRUE(io.open(path.wstring(), true));
  ASSERT_EQ(io.write(record.data(), 16), 16u);
  EXPECT_EQ(SizeOf(path), 64);
}

TEST_F(CWinMMFIOTest, AFileOfZeroBytesIsRefused) {
  const std::filesystem::path missing = dir_.path() / "made.bin";
  const std::filesystem::path empty = File("empty.bin", "");
  for (const auto& path : {missing, empty}) {
    CWinMMFIO io;
    // Even a read-only open creates the missing file.
    EXPECT_FALSE(io.open(path.wstring(), false));
    EXPECT_EQ(io.errorText(), L"Cannot open zero byte file.");
    // The refusal comes from the size check and not from a failed call, so there is no system
    // error code.
    EXPECT_EQ(io.lastError(), 0u);
    EXPECT_FALSE(io.isOpen());
    EXPECT_EQ(SizeOf(path), 0);  // left behind, as OPEN_ALWAYS makes it
  }
}

TEST_F(CWinMMFIOTest, ReadsAndWritesSlideTheViewAcrossGranules) {
  const std::string content = Pattern(3 * kGranularity + 100);
  const auto path = File("big.bin", content);
  CWinMMFIO reader;
  CWinMMFIO writer;
  ASSERT_TRUE(reader.open(path.wstring(), false));
  ASSERT_TRUE(writer.open(path.wstring(), true));
  // The reads cross the first boundary in the middle, cross the second after one byte, end exactly
  // at the end of the file, and then go back to the start.
  for (std::int64_t at : {kGranularity - 16, 2 * kGranularity - 1, 3 * kGranularity + 68, std::int64_t{0}}) {
    char record[32];
    ASSERT_TRUE(reader.seek(at));
    ASSERT_EQ(reader.read(record, sizeof record), sizeof record) << at;
    EXPECT_EQ(std::string(record, sizeof record), content.substr(static_cast<std::size_t>(at), 32)) << at;
  }
  char rest[200];
  ASSERT_TRUE(reader.seek(3 * kGranularity + 90));
  // The file ends at offset 100 of its last granule, and the read starts at 90.
  EXPECT_EQ(reader.read(rest, sizeof rest), 10u);  // only what the file holds
  // The other view sees a write across a granule boundary at once.
  const std::string across(40, 'w');
  // Twenty bytes fall on each side of the boundary, so both the write and the read must remap
  // halfway. Nothing is flushed in between.
  ASSERT_TRUE(writer.seek(2 * kGranularity - 20));
  ASSERT_EQ(writer.write(across.data(), across.size()), across.size());
  char seen[40];
  ASSERT_TRUE(reader.seek(2 * kGranularity - 20));
  ASSERT_EQ(reader.read(seen, sizeof seen), sizeof seen);
  EXPECT_EQ(std::string(seen, sizeof seen), across);
}

TEST_F(CWinMMFIOTest, FailuresOfTheFileLeaveTheirText) {
  const auto path = File("f.bin", std::string(64, '\0'));
  winsim::FaultyFileSystem faulty;
  winsim::ScopedFileSystem scope(faulty);
  CWinMMFIO io;
  faulty.Fail(winsim::FileCall::open, 1, EACCES);
  EXPECT_FALSE(io.open(path.wstring(), true));
  EXPECT_EQ(io.errorText(), L"Error encountered during file open.");
  EXPECT_EQ(io.lastError(), 5u);
  // A failed open leaves the object closed, so the same object can try again.
  ASSERT_TRUE(io.open(path.wstring(), true));
  faulty.Fail(winsim::FileCall::truncate, 1, ENOSPC);
  const char record[32] = {1};
  // The write would end at 64, the size of the file, so it has to grow the file first, and that is
  // the call set to fail.
  ASSERT_TRUE(io.seek(32));
  EXPECT_EQ(io.write(record, sizeof record), 0u);
  EXPECT_EQ(io.errorText(), L"Failed to set end of file.");
  EXPECT_EQ(SizeOf(path), 64);
  // The view still covers the file as it is.
  ASSERT_TRUE(io.seek(0));
  // Ends at 32, inside the file, so it needs no growth.
  EXPECT_EQ(io.write(record, sizeof record), sizeof record);
}

}  // namespace
