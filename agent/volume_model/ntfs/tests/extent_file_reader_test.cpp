/*
 * Checks a reader that maps file offsets through a list of extents onto a volume, and the window
 * cache that serves reads from such a source. The fixture installs a machine in a temporary root
 * and finds the volume name of C:. Most tests then take a shadow copy, open its device, and
 * compare what the reader returns with bytes taken straight from the copy's image file or with the
 * output of command-line tools. The reader is given a pointer to the volume handle, so the handle
 * is declared first and outlives it. The cache tests need no machine and use a lambda as their
 * source.
 */
#include "agent/volume_model/ntfs/extent_file_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <picojson.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "agent/volume_model/unique_handle.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "winsim/json/json_parse.h"
#include "winsim/memory/aligned_buffer.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/shadow_copies.h"

namespace {

using FileRun = CExtentFileReader::Run;

// Goes straight to the image file, past the simulated device, so it can serve as the expected
// value. A failed open or a short read fails the test through EXPECT, but the string is still
// returned at full length with zeros in the places not read.
std::string Bytes(const std::filesystem::path& image, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::pread(fd, out.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  ::close(fd);
  return out;
}

// The ready machine "uefi"; C: holds NTFS, so its first clusters are not zeros.
class ExtentFileReaderTest : public ::testing::Test {
 protected:
  // The machine must be installed before ReadMachine is called, because that is what it reads. A
  // fatal failure here keeps GoogleTest from running the test body, so the bodies can rely on c_
  // being set.
  void SetUp() override {
    testbed::InstallReadyMachine("uefi", root_.path());
    winsim::storage::MachineRead read = winsim::storage::ReadMachine();
    ASSERT_TRUE(read.machine) << read.error;
    for (const auto& v : read.machine->volumes)
      if (!v.entry->mounts.empty() && v.entry->mounts[0] == L"C:\\") c_ = v.entry->VolumeName();
    ASSERT_FALSE(c_.empty());
  }
  // Declared first, so it is built before the log capture and destroyed after it.
  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
  // The trailing backslash makes this the root folder; a test that opens the device itself cuts it
  // off.
  std::wstring c_;  // "\\?\Volume{G}\"
};

// Returns what the command wrote to standard output. Its exit status is not looked at, so a
// command that fails is noticed by its empty or unexpected text. If popen fails, the result is an
// empty string.
std::string Shell(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  char buffer[4096];
  std::size_t n = 0;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

// The size, the first record and the first run of $MFT are each checked against a source that does
// not go through the reader: fsntfsinfo, dd on the image, and the boot sector.
TEST_F(ExtentFileReaderTest, TheMasterFileTableOfAShadowCopy) {
  winsim::storage::ShadowCopy copy;
  ASSERT_EQ(winsim::storage::CreateShadowCopy(c_, &copy), 0u);
  const std::wstring device = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_wstring(copy.number);
  volume_loader::CUniqueHandle volume = volume_loader::OpenForReading(device);
  ASSERT_TRUE(volume.IsValid());
  const std::string boot = Bytes(copy.image, 0, 512);
  // Bytes per sector (16 bits, low byte first) times sectors per cluster: 0x00 0x02 gives 512, and
  // with 8 sectors the cluster is 4096 bytes. The casts to unsigned char keep a byte of 0x80 or
  // more from being sign-extended.
  const std::uint32_t cluster = static_cast<std::uint32_t>(static_cast<unsigned char>(boot[0x0B]) |
                                                           static_cast<unsigned char>(boot[0x0C]) << 8) *
                                static_cast<unsigned char>(boot[0x0D]);
  // The boot sector holds the first cluster of $MFT as 64 bits at 0x30.
  std::uint64_t mftLcn = 0;
  std::memcpy(&mftLcn, boot.data() + 0x30, 8);

  std::optional<CExtentFileReader> reader = CExtentFileReader::Open(&volume.get(), cluster, device + L"\\$MFT::$DATA");
  ASSERT_TRUE(reader) << log_.Text();
  // Entry 0 of the $MFT describes the $MFT itself. The path is quoted because the command goes
  // through a shell.
  const std::string info = Shell("fsntfsinfo -E 0 '" + copy.image.string() + "'");
  const std::size_t at = info.find("Data size\t\t\t: ");
  ASSERT_NE(at, std::string::npos) << info;
  // The number starts after the first colon and space from the label on; stoull stops at the first
  // character that is not a digit.
  EXPECT_EQ(reader->fileSize(), std::stoull(info.substr(info.find(": ", at) + 2)));
  EXPECT_EQ(log_.Count("size is " + std::to_string(reader->fileSize())), 1u);

  winsim::AlignedBuffer area(1024);
  ASSERT_EQ(reader->Read(0, 1024, area.data()), 1024u);
  const std::string record(reinterpret_cast<const char*>(area.data()), 1024);
  // The fifth character is not part of the signature: it is the low byte of the update sequence
  // array's offset, 0x30, which is the ASCII digit 0.
  EXPECT_EQ(record.substr(0, 5), "FILE0");
  // dd counts in blocks of 1024 bytes, so LCN 4 with 4096-byte clusters becomes skip=16. Read
  // gives the raw bytes of the disk, without a fix-up, which is why the two can be equal.
  const std::string dd = Shell("dd if='" + copy.image.string() + "' bs=1024 count=1 skip=" +
                               std::to_string(mftLcn * cluster / 1024) + " status=none");
  EXPECT_TRUE(record == dd);

  // The runs in clusters, as the control answers them, one extent a call.
  winsim::StorageHandle file;
  ASSERT_EQ(winsim::CreateFileW(device + L"\\$MFT::$DATA", winsim::kFileReadAttributes, 0, winsim::kOpenExisting,
                                winsim::kFileFlagBackupSemantics, &file), 0u);
  // The first cluster after the last run: a run at file offset 8192 of 4096 bytes gives 2 + 1 = 3
  // with 4096-byte clusters. The end-of-file answer for it shows that the reader's runs cover the
  // whole allocation.
  std::int64_t vcn = reader->runs().back().fileOffset / cluster + reader->runs().back().length / cluster;
  unsigned char out[32];
  std::uint32_t returned = 0;
  EXPECT_EQ(winsim::DeviceIoControl(file, winsim::kFsctlGetRetrievalPointers, &vcn, 8, out, 32, &returned),
            winsim::kErrorHandleEof);
  EXPECT_EQ(reader->runs().front().volumeOffset, static_cast<std::int64_t>(mftLcn * cluster));
}

TEST_F(ExtentFileReaderTest, RunsOfAReplacedLayoutLoadOneExtentACall) {
  picojson::value profile;
  ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), profile), "");
  // Each run is VCN, LCN and cluster count, with LCN -1 for a hole. The runs cover 5 clusters,
  // 20480 bytes, while the size is 20000, so the size cannot come from the runs. The profile is
  // replaced before the copy is made.
  const std::string layout = R"({"$MFT::$DATA": {"size": 20000, "runs": ["0 10 2", "2 -1 1", "3 3 2"]}})";
  picojson::value overrides;
  ASSERT_EQ(winsim::json::Parse(layout, overrides), "");
  profile.get<picojson::object>()["stream_overrides"] = overrides;
  ASSERT_EQ(winsim::profile::Replace(profile.serialize()), 0u);
  winsim::storage::ShadowCopy copy;
  ASSERT_EQ(winsim::storage::CreateShadowCopy(c_, &copy), 0u);
  const std::wstring device = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_wstring(copy.number);
  volume_loader::CUniqueHandle volume = volume_loader::OpenForReading(device);
  ASSERT_TRUE(volume.IsValid());

  // Two extents fit in 48 bytes: the first answer says more follow.
  winsim::StorageHandle file;
  ASSERT_EQ(winsim::CreateFileW(device + L"\\$MFT::$DATA", winsim::kFileReadAttributes, 0, winsim::kOpenExisting,
                                winsim::kFileFlagBackupSemantics, &file), 0u);
  // VCN 1 lies inside the first run, to show that the answer begins at the start of that run and
  // not at the VCN asked for.
  std::int64_t vcn = 1;
  unsigned char out[48] = {};
  std::uint32_t returned = 0;
  ASSERT_EQ(winsim::DeviceIoControl(file, winsim::kFsctlGetRetrievalPointers, &vcn, 8, out, 48, &returned),
            winsim::kErrorMoreData);
  // The answer is a 32-bit extent count with 4 bytes of padding, the 64-bit starting VCN, then 16
  // bytes for each extent (next VCN, LCN). Two extents make 16 + 2 * 16 = 48 bytes, and the five
  // fields start at byte 8.
  std::int64_t fields[5];
  std::memcpy(fields, out + 8, 40);
  EXPECT_EQ(returned, 48u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(fields[0], 0);   // the start of the run holding VCN 1
  EXPECT_EQ(fields[1], 2);   // NextVcn
  EXPECT_EQ(fields[2], 10);  // Lcn
  // The second extent is the hole: it ends before VCN 3 and has LCN -1.
  EXPECT_EQ(fields[3], 3);
  EXPECT_EQ(fields[4], -1);

  std::optional<CExtentFileReader> reader = CExtentFileReader::Open(&volume.get(), 4096, device + L"\\$MFT::$DATA");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->fileSize(), 20000u);
  ASSERT_EQ(reader->runs().size(), 3u);
  EXPECT_EQ(reader->runs()[1].fileOffset, 8192);
  // A hole is kept as volume offset 0, not as -1 times the cluster size. Read must therefore take
  // 0 as "give zeros" and never read the volume's first cluster.
  EXPECT_EQ(reader->runs()[1].volumeOffset, 0);
  EXPECT_EQ(reader->runs()[2].volumeOffset, 3 * 4096);
  // The hole is logged once but does not make Open fail, and the "more data" answers on the way
  // are not logged as failed queries.
  EXPECT_EQ(log_.Count("MFT is compressed??"), 1u);
  EXPECT_EQ(log_.Count("FSCTL_GET_RETRIEVAL_POINTERS query failed"), 0u);
  winsim::AlignedBuffer area(8192);
  // Filled with a byte other than zero, so that the zeros of the hole have to be written by Read.
  std::memset(area.data(), 'x', 8192);
  EXPECT_EQ(reader->Read(8192, 8192, area.data()), 8192u);
  const std::string buffer(reinterpret_cast<const char*>(area.data()), 8192);
  EXPECT_TRUE(buffer == std::string(4096, '\0') + Bytes(copy.image, 3 * 4096, 4096));
}

TEST_F(ExtentFileReaderTest, ReadsMapFileOffsetsOntoTheRuns) {
  winsim::storage::ShadowCopy copy;
  ASSERT_EQ(winsim::storage::CreateShadowCopy(c_, &copy), 0u);
  volume_loader::CUniqueHandle volume =
      volume_loader::OpenForReading(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_wstring(copy.number));
  ASSERT_TRUE(volume.IsValid());
  // 8 KiB at volume offset 40 KiB, a 4 KiB hole, 4 KiB at volume offset 0x3000; the file ends 2 KiB
  // into the last run.
  CExtentFileReader reader(&volume.get(), 14336, 4096,
                           {FileRun{0, 40960, 8192}, FileRun{8192, 0, 4096}, FileRun{12288, 0x3000, 4096}});
  const std::string zeros(4096, '\0');
  // done is the value Read must return, expected the whole area after it. Reading 6144 bytes at
  // 7168 takes the last 1024 bytes of the first run (40960 + 7168 = 48128), the 4096 of the hole
  // and 1024 from 0x3000. At 12288 only 2048 bytes are left before the file's end at 14336, and
  // the rest of the area is zeroed without being counted.
  const struct {
    std::uint64_t offset;
    std::uint32_t length;
    std::uint64_t done;
    std::string expected;
  } cases[] = {
      {0, 4096, 4096, Bytes(copy.image, 40960, 4096)},
      {4096, 8192, 8192, Bytes(copy.image, 45056, 4096) + zeros},                   // into the hole
      {7168, 6144, 6144, Bytes(copy.image, 48128, 1024) + zeros + Bytes(copy.image, 0x3000, 1024)},  // three runs
      {12288, 4096, 2048, Bytes(copy.image, 0x3000, 2048) + std::string(2048, '\0')},  // past the end
      {16384, 1024, 0, std::string(1024, '\0')},
  };
  for (const auto& c : cases) {
    winsim::AlignedBuffer area(c.length);  // a volume reads only into an area on a sector
    std::memset(area.data(), 'x', c.length);
    EXPECT_EQ(reader.Read(c.offset, c.length, area.data()), c.done) << c.offset;
    const std::string buffer(reinterpret_cast<const char*>(area.data()), c.length);
    EXPECT_TRUE(buffer == c.expected) << c.offset;
  }
}

TEST_F(ExtentFileReaderTest, AFailingVolumeReadGivesTheBytesSoFarAndZeros) {
  // A bad range on C: at volume offset 64 KiB.
  picojson::value profile;
  ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), profile), "");
  for (picojson::value& v : profile.get<picojson::object>()["storage"].get<picojson::object>()["volumes"].get<picojson::array>()) {
    picojson::object& volume = v.get<picojson::object>();
    if (volume["mounts"].is<picojson::array>() && !volume["mounts"].get<picojson::array>().empty() &&
        volume["mounts"].get<picojson::array>()[0].to_str() == "C:\\") {
      picojson::object range{{"offset", picojson::value(65536.0)}, {"length", picojson::value(4096.0)},
                             {"error", picojson::value(23.0)}};
      volume["faults"] = picojson::value(picojson::object{{"bad_ranges", picojson::value(picojson::array{picojson::value(range)})}});
    }
  }
  ASSERT_EQ(winsim::profile::Replace(profile.serialize()), 0u);
  // The live volume is opened here, as a device without the trailing backslash. The reader is
  // built from runs directly, since Open refuses a live volume.
  volume_loader::CUniqueHandle volume = volume_loader::OpenForReading(c_.substr(0, c_.size() - 1));
  ASSERT_TRUE(volume.IsValid());
  // The first 4096 bytes of the file come from a sound place, the next from the bad range at
  // 65536, so an 8192-byte read fails exactly at its half.
  CExtentFileReader reader(&volume.get(), 16384, 4096, {FileRun{0, 0x3000, 4096}, FileRun{4096, 65536, 12288}});
  winsim::AlignedBuffer area(8192);
  std::memset(area.data(), 'x', 8192);
  // The return value counts only the bytes before the failure; the rest of the area is zeroed. The
  // logged size is 4096, the part of the request that falls into the second run, and error 23
  // appears as 0x17.
  EXPECT_EQ(reader.Read(0, 8192, area.data()), 4096u);
  const std::string buffer(reinterpret_cast<const char*>(area.data()), 8192);
  EXPECT_EQ(buffer.substr(4096), std::string(4096, '\0'));
  EXPECT_EQ(log_.Count("Cannot read at 65536 and size=4096 (0x00000017)"), 1u);
}

TEST_F(ExtentFileReaderTest, TheLiveVolumeIsRefused) {
  volume_loader::CUniqueHandle volume = volume_loader::OpenForReading(c_.substr(0, c_.size() - 1));
  ASSERT_TRUE(volume.IsValid());
  EXPECT_FALSE(CExtentFileReader::Open(&volume.get(), 4096, c_ + L"$MFT::$DATA"));
  EXPECT_EQ(log_.Count("because volume is writable"), 1u);
  // A handle that was never opened also gives no reader. The log line is counted before this call.
  winsim::StorageHandle none;
  EXPECT_FALSE(CExtentFileReader::Open(&none, 4096, c_ + L"$MFT::$DATA"));
}

TEST(ReadCacheTest, FillsWholeAlignedWindows) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> calls;
  std::uint64_t sourceSize = 1 << 20;
  // Keeps the contract the cache expects of a source: return the number of real bytes and zero the
  // rest. The pattern repeats every 251 bytes, which does not divide the sector size, so data from
  // a wrong sector shows: 1024 gives 20 and 2048 gives 40.
  auto source = [&](std::uint64_t offset, std::uint32_t count, unsigned char* out) -> std::uint64_t {
    calls.emplace_back(offset, count);
    const std::uint64_t n = offset >= sourceSize ? 0 : std::min<std::uint64_t>(count, sourceSize - offset);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((offset + i) % 251);
    std::memset(out + n, 0, count - n);
    return n;
  };
  CReadCache cache(2048, 512);
  EXPECT_TRUE(cache.IsOutsideCache(0, 1));
  const unsigned char* p = cache.ReadAt(1024, 1024, source);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::uint64_t, std::uint32_t>{1024, 2048}));  // the whole window from 1024
  EXPECT_EQ(p[0], 1024 % 251);
  p = cache.ReadAt(2048, 1024, source);  // inside the window: no fill
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 2048 % 251);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(cache.lookups(), 2u);
  EXPECT_EQ(cache.fills(), 1u);
  // The window covers 1024 to 3072. 2048 + 1025 ends one byte past it, while 1024 + 2048 ends
  // exactly on it and is still inside.
  EXPECT_TRUE(cache.IsOutsideCache(2048, 1025));
  EXPECT_FALSE(cache.IsOutsideCache(1024, 2048));

  // An unaligned range: the fill starts at the sector below and the window holds the whole range.
  p = cache.ReadAt(5000, 2048, source);
  ASSERT_NE(p, nullptr);
  // 5000 rounded down to a multiple of 512 is 4608. The range ends at 7048, which is 2440 bytes
  // on, so this fill has to be longer than the 2048 bytes given to the constructor.
  EXPECT_EQ(calls.back().first, 4608u);
  EXPECT_EQ(p[0], 5000 % 251);

  // A fill that the source answers short gives nothing.
  sourceSize = 8192 + 512;
  EXPECT_EQ(cache.ReadAt(8192, 1024, source), nullptr);
  EXPECT_NE(cache.ReadAt(8192, 512, source), nullptr);
}

TEST(ReadCacheTest, ServesOnlyTheBytesAFillRead) {
  // The source's bytes end at 1536 (the end of the file, or a device read failing there).
  std::uint64_t sourceSize = 1536;
  auto source = [&](std::uint64_t offset, std::uint32_t count, unsigned char* out) -> std::uint64_t {
    const std::uint64_t n = offset >= sourceSize ? 0 : std::min<std::uint64_t>(count, sourceSize - offset);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((offset + i) % 251);
    std::memset(out + n, 0, count - n);
    return n;
  };
  CReadCache cache(4096, 512);
  ASSERT_NE(cache.ReadAt(0, 1024, source), nullptr);  // the fill read 1536 of the window's 4096 bytes
  // 512 + 1024 ends at 1536, the last byte the fill got. The next check reaches 2048, still within
  // the 4096-byte window but beyond the bytes that are valid.
  EXPECT_FALSE(cache.IsOutsideCache(512, 1024));
  EXPECT_TRUE(cache.IsOutsideCache(1024, 1024));
  // Inside the window but past what was read: a new fill, short of the range, so nothing (not zeros).
  EXPECT_EQ(cache.ReadAt(2048, 1024, source), nullptr);
  EXPECT_EQ(cache.fills(), 2u);
  // Once the source gives the bytes, the same lookup is filled and served.
  sourceSize = 1 << 20;
  const unsigned char* p = cache.ReadAt(2048, 1024, source);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 2048 % 251);
  // The third fill shows that the failed one did not leave its range marked as cached.
  EXPECT_EQ(cache.fills(), 3u);
}

}  // namespace
