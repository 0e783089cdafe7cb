// The reader on damaged and unexpected shadow storage, one fault a row: what loading keeps, what the
// three queries give and what the run log says. Every fault ends in a clean false (Zirovad then exits
// with 112 and the agent detects changes itself), never a hang (the ctest time-out guards the chain
// loops), a crash or a bitmap missing clusters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/vss_image/tests/reader_run.h"
#include "testbed/vss_image/vss_image_builder.h"

namespace {

namespace fs = std::filesystem;
namespace vss = testbed::vss;
using vss_test::ReaderRun;
using vss_test::Runs;

constexpr char kGuid1[] = "{a1a1a1a1-b2b2-4c3c-8d4d-e5e5e5e5e5e1}";
constexpr char kGuid2[] = "{a1a1a1a1-b2b2-4c3c-8d4d-e5e5e5e5e5e2}";
constexpr char kGuid3[] = "{a1a1a1a1-b2b2-4c3c-8d4d-e5e5e5e5e5e3}";  // removable
// This is 20,971,520 bytes: 1280 blocks of 16 KiB, or 5120 clusters of 4096 bytes. So 5120 is the
// highest end a run in a query's result can have.
constexpr std::int64_t kVolumeSize = 20 << 20;

// Widens the GUID character by character, which is right for ASCII text such as these constants.
// NameText gives the same name as narrow text to compare with the log, so the two have to stay
// alike.
std::wstring Name(const char* guid) {
  const std::string g = guid;
  return L"\\\\?\\Volume" + std::wstring(g.begin(), g.end()) + L"\\";
}
std::string NameText(const char* guid) { return std::string("\\\\?\\Volume") + guid + "\\"; }

// C: and D: fixed, a removable volume beside them; each 20 MiB without a file system.
nlohmann::json Machine() {
  // The three partitions lie end to end, at 1 to 21, 21 to 41 and 41 to 61 MiB of the 64 MiB disk.
  // A larger size here would make them overlap.
  const auto volume = [](const char* start, const char* guid) {
    return nlohmann::json{{"start", start}, {"size", "20MiB"}, {"type", "ntfs"},
                          {"volume", {{"fs", "none"}, {"guid", guid}}}};
  };
  nlohmann::json m = {{"name", "vss-faults"},
                      {"disks", {{{"size", "64MiB"}, {"table", "mbr"},
                                  {"partitions", {volume("1MiB", kGuid1), volume("21MiB", kGuid2),
                                                  volume("41MiB", kGuid3)}}}}}};
  auto& parts = m["disks"][0]["partitions"];
  parts[0]["volume"]["mounts"] = {"C:\\"};
  parts[1]["volume"]["mounts"] = {"D:\\"};
  // 2 is the Windows drive type for removable media.
  parts[2]["volume"]["drive_type"] = 2;
  return m;
}

// C:'s stores: 3 (out of range), 4 (the last snapshot's) and 5 (the current one's).
vss::VolumeDesign Storage(const char* volume, const char* storage) {
  // The place in the vector is not the store's number: stores[0] is store 3, stores[1] store 4 and
  // stores[2] store 5. Catalog entries and Layout::stores go by the place, the queries by the
  // number. The first list of a store holds its changed blocks, the second its unprotected ones,
  // both counted in 16 KiB blocks. Block 21 is in stores 4 and 5, so the merged result has to
  // count it once.
  vss::VolumeDesign design;
  design.volumeId = vss::MakeGuid(volume);
  design.storageVolumeId = vss::MakeGuid(storage);
  design.stores = {vss::NumberedStore(3, kVolumeSize, {10, 11}, {500}),
                 vss::NumberedStore(4, kVolumeSize, {20, 21, 22, 23, 100}, {}),
                 vss::NumberedStore(5, kVolumeSize, {40, 21}, {300, 301})};
  return design;
}
// These two are the copy ids that NumberedStore builds for 4 and 5, and the sequence query has to
// turn them into the pair 4, 5.
const vss::Guid kLast = vss::MakeGuid("{c0000000-0000-4000-8000-000000000004}");
const vss::Guid kCurrent = vss::MakeGuid("{c0000000-0000-4000-8000-000000000005}");
// What C:'s queries give at 4096-byte clusters without a fault.
const Runs kChanged = {{80, 96}, {160, 164}, {400, 404}};
// Runs are half-open, and a 16 KiB block is four clusters. Above, blocks 20 to 23 of store 4 give
// 80 to 96, block 40 of store 5 gives 160 to 164 and block 100 of store 4 gives 400 to 404. Here
// blocks 300 and 301 of store 5 give 1200 to 1208. Store 3's blocks 10, 11 and 500 are in neither
// list: 40 to 48 or 2000 to 2004 in a result would mean that the range of stores is not kept.
const Runs kUnprotected = {{1200, 1208}};

// The catalog entries of all stores of one kind.
std::vector<vss::CatalogEntry> Entries(vss::CatalogEntry::Kind kind) {
  std::vector<vss::CatalogEntry> entries;
  // 3 is the number of stores in Storage. A store added there needs this count and the one in
  // AllEntries raised, or it gets no entry.
  for (std::size_t s = 0; s < 3; ++s) entries.push_back({kind, s, 0});
  return entries;
}
// A store's volume entry and chains entry stand side by side, in the order the builder uses by
// default. Rows that add entries or blocks start from this list, because a design with a catalog
// of its own gets no default entries.
std::vector<vss::CatalogEntry> AllEntries() {
  std::vector<vss::CatalogEntry> entries;
  for (std::size_t s = 0; s < 3; ++s) {
    entries.push_back({vss::CatalogEntry::Kind::kVolume, s, 0});
    entries.push_back({vss::CatalogEntry::Kind::kChains, s, 0});
  }
  return entries;
}

// The paths of one built machine. Build fills the members from a braced list in this order, so a
// new or moved member has to be changed there too.
struct Images {
  fs::path root, c, d, removable;
  // Adds a volume fault member to the profile (read at every call).
  void SetVolumeFault(const char* guid, const std::string& name, const nlohmann::json& value) const {
    // Reads the whole profile, sets one member and writes everything back, so faults of different
    // names add up and a second value for one name replaces the first. The output stream is a
    // temporary that closes at the end of its statement, so the text is complete before the reader
    // starts.
    const fs::path profile = root / "machine_profile.json";
    nlohmann::json p = nlohmann::json::parse(std::ifstream(profile));
    // The GUID is compared as exact text, letter case included. Without a match the content of the
    // profile stays as it was.
    for (auto& v : p["storage"]["volumes"])
      if (v["guid"] == guid) v["faults"][name] = value;
    std::ofstream(profile) << p.dump();
  }
};

// C:'s stores kept on D:: C:'s own catalog gives the size and the sequences (type-2 entries only),
// D:'s holds the chains (type-3 entries only, so D: itself has no size).
void StorageOnD(const Images& images, const std::function<void(vss::VolumeDesign&)>& editD = {}) {
  // Both designs hold the same three stores, joined by their store ids. C:'s catalog has no chains
  // entries, so the builder writes just the volume header and the catalog there. The chains
  // entries of D:'s catalog make it place the store headers, block lists, bitmaps and data on D:.
  vss::VolumeDesign c = Storage(kGuid1, kGuid2);
  c.catalog = {Entries(vss::CatalogEntry::Kind::kVolume)};
  vss::WriteShadowStorage(images.c, c);
  vss::VolumeDesign d = Storage(kGuid2, kGuid2);
  d.catalog = {Entries(vss::CatalogEntry::Kind::kChains)};
  // The edit comes before the write, so the builder lays out the edited design. D:'s catalog
  // starts at 1 MiB: a block inserted at its front takes that offset, and the entries' block moves
  // on by 16 KiB.
  if (editD) editD(d);
  vss::WriteShadowStorage(images.d, d);
}

// An empty optional stands for a failed query, an empty Runs for one that succeeded and found
// nothing; the row whose storage volume has no catalog needs both. With found false the queries
// are not run, and the other members are not looked at.
struct Expect {
  bool found = true;
  std::optional<std::pair<std::int64_t, std::int64_t>> sequences = std::make_pair(4, 5);
  std::optional<Runs> changed = kChanged;
  std::optional<Runs> unprotected = kUnprotected;
};
// The defaults are copied from kChanged and kUnprotected during static initialization, which goes
// in order of definition, so those two have to stay above this line.
const Expect kFine;
const Expect kAllFail{true, std::nullopt, std::nullopt, std::nullopt};
const Expect kDropped{false, std::nullopt, std::nullopt, std::nullopt};

// write runs on a freshly built machine and puts the storage and its fault into the images before
// the reader starts. Rows are filled in member order; absent has a default, so a row may leave it
// out.
struct Row {
  const char* name;
  std::function<void(const Images&)> write;
  Expect expect;
  std::vector<std::string> log;     // texts the run log holds
  std::vector<std::string> absent = {};  // and texts it does not
};

// The code is printed as eight hex digits: 21 becomes 0x00000015, 23 becomes 0x00000017 and 87
// becomes 0x00000057. The text takes 26 characters and a terminator, within the 32 of the buffer.
std::string ErrorBlockWith(unsigned error) {
  char text[32];
  std::snprintf(text, sizeof text, "    Error:    0x%08x \n", error);
  return text;
}

// One temporary root serves all rows of a test, and Run builds the machine anew in it for every
// row. The rows depend on that: the all-zero header row follows one that wrote storage to C: and
// has to find none there.
class VssStructureFaultsTest : public ::testing::Test {
 protected:
  Images Build(const nlohmann::json& machine) {
    const fs::path description = root_.path() / "faults_machine.json";
    // The stream is a temporary, closed before BuildMachine reads the description. VolumeImage
    // looks the paths up in the machine profile, so it has to be called after the build.
    std::ofstream(description) << machine.dump();
    testbed::BuildMachine(description, root_.path());
    return {root_.path(), vss::VolumeImage(root_.path(), vss::MakeGuid(kGuid1)),
            vss::VolumeImage(root_.path(), vss::MakeGuid(kGuid2)), vss::VolumeImage(root_.path(), vss::MakeGuid(kGuid3))};
  }
  void Run(const Row& row, const nlohmann::json& machine = Machine()) {
    SCOPED_TRACE(row.name);
    const Images images = Build(machine);
    row.write(images);
    ReaderRun run(root_.path() / "reader.log");
    zirovad::CVSSVolume* c = run.Find(Name(kGuid1));
    const std::string log = run.Log();
    // On a mismatch the assertion leaves Run at once, and stdout_ keeps its earlier value. The
    // copy in log dates from before the queries; the checks below fetch the log again, because the
    // failing queries add their own messages.
    ASSERT_EQ(c != nullptr, row.expect.found) << log;
    if (c != nullptr) {
      // This query gets the two copy ids, while the next two get the sequence numbers 4 and 5
      // directly. So they are still tested in rows where the sequences cannot be found.
      EXPECT_EQ(run.Sequences(c, kLast, kCurrent), row.expect.sequences) << run.Log();
      EXPECT_EQ(run.Changed(c, 4, 5, 4096), row.expect.changed) << run.Log();
      EXPECT_EQ(run.Unprotected(c, 4, 5, 4096), row.expect.unprotected) << run.Log();
    }
    for (const std::string& text : row.log) EXPECT_NE(run.Log().find(text), std::string::npos) << text << "\n" << run.Log();
    for (const std::string& text : row.absent) EXPECT_EQ(run.Log().find(text), std::string::npos) << text << "\n" << run.Log();
    stdout_ = run.Stdout();
  }

  testbed::TempMachineRoot root_;
  // What the reader printed to standard output in the last Run; the header dump test compares it
  // whole.
  std::string stdout_;
};

TEST_F(VssStructureFaultsTest, LoadingKeepsFixedVolumesWithAVssHeaderOnly) {
  const Row rows[] = {
      {"no fault; the removable volume's storage is not read",
       [](const Images& i) {
         vss::WriteShadowStorage(i.c, Storage(kGuid1, kGuid1));
         // The removable volume gets the same kind of storage as C:, so its drive type is the one
         // thing that can keep it from being loaded.
         vss::WriteShadowStorage(i.removable, Storage(kGuid3, kGuid3));
       },
       kFine,
       {"    Creating CVSSVolume for " + NameText(kGuid1) + " paths=[ C:\\ ]\n",
        "INFO: " + NameText(kGuid1) + " is the shadow storage volume for " + NameText(kGuid1) + "\n",
        "    Loading volume " + NameText(kGuid3) + "\n"},
       {"Creating CVSSVolume for " + NameText(kGuid3), "Loading VSS headers for volume " + NameText(kGuid3)}},
      {"all-zero header", [](const Images&) {}, kDropped,
       {"INFO: The following volume does not contain a VSS shadowstorage area: " + NameText(kGuid1) + " \n"}},
      {"foreign identifier",
       [](const Images& i) {
         vss::VolumeDesign design = Storage(kGuid1, kGuid1);
         // This changes the identifier in the volume header alone; the catalog and store blocks
         // keep the usual one.
         design.vssIdentifier = vss::MakeGuid("{0badc0de-1234-4abc-8def-0123456789ab}");
         vss::WriteShadowStorage(i.c, design);
       },
       kDropped,
       {"  ERROR              \n    File:     Plovvshadow.cpp     \n",
        "    Function: CPlovvshadow::LoadVolumeHeaders     \n",
        "INFO: Volume has a non-default provider: " + NameText(kGuid1) + " \n"}},
      {"mount paths answer more data once",
       [](const Images& i) {
         vss::WriteShadowStorage(i.c, Storage(kGuid1, kGuid1));
         i.SetVolumeFault(kGuid1, "mount_paths", "234 once");
       },
       kFine,
       {"    Creating CVSSVolume for " + NameText(kGuid1) + " paths=[ C:\\ ]\n"}},
      {"header read fault",
       [](const Images& i) {
         vss::WriteShadowStorage(i.c, Storage(kGuid1, kGuid1));
         // The volume header starts at 7680 and is 512 bytes long, so the range covers exactly the
         // header and nothing of the catalog.
         i.SetVolumeFault(kGuid1, "bad_ranges", {{{"offset", 7680}, {"length", 512}, {"error", 21}}});
       },
       kDropped,
       {ErrorBlockWith(21), "ERROR: An error occurred reading VSS headers for volume " + NameText(kGuid1) + "\n"}},
  };
  for (const Row& row : rows) Run(row);
}

TEST_F(VssStructureFaultsTest, ForeignIdentifierDumpsTheHeader) {
  Run({"foreign identifier",
       [](const Images& i) {
         // The storage volume differs from the volume itself, so the dump below would show it if
         // the two GUID fields were swapped.
         vss::VolumeDesign design = Storage(kGuid1, kGuid2);
         design.vssIdentifier = vss::MakeGuid("{0badc0de-1234-4abc-8def-0123456789ab}");
         vss::WriteShadowStorage(i.c, design);
       },
       kDropped,
       {}});
  // The maximum size of 311296 is 19 blocks of 16384 bytes: one catalog block, three blocks
  // (header, block list, bitmap) for each of the three stores, and 2 + 5 + 2 data blocks. A change
  // to the stores in Storage changes this number.
  EXPECT_EQ(stdout_,
            "  VOLUME_HEADER at 7680                    \n"
            "    guidVssIdentifier:                {0BADC0DE-1234-4ABC-8DEF-0123456789AB}   \n"
            "    i32Version:                       1  \n"
            "    i32Type:                          1  \n"
            "    i64CurrentOffset:                 7680 \n"
            "    i64Unknown1:                      0 \n"
            "    i64Unknown2:                      0 \n"
            "    i64CatalogOffset:                 1048576 \n"
            "    i64MaximumSize:                   311296 \n"
            "    guidVolumeIdentifier:             {A1A1A1A1-B2B2-4C3C-8D4D-E5E5E5E5E5E1}   \n"
            "    guidStorageVolumeIdentifier:      {A1A1A1A1-B2B2-4C3C-8D4D-E5E5E5E5E5E2}   \n"
            "    i32Unknown3:                      0  \n");
}

// A query can need two volumes: the volume's own catalog for the size and the sequences, the
// storage volume's for the chains. With no catalog on D: there is no store header to match a copy
// id with, so the sequence query fails, while both bitmap queries succeed and are empty.
TEST_F(VssStructureFaultsTest, StorageVolumes) {
  const std::string unavailable = "Storage volume for " + NameText(kGuid1) + " is unavailable.\n";
  const Row rows[] = {
      {"storage volume not among the fixed volumes",
       [](const Images& i) {
         vss::WriteShadowStorage(i.c, Storage(kGuid1, kGuid3));
         vss::WriteShadowStorage(i.removable, Storage(kGuid3, kGuid3));
       },
       kAllFail,
       {"INFO: The shadow storage volume is unavailable for " + NameText(kGuid1) + "\n", unavailable}},
      {"stores on a second volume, the size from the volume's own catalog",
       [](const Images& i) { StorageOnD(i); },
       kFine,
       {"INFO: " + NameText(kGuid2) + " is the shadow storage volume for " + NameText(kGuid1) + "\n"}},
      {"the storage volume has no catalog",
       [](const Images& i) { StorageOnD(i, [](vss::VolumeDesign& d) { d.hasCatalog = false; }); },
       {true, std::nullopt, Runs{}, Runs{}},
       {"    Cannot find snapshot in vss catalog \n"}},
      {"the volume's own catalog offset is 0: no size",
       [](const Images& i) {
         // Without hasCatalog the header gets the catalog offset 0, but the catalog blocks are
         // still written. The volume is expected to be kept at load and to fail later, in the
         // queries.
         vss::VolumeDesign design = Storage(kGuid1, kGuid1);
         design.hasCatalog = false;
         vss::WriteShadowStorage(i.c, design);
       },
       kAllFail,
       {"Cluster bitmap size: 0 bytes\n"}},
  };
  for (const Row& row : rows) Run(row);
}

// The same damage ends differently by place. In the volume's own catalog it is met at load and the
// volume is dropped; in the storage volume's catalog loading succeeds and the queries fail. Type
// 16 and a foreign identifier are each tested in both places.
TEST_F(VssStructureFaultsTest, CatalogEntriesAndBlocks) {
  using Kind = vss::CatalogEntry::Kind;
  const std::string type16 = "    Unexpected catalog entry type:             16 \n";
  const Row rows[] = {
      {"type 16 in the storage volume's catalog: the storage volume is dropped, the queries fail",
       [](const Images& i) {
         // The new entry goes behind the three chains entries of D:'s block. A bare entry takes
         // its type from the last member and makes no use of the store number 0.
         StorageOnD(i, [](vss::VolumeDesign& d) { d.catalog[0].push_back({Kind::kBare, 0, 16}); });
       },
       kAllFail,
       {type16, "    Function: CPlovvshadow::GetChangedBitmap     \n"}},
      {"type 16 in the volume's own catalog: dropped at load",
       [](const Images& i) {
         vss::VolumeDesign design = Storage(kGuid1, kGuid1);
         design.catalog = {AllEntries()};
         design.catalog[0].push_back({Kind::kBare, 0, 16});
         vss::WriteShadowStorage(i.c, design);
       },
       kDropped,
       {type16, "    Function: CPlovvshadow::PreloadType2     \n"}},
      {"types 0, 1, 4 to 15 and negative are skipped",
       [](const Images& i) {
         vss::VolumeDesign design = Storage(kGuid1, kGuid1);
         design.catalog = {AllEntries()};
         // Sixteen entries follow the six real ones in the same block. kFine demands that none of
         // them ends the walk or changes a result.
         for (const std::int64_t type : {0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -1, -16})
           design.catalog[0].push_back({Kind::kBare, 0, type});
         vss::WriteShadowStorage(i.c, design);
       },
       kFine,
       {}},
      // Its entries are unknown, so what they hold would be lost: the stores' sequences at load, the
      // changed and unprotected blocks in the queries.
      {"a catalog block of another identifier in the volume's own catalog: dropped at load",
       [](const Images& i) {
         vss::VolumeDesign design = Storage(kGuid1, kGuid1);
         design.catalog = {{{Kind::kBare, 0, 16}}, AllEntries()};
         // The block can be patched once the layout has given its offset. Only its first 16 bytes
         // change, so its link to the block with the real entries still stands, and the volume
         // must be dropped all the same.
         const vss::Layout layout = vss::WriteShadowStorage(i.c, design);
         vss::SetIdentifier(i.c, layout.catalog[0], vss::MakeGuid("{0badc0de-1234-4abc-8def-0123456789ab}"));
       },
       kDropped,
       {"    Function: CPlovvshadow::PreloadType2     \n"}},
      {"a catalog block of another identifier in the storage volume's catalog: the queries fail",
       [](const Images& i) {
         StorageOnD(i, [](vss::VolumeDesign& d) { d.catalog.insert(d.catalog.begin(), {{Kind::kBare, 0, 16}}); });
         vss::SetIdentifier(i.d, 1 << 20, vss::MakeGuid("{0badc0de-1234-4abc-8def-0123456789ab}"));
       },
       kAllFail,
       {"    Function: CPlovvshadow::GetSequenceNumbers     \n", "    Function: CPlovvshadow::GetChangedBitmap     \n",
        "    Function: CPlovvshadow::GetUnprotectedBitmap     \n"}},
      {"an all-zero catalog block",
       [](const Images& i) {
         // The empty block is linked as the last of the chain, so a walk gets to it; zeroing then
         // takes away its header too. It lies at 1048576 + 16384 = 1064960, the offset the log has
         // to name.
         StorageOnD(i, [](vss::VolumeDesign& d) { d.catalog.push_back({}); });
         // D:'s second catalog block, after the entries' block, zeroed.
         vss::ZeroBytes(i.d, (1 << 20) + vss::kBlockSize, vss::kBlockSize);
       },
       kAllFail,
       {"    Empty vss catalog at:             " + std::to_string((1 << 20) + vss::kBlockSize) + " \n"}},
  };
  for (const Row& row : rows) Run(row);
}

// Patches C:'s own storage (all stores on C:) after writing it.
std::function<void(const Images&)> Patched(const std::function<void(const Images&, const vss::Layout&)>& patch) {
  // patch is captured by copy, because a row calls the returned function after the argument is
  // gone. The storage is written inside that function, since the images exist only once Run has
  // built the machine.
  return [patch](const Images& i) { patch(i, vss::WriteShadowStorage(i.c, Storage(kGuid1, kGuid1))); };
}

// Past the catalog, each query depends on its own kind of block: the sequences on store headers,
// the changed blocks on block lists, the unprotected ones on bitmaps. So damage to one kind must
// fail one query and leave the other two as in kFine, while a broken catalog chain takes all
// three.
TEST_F(VssStructureFaultsTest, StoreChains) {
  const std::string loop = "    Block chain comes back to:         ";
  Expect noSequences = kFine;
  noSequences.sequences = std::nullopt;
  Expect noChanged = kFine;
  noChanged.changed = std::nullopt;
  Expect noUnprotected = kFine;
  noUnprotected.unprotected = std::nullopt;
  Expect clipped = kFine;
  // The moved block starts 8192 bytes before the volume's end, so two of its four clusters count:
  // 5118 and 5119.
  clipped.changed = Runs{{80, 96}, {160, 164}, {400, 404}, {5118, 5120}};
  const Row rows[] = {
      {"an all-zero store header block",
       Patched([](const Images& i, const vss::Layout& l) { vss::ZeroBytes(i.c, l.stores[2].header, vss::kBlockSize); }),
       noSequences,
       {"    Empty store header and informa...: "}},
      {"a block list offset off the 4096-byte bound is refused",
       Patched([](const Images& i, const vss::Layout& l) {
         // Entries stand in pairs, so entry 3 is the chains entry of store 4, and its field at 8
         // is the block list offset. Adding 512 keeps it on a 512-byte bound but takes it off the
         // 4096-byte one.
         vss::SetEntryField(i.c, l.catalog[0], 3, 8, l.stores[1].blockList[0] + 512);
       }),
       noChanged,
       {ErrorBlockWith(87), "    Function: CPlovvshadow::GetChangedBitmap     \n"}},
      {"a self-referencing catalog chain of the volume itself: dropped at load",
       Patched([](const Images& i, const vss::Layout& l) { vss::SetNextOffset(i.c, l.catalog[0], l.catalog[0]); }),
       kDropped,
       {loop + std::to_string(1 << 20) + " \n"}},
      {"a self-referencing catalog chain of the storage volume",
       [](const Images& i) {
         StorageOnD(i);
         vss::SetNextOffset(i.d, 1 << 20, 1 << 20);
       },
       kAllFail,
       {loop + std::to_string(1 << 20) + " \n", "    Function: CPlovvshadow::GetUnprotectedBitmap     \n"}},
      {"self-referencing store chains: header, block list and bitmap",
       Patched([](const Images& i, const vss::Layout& l) {
         // All three chains are those of store 5, one for each query, so every query needs a loop
         // guard of its own to pass this row.
         vss::SetNextOffset(i.c, l.stores[2].header, l.stores[2].header);
         vss::SetNextOffset(i.c, l.stores[2].blockList[0], l.stores[2].blockList[0]);
         vss::SetNextOffset(i.c, l.stores[2].bitmap[0], l.stores[2].bitmap[0]);
       }),
       kAllFail,
       {loop}},
      {"a chain coming back to an earlier block",
       Patched([](const Images& i, const vss::Layout& l) {
         // Store 4's block list goes on to store 3's block, which leads back to it.
         vss::SetNextOffset(i.c, l.stores[1].blockList[0], l.stores[0].blockList[0]);
         // The loop has two blocks, so comparing a block's link with its own offset would not find
         // it; the walk has to know the earlier blocks as well.
         vss::SetNextOffset(i.c, l.stores[0].blockList[0], l.stores[1].blockList[0]);
       }),
       noChanged,
       {loop}},
      {"a negative source offset fails the changed bitmap",
       Patched([](const Images& i, const vss::Layout& l) {
         vss::SetDescriptorSource(i.c, l.stores[2].blockList[0], 1, -vss::kBlockSize);
       }),
       noChanged,
       {"    Negative source block offset:     -16384 \n"}},
      {"a block reaching past the volume's end is clipped",
       Patched([](const Images& i, const vss::Layout& l) {
         // Descriptor 1 held block 21, which store 4 names too, so moving it takes nothing away
         // from the other runs.
         vss::SetDescriptorSource(i.c, l.stores[2].blockList[0], 1, kVolumeSize - 8192);
         // Index 2 is the first free slot behind store 5's two descriptors. Its source lies wholly
         // beyond the volume and must add nothing.
         vss::SetDescriptorSource(i.c, l.stores[2].blockList[0], 2, std::int64_t{1} << 50);
       }),
       clipped,
       {}},
      {"a read fault at a block list block",
       [](const Images& i) {
         const vss::Layout l = vss::WriteShadowStorage(i.c, Storage(kGuid1, kGuid1));
         // The first 4096 bytes of store 4's block list are enough to fail the whole query, since
         // a result from the other store alone would lack clusters.
         i.SetVolumeFault(kGuid1, "bad_ranges", {{{"offset", l.stores[1].blockList[0]}, {"length", 4096}, {"error", 23}}});
       },
       noChanged,
       {ErrorBlockWith(23), "    Function: CPlovvshadow::ReadVolumeAligned     \n"}},
      {"a read fault at a bitmap block",
       [](const Images& i) {
         const vss::Layout l = vss::WriteShadowStorage(i.c, Storage(kGuid1, kGuid1));
         // The bad range starts 8192 bytes into the bitmap block, so its header can still be read,
         // and the query must fail nevertheless.
         i.SetVolumeFault(kGuid1, "bad_ranges", {{{"offset", l.stores[2].bitmap[0] + 8192}, {"length", 512}, {"error", 21}}});
       },
       noUnprotected,
       {ErrorBlockWith(21)}},
      {"an all-zero bitmap block",
       Patched([](const Images& i, const vss::Layout& l) { vss::ZeroBytes(i.c, l.stores[1].bitmap[0], vss::kBlockSize); }),
       noUnprotected,
       {"    Empty store header and bitmap    : "}},
      {"a block list block of another identifier fails: its changed blocks are unknown",
       Patched([](const Images& i, const vss::Layout& l) {
         vss::SetIdentifier(i.c, l.stores[1].blockList[0], vss::MakeGuid("{0badc0de-1234-4abc-8def-0123456789ab}"));
       }),
       noChanged,
       {"    Function: CPlovvshadow::GetChangedBitmap     \n"}},
      {"a bitmap block of another identifier fails: its unprotected blocks are unknown",
       Patched([](const Images& i, const vss::Layout& l) {
         vss::SetIdentifier(i.c, l.stores[2].bitmap[0], vss::MakeGuid("{0badc0de-1234-4abc-8def-0123456789ab}"));
       }),
       noUnprotected,
       {"    Function: CPlovvshadow::GetUnprotectedBitmap     \n"}},
      {"a store header block of another identifier",
       Patched([](const Images& i, const vss::Layout& l) {
         // Store 3 is not one of the two snapshots asked for, yet an unknown header among the
         // stores has to fail the query.
         vss::SetIdentifier(i.c, l.stores[0].header, vss::MakeGuid("{0badc0de-1234-4abc-8def-0123456789ab}"));
       }),
       noSequences,
       {"    Function: CPlovvshadow::GetSequenceNumbers     \n"}},
  };
  for (const Row& row : rows) Run(row);
}

}  // namespace
