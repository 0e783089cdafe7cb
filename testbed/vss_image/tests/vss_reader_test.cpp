// The shadow-storage reader on builder images, against libvshadow (vshadowinfo, pyvshadow): the
// sample's stores, the changed and unprotected clusters, the exact cluster rows, the unprotected
// bitmap's size and bit order, and the expansion of blocks to clusters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/vss_image/tests/reader_run.h"
#include "testbed/vss_image/vss_image_builder.h"
#include "testbed/vss_image/vss_sample.h"
#include "winsim/text/utf.h"

namespace {

namespace fs = std::filesystem;
namespace vss = testbed::vss;
using vss_test::ReaderRun;
using vss_test::Runs;

// A line "<label>: <value>" of a command's output.
std::string Field(const std::string& out, const std::string& label) {
  const std::string key = label + ": ";
  const auto at = out.find(key);
  // An absent label yields a text that names it, so a failed comparison shows which line the
  // command did not print.
  if (at == std::string::npos) return "<missing " + label + ">";
  // Without a closing newline, end is npos and the computed length is far too large; substr then
  // cuts the value at the end of the output.
  const auto end = out.find('\n', at);
  return out.substr(at + key.size(), end - at - key.size());
}

// Runs the checking script on the machine root and pair of copy ids given to the reader. Its run
// lists have inclusive ends, like those of RunsText, so callers compare the two as plain strings.
testbed::CommandResult Check(const fs::path& root, const std::wstring& volume, const vss::Guid& last,
                             const vss::Guid& current, std::uint32_t bpc) {
  return testbed::RunProgram({"/usr/bin/python3", VSS_CHECK_SCRIPT, root.string(), winsim::WideToUtf8(volume),
                              vss::GuidText(last), vss::GuidText(current), std::to_string(bpc), "--clusters"});
}

// The order narrows down a failure: vshadowinfo must accept the image before the reader is tried,
// and the copy ids must resolve to sequence numbers before these are used to query the bitmaps.
TEST(VssReaderTest, SampleStoresAgreeWithLibvshadow) {
  testbed::TempMachineRoot root;
  const fs::path image = vss::BuildSample(root.path());
  const vss::Sample sample = vss::SampleStorage();
  // The second and third stores bound the query; their copy ids must resolve to the sequence range
  // 4 to 5 checked below.
  const vss::Guid& last = sample.design.stores[1].copyId;
  const vss::Guid& current = sample.design.stores[2].copyId;

  // The image is valid to an independent reader, which lists the three stores.
  const testbed::CommandResult info = testbed::RunProgram({"vshadowinfo", image.string()});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("Number of stores:\t3"), std::string::npos) << info.out;
  for (const vss::Store& s : sample.design.stores) {
    const std::string id = vss::GuidText(s.storeId), copy = vss::GuidText(s.copyId);
    // GuidText puts braces around the id and vshadowinfo prints none: substr(1, 36) keeps the 36
    // characters between them.
    EXPECT_NE(info.out.find("Identifier\t\t: " + id.substr(1, 36)), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Shadow copy ID\t\t: " + copy.substr(1, 36)), std::string::npos) << info.out;
  }

  ReaderRun run(root.path() / "reader.log");
  ASSERT_TRUE(run.loaded()) << run.Log();
  zirovad::CVSSVolume* volume = run.Find(vss::SampleVolumeName());
  ASSERT_NE(volume, nullptr) << run.Log();
  const auto sequences = run.Sequences(volume, last, current);
  ASSERT_TRUE(sequences) << run.Log();
  EXPECT_EQ(*sequences, std::make_pair(std::int64_t{4}, std::int64_t{5}));

  // The two sizes lie on either side of the 16 KiB shadow block: one block covers four clusters of
  // 4 KiB, while four blocks share one cluster of 64 KiB.
  for (const std::uint32_t bpc : {4096u, 65536u}) {
    SCOPED_TRACE(bpc);
    const testbed::CommandResult oracle = Check(root.path(), vss::SampleVolumeName(), last, current, bpc);
    ASSERT_EQ(oracle.exitCode, 0) << oracle.err;
    EXPECT_EQ(Field(oracle.out, "start sequence"), "4");
    EXPECT_EQ(Field(oracle.out, "end sequence"), "5");
    const auto changed = run.Changed(volume, sequences->first, sequences->second, bpc);
    ASSERT_TRUE(changed) << run.Log();
    EXPECT_EQ(vss_test::RunsText(*changed), Field(oracle.out, "changed"));
    const auto unprotected = run.Unprotected(volume, sequences->first, sequences->second, bpc);
    ASSERT_TRUE(unprotected) << run.Log();
    EXPECT_EQ(vss_test::RunsText(*unprotected), Field(oracle.out, "unprotected"));

    // vss-read, as a reviewer runs it, prints the oracle's figures.
    const testbed::CommandResult read = testbed::RunProgram(
        {"/usr/bin/env", "WINSIM_ROOT=" + root.path().string(), VSS_READ_PATH, winsim::WideToUtf8(vss::SampleVolumeName()),
         vss::GuidText(last), vss::GuidText(current), std::to_string(bpc)});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    for (const char* label : {"start sequence", "end sequence", "changed clusters", "unprotected clusters"})
      EXPECT_EQ(Field(read.out, label), Field(oracle.out, label)) << label;
  }
}

// A machine of one fixed volume of `size` bytes (fs none) whose storage the test writes.
fs::path OneVolumeMachine(const fs::path& root, const std::string& size, const std::string& diskSize) {
  // diskSize must leave room for the 1 MiB before the partition: a volume of 2 GiB (2048 MiB)
  // needs a disk of at least 2049 MiB.
  const fs::path description = root / "one_volume.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before BuildMachine reads it.
  std::ofstream(description) << R"({"name": "vss-one", "disks": [{"size": ")" << diskSize
                             << R"(", "table": "mbr", "partitions": [{"start": "1MiB", "size": ")" << size
                             << R"(", "type": "ntfs", "volume": {"fs": "none", "guid": "{0e0e0e0e-1111-4222-8333-444444444444}", "mounts": ["E:\\"]}}]}]})";
  testbed::BuildMachine(description, root);
  return vss::VolumeImage(root, vss::MakeGuid("{0e0e0e0e-1111-4222-8333-444444444444}"));
}
// The GUID must stay the same here, in the machine description and in OneStore; otherwise the
// reader would look for another volume than the one written.
const std::wstring kOneVolume = L"\\\\?\\Volume{0e0e0e0e-1111-4222-8333-444444444444}\\";

// A design with one store, numbered 7, which is why the queries on it end at sequence 7.
// changedOffsets are byte offsets, whereas unprotected holds block numbers. volumeSize may differ
// from the size of the image's partition.
vss::VolumeDesign OneStore(std::int64_t volumeSize, std::vector<std::int64_t> changedOffsets,
                         std::vector<std::int64_t> unprotected = {}) {
  vss::VolumeDesign design;
  // Equal ids place the shadow storage on the very volume it describes, so a single image is
  // enough.
  design.volumeId = design.storageVolumeId = vss::MakeGuid("{0e0e0e0e-1111-4222-8333-444444444444}");
  vss::Store store = vss::NumberedStore(7, volumeSize, {}, std::move(unprotected));
  store.changedOffsets = std::move(changedOffsets);
  design.stores = {store};
  return design;
}

// Each row rewrites the storage in the same image and loads a new reader on it. A copied block
// spans 16384 bytes from its offset; the expected runs are half-open. For offset 6144 and 4 KiB
// clusters, the block ends at 22528, so it touches clusters 1 to 5, written {1, 6}.
TEST(VssReaderTest, CopiedBlocksMarkEveryClusterTheyOverlap) {
  testbed::TempMachineRoot root;
  const fs::path image = OneVolumeMachine(root.path(), "8MiB", "16MiB");
  const struct {
    std::vector<std::int64_t> offsets;
    std::uint32_t bpc;
    Runs clusters;
  } rows[] = {
      {{8192}, 4096, {{2, 6}}},
      {{6144}, 4096, {{1, 6}}},
      {{16384}, 4096, {{4, 8}}},
      {{0, 16384, 32768, 49152}, 65536, {{0, 1}}},  // four consecutive blocks, one cluster
      {{65536 + 8192}, 65536, {{1, 2}}},
      {{8192}, 512, {{16, 48}}},
      {{8 * 1048576 - 8192}, 4096, {{2046, 2048}}},  // reaching past the end: clipped
      {{std::int64_t{1} << 40}, 4096, {}},             // wholly past the end: nothing
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.offsets.front() << " at " << row.bpc);
    vss::WriteShadowStorage(image, OneStore(8 << 20, row.offsets));
    // Made inside the loop because a reader loads the storage in its constructor, and because
    // GoogleTest allows one capture of standard output at a time: the destructor ends this one
    // before the next row starts another.
    ReaderRun run(root.path() / "reader.log");
    zirovad::CVSSVolume* volume = run.Find(kOneVolume);
    ASSERT_NE(volume, nullptr) << run.Log();
    const auto changed = run.Changed(volume, 7, 7, row.bpc);
    ASSERT_TRUE(changed) << run.Log();
    EXPECT_EQ(*changed, row.clusters);
    // The size depends on the volume and not on the blocks marked, so it holds for the empty row
    // too: 8 MiB gives 2048 clusters of 4 KiB or 128 of 64 KiB.
    EXPECT_EQ(run.bitmap()->GetSize(), (8 << 20) / row.bpc);
  }
}

TEST(VssReaderTest, UnprotectedBitmapSizeAndBitOrderAgreeWithLibvshadow) {
  testbed::TempMachineRoot root;
  {
    // 16 MiB + 1 byte: a block bitmap of 2048 bits, so 2048 clusters of 16 KiB.
    const fs::path image = OneVolumeMachine(root.path(), "20MiB", "24MiB");
    // The extra byte makes 1025 blocks, yet the bitmap holds 2048 bits. Bit 2047 therefore stands
    // for a block past the volume's end, and the reader must still report it.
    vss::WriteShadowStorage(image, OneStore((16 << 20) + 1, {}, {0, 2047}));
    ReaderRun run(root.path() / "size.log");
    zirovad::CVSSVolume* volume = run.Find(kOneVolume);
    ASSERT_NE(volume, nullptr) << run.Log();
    const auto unprotected = run.Unprotected(volume, 0, 7, 16384);
    ASSERT_TRUE(unprotected) << run.Log();
    EXPECT_EQ(run.bitmap()->GetSize(), 2048);
    EXPECT_EQ(*unprotected, (Runs{{0, 1}, {2047, 2048}}));
  }
  // Bits on both sides of the first bitmap block's end (130048 blocks), least significant first,
  // read by libvshadow as the blocks of the newest store that show zeros over live data.
  const std::int64_t size = std::int64_t{2} << 30;
  const fs::path image = OneVolumeMachine(root.path(), "2GiB", "2049MiB");
  // 130048 bits fill 16256 bytes, so 130047 is the last bit of one bitmap block and 130048 the
  // first of the next. The low bits reveal the order within a byte: read most significant first,
  // bit 1 would come out as 6 and bits 8 and 9 as 15 and 14.
  const std::vector<std::int64_t> bits = {1, 8, 9, 130047, 130048, 130050};
  std::vector<std::int64_t> live;
  // The neighbours get live data as well, so that a bit read one place off would also show in
  // libvshadow's view. The smallest bit is 1, which keeps b - 1 from going negative; numbers may
  // repeat in the list.
  for (const std::int64_t b : bits)
    for (const std::int64_t n : {b - 1, b, b + 1}) live.push_back(n);
  vss::VolumeDesign design = OneStore(size, {}, bits);
  // 1 GiB is the start of block 65536, between the live blocks up to 10 and those from 130046 on,
  // which keeps the storage area apart from both groups.
  design.areaOffset = std::int64_t{1} << 30;
  vss::WriteLiveBlocks(image, live);
  vss::WriteShadowStorage(image, design);
  // The checking script reads the manifest and fails without it, so the store must be recorded
  // before Check runs. The first half of this test needs no entry because it does not call the
  // script.
  vss::RecordInManifest(root.path(), design.volumeId, image, design.stores);
  ReaderRun run(root.path() / "order.log");
  zirovad::CVSSVolume* volume = run.Find(kOneVolume);
  ASSERT_NE(volume, nullptr) << run.Log();
  // With 16 KiB clusters a cluster is exactly one block, so the runs show the bit numbers
  // unchanged.
  const auto unprotected = run.Unprotected(volume, 7, 7, 16384);
  ASSERT_TRUE(unprotected) << run.Log();
  // Bits 130047 and 130048 must join into one run although they come from different bitmap blocks;
  // the clear bit 130049 keeps 130050 separate.
  EXPECT_EQ(vss_test::RunsText(*unprotected), "1-1,8-9,130047-130048,130050-130050");
  const testbed::CommandResult oracle = Check(root.path(), kOneVolume, {}, design.stores[0].copyId, 16384);
  ASSERT_EQ(oracle.exitCode, 0) << oracle.err;
  EXPECT_EQ(Field(oracle.out, "unprotected"), vss_test::RunsText(*unprotected));
}

// Works on bitmaps alone, without an image. Both are sized in bytes: 509 bytes make 4072 clusters.
// At 512 bytes a cluster, block 127 would cover clusters 4064 to 4095 and is cut at 4072, while
// block 130 would start at 4160 and marks nothing.
TEST(VssReaderTest, ExpandBlockBitmapCoversEveryOverlappedClusterAndClipsAtTheEnd) {
  const struct {
    std::uint32_t bpc;
    std::int64_t clusterBytes;
    Runs clusters;
  } rows[] = {
      {512, 509, {{0, 96}, {160, 192}, {4064, 4072}}},  // 32 clusters a block; the last block cut
      {4096, 64, {{0, 12}, {20, 24}, {508, 512}}},       // block 130 lies past the end
      {16384, 16, {{0, 3}, {5, 6}, {127, 128}}},
      {65536, 4, {{0, 2}, {31, 32}}},  // blocks 0-2 and 5 in clusters 0 and 1; 130 past the end
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bpc);
    // Built anew for each row because the expansion empties it.
    CChunkBitmap blocks(17, false);  // 136 blocks
    for (const std::int64_t b : {0, 1, 2, 5, 127, 130}) blocks.BitmapSet(b);
    CChunkBitmap clusters(row.clusterBytes, false);
    zirovad::CPlovvshadow::ExpandBlockBitmap(&blocks, row.bpc, &clusters);
    EXPECT_EQ(vss_test::RunsOf(clusters), row.clusters);
    // The source bitmap is left without set bits, including bit 130, which had no cluster to go
    // to.
    EXPECT_EQ(blocks.Count(), 0);
  }
}

TEST(VssReaderTest, ToolsFollowTheCommandLineConventions) {
  testbed::TempMachineRoot root;
  // The sample goes into a subfolder, so root itself can serve as a machine root without shadow
  // storage or manifest for the failing rows.
  vss::BuildSample(root.path() / "sample");
  const std::string volume = winsim::WideToUtf8(vss::SampleVolumeName());
  // Copy ids of the sample's stores, written out as a user would type them; the row ending in 9
  // passes a well-formed id that the sample lacks.
  const std::string last = "{c0000000-0000-4000-8000-000000000004}", current = "{c0000000-0000-4000-8000-000000000005}";
  const std::string sampleRoot = "WINSIM_ROOT=" + (root.path() / "sample").string();
  const std::string emptyRoot = "WINSIM_ROOT=" + root.path().string();
  const std::string check = VSS_CHECK_SCRIPT;
  // Exit code 0 goes with help, 2 with a bad command line and 1 with a command that was well
  // formed but could not be carried out. The rows that depend on a machine root set WINSIM_ROOT
  // through env or pass the root as an argument.
  const struct {
    std::vector<std::string> argv;
    int exitCode;
    const char* says;  // on standard output for 0, on standard error otherwise
  } rows[] = {
      {{VSS_IMAGE_BUILDER_PATH, "--help"}, 0, "usage: vss-image-builder sample MACHINE_ROOT"},
      {{VSS_IMAGE_BUILDER_PATH}, 2, "vss-image-builder: expected: sample MACHINE_ROOT"},
      {{VSS_IMAGE_BUILDER_PATH, "sample", "/etc/hostname"}, 1, "is not a folder"},
      {{VSS_READ_PATH, "-h"}, 0, "usage: vss-read VOLUME LAST CURRENT BYTES_PER_CLUSTER"},
      {{VSS_READ_PATH, volume, last}, 2, "expected four arguments"},
      {{VSS_READ_PATH, volume, "{c0000000}", current, "4096"}, 2, "LAST is not a GUID"},
      {{VSS_READ_PATH, volume, last, current, "0"}, 2, "BYTES_PER_CLUSTER must be 512 to 2097152"},
      {{"/usr/bin/env", emptyRoot, VSS_READ_PATH, volume, last, current, "4096"}, 1, "no shadow storage found for"},
      {{"/usr/bin/env", sampleRoot, VSS_READ_PATH, volume, last, "{c0000000-0000-4000-8000-000000000009}", "4096"}, 1,
       "vss-read: GetSequenceNumbers failed"},
      {{"/usr/bin/python3", check, "--help"}, 0, "vss_check.py MACHINE_ROOT VOLUME"},
      {{"/usr/bin/python3", check, root.path().string()}, 2, "vss_check.py MACHINE_ROOT VOLUME"},
      {{"/usr/bin/python3", check, root.path().string(), volume, last, current, "4096"}, 1,
       "vss_check: cannot read the manifest"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argv.back());
    const testbed::CommandResult r = testbed::RunProgram(row.argv);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
    // A substring is enough, so the rest of a message can change without breaking the row; the
    // stream searched follows from the expected code, not from the actual one.
    EXPECT_NE((row.exitCode == 0 ? r.out : r.err).find(row.says), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
