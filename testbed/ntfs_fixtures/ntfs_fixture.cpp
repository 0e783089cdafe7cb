/*
 * Builds each fixture into a temporary folder at most once per process, then copies the finished
 * machine onto the caller's root, so tests can alter their copy without touching the shared build.
 * BuiltFixture's map and mutex hold the shared state; the other functions work on the paths they
 * are given. RecordImageOffset turns a record number into a byte offset through the $MFT's runs,
 * and GiveBadClusters relies on it to rewrite an attribute as raw bytes, while PatchRecordLsn goes
 * through the image editor. Failed commands and failed image checks surface as std::runtime_error.
 */
#include "testbed/ntfs_fixtures/ntfs_fixture.h"


#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "testbed/mkmachine/machine_builder.h"
#include "testbed/mkmachine/ntfs_edit/ntfs_image_editor.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/ntfs_mft.h"
#include "winsim/storage/storage_profile.h"

namespace testbed {

namespace fs = std::filesystem;

namespace {

fs::path FixturesFolder() { return fs::path(VODUZO_NTFS_FIXTURES_DIR) / "machines"; }

// Turns a non-zero exit code into an exception that carries the whole command line and the
// program's standard error, so a failing tool can be diagnosed from the test's output alone.
void Run(const std::vector<std::string>& argv) {
  CommandResult r = RunProgram(argv);
  if (r.exitCode != 0) {
    std::string what;
    for (const std::string& a : argv) what += a + " ";
    throw std::runtime_error(what + "failed (" + std::to_string(r.exitCode) + "): " + r.err);
  }
}

// The named streams of "streams.bin": "s01".."s40", every fourth one large enough to leave the record.
void AddStreams(const fs::path& image, const fs::path& work) {
  for (int i = 1; i <= kFixtureStreamCount; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "s%02d", i);
    const fs::path source = work / name;
    {
      // The inner scope closes the stream, and so flushes the bytes to disk, before ntfscp opens
      // the file.
      std::ofstream out(source, std::ios::binary);
      // Stream 1 gets 11 bytes, stream 4 gets 3400 and stream 40 gets 7000, so the small and the
      // large ones alternate within the same file.
      const std::size_t size = i % 4 == 0 ? 3000 + 100 * i : 10 + i;
      out << std::string(size, static_cast<char>('a' + i % 26));
    }
    Run({"ntfscp", "-q", "-N", name, image.string(), source.string(), "streams.bin"});
    fs::remove(source);
  }
}

// Owns the folder of a finished build. It sits in a static map, so the folder's owner lives until
// the process destroys its static objects.
struct Built {
  std::unique_ptr<TempDir> dir;
};

// One build of each fixture per process, streams included.
const fs::path& BuiltFixture(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, Built, std::less<>> built;
  // Held through the whole build: a second thread that asks for the same fixture waits and then
  // finds it in the map instead of building it again. Builds of different fixtures also run one
  // after another.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = built.find(name);
  if (it != built.end()) return it->second.dir->path();
  const fs::path description = FixturesFolder() / (std::string(name) + ".json");
  if (!fs::exists(description)) throw std::runtime_error("no NTFS fixture " + std::string(name));
  Built b;
  b.dir = std::make_unique<TempDir>("ntfs-fixture");
  const fs::path root = b.dir->path() / "root";
  fs::create_directories(root);
  BuildMachine(description, root);
  // The source files of the streams go beside "root", not into it, so they are no part of the
  // machine that gets copied.
  AddStreams(root / "storage" / "vol1.img", b.dir->path());
  // The entry is added only after both build steps succeed. When one throws, the map stays as it
  // was and the next call starts over in a new folder.
  return built.emplace(std::string(name), std::move(b)).first->second.dir->path();
}

}  // namespace

std::vector<std::string> NtfsFixtureNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(FixturesFolder()))
    if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
  // Directory iteration has no defined order, so the promised name order comes from this sort.
  std::sort(names.begin(), names.end());
  return names;
}

NtfsFixture InstallNtfsFixture(std::string_view name, const fs::path& machineRoot) {
  const fs::path built = BuiltFixture(name) / "root";
  // The copy must be finished before MachineVolumeC runs, since that reads the machine now lying
  // at the root.
  Run({"python3", MkmachineScript().string(), "copy", built.string(), machineRoot.string()});
  return MachineVolumeC(machineRoot);
}

NtfsFixture MachineVolumeC(const fs::path& machineRoot) {
  // ReadMachine is given no path; `machineRoot` serves only to resolve a relative image path and
  // to word the error, so it has to name the same machine.
  winsim::storage::MachineRead read = winsim::storage::ReadMachine();
  if (!read.machine) throw std::runtime_error("machine unreadable: " + read.error);
  for (const auto& v : read.machine->volumes) {
    if (v.entry->mounts.empty() || v.entry->mounts[0] != L"C:\\") continue;
    const fs::path image = v.entry->image.is_absolute() ? v.entry->image : machineRoot / v.entry->image;
    return {v.entry->VolumeName(), image};
  }
  throw std::runtime_error("the machine " + machineRoot.string() + " has no C:");
}

std::uint64_t RecordImageOffset(const fs::path& image, std::uint64_t record) {
  winsim::storage::MftImage mft;
  if (winsim::storage::LoadMftImage(image, &mft) != 0) throw std::runtime_error("no MFT in " + image.string());
  // With 1024-byte records and 4096-byte clusters, record 8 starts at byte 8192 of the $MFT. A run
  // with VCN 0, LCN 4 and 16 clusters covers it and gives 4 * 4096 + 8192 = 24576. Working in
  // bytes also copes with clusters that hold several records.
  const std::uint64_t offset = record * mft.facts.bytesPerFileRecord;
  const std::uint64_t cluster = mft.mft.clusterSize;
  for (const winsim::storage::StreamRun& run : mft.mft.runs) {
    const std::uint64_t start = static_cast<std::uint64_t>(run.vcn) * cluster;
    const std::uint64_t end = start + static_cast<std::uint64_t>(run.clusters) * cluster;
    // A run with a negative LCN has no place in the image, so it cannot yield an offset.
    if (offset >= start && offset < end && run.lcn >= 0)
      return static_cast<std::uint64_t>(run.lcn) * cluster + (offset - start);
  }
  throw std::runtime_error("record " + std::to_string(record) + " lies in no run of the MFT");
}

void PatchRecordLsn(const fs::path& image, std::uint64_t record, std::uint64_t lsn) {
  std::string error;
  std::unique_ptr<NtfsImageEditor> editor = NtfsImageEditor::Open(image, &error);
  if (editor) error = editor->SetRecordLsn(record, static_cast<std::int64_t>(lsn));
  // Close runs only after a successful edit; its own error lands in the same string, so the one
  // check below covers all three steps.
  if (error.empty() && editor) error = editor->Close();
  if (!error.empty()) throw std::runtime_error("cannot write the LSN of record " + std::to_string(record) + ": " + error);
}

namespace {

std::uint64_t GetLe(const std::string& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  // The bytes 34 12 give 0x1234. The cast to unsigned char keeps a byte of 0x80 or more from being
  // sign-extended over the higher bits.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
void PutLe(std::string& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The bytes of a signed value in the fewest bytes that keep its sign.
std::string SignedBytes(std::int64_t v) {
  std::string out;
  for (;;) {
    out.push_back(static_cast<char>(v & 0xFF));
    // Readers sign-extend the last byte, so it must carry the value's sign: 127 is 7F, but 200
    // becomes C8 00, because C8 alone would read as -56.
    const bool signBit = (out.back() & 0x80) != 0;
    v >>= 8;
    if ((v == 0 && !signBit) || (v == -1 && signBit)) return out;
  }
}
// Appends one mapping pair: a header byte with the length's size in the low half and the offset's
// size in the high half, then both values. Length 5 with delta 1000 gives 21 05 E8 03. Without a
// delta the offset size is 0, which marks the run as sparse.
void AddRun(std::string& pairs, std::uint64_t length, std::optional<std::int64_t> lcnDelta) {
  const std::string len = SignedBytes(static_cast<std::int64_t>(length));
  const std::string off = lcnDelta ? SignedBytes(*lcnDelta) : std::string();
  pairs.push_back(static_cast<char>((off.size() << 4) | len.size()));
  pairs += len + off;
}

}  // namespace

void GiveBadClusters(const fs::path& image, std::uint64_t first, std::uint64_t count) {
  const std::uint64_t at = RecordImageOffset(image, 8);
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  // Bytes 510 and 511 hold the sector's update sequence number. They are neither read nor written
  // here, so the record's fixup stays valid without being recomputed.
  std::string record(510, '\0');  // the first sector up to its update-sequence slot
  file.seekg(static_cast<std::streamoff>(at));
  if (!file.read(record.data(), static_cast<std::streamsize>(record.size())) || record.compare(0, 4, "FILE") != 0)
    throw std::runtime_error("record 8 cannot be read");
  const std::uint32_t inUse = static_cast<std::uint32_t>(GetLe(record, 24, 4));
  if (inUse > record.size()) throw std::runtime_error("record 8 reaches past its first sector");
  std::size_t pos = GetLe(record, 20, 2);
  // Walks the attributes by their lengths up to the end marker; the 16 bytes of room keep the
  // header fields read below inside the part in use.
  while (pos + 16 <= inUse && GetLe(record, pos, 4) != 0xFFFFFFFF) {
    const std::uint32_t length = static_cast<std::uint32_t>(GetLe(record, pos + 4, 4));
    const std::uint8_t nameLength = static_cast<std::uint8_t>(record[pos + 9]);
    const std::size_t nameOffset = GetLe(record, pos + 10, 2);
    // Looks for a non-resident $DATA attribute named "$Bad". The name length counts UTF-16 units,
    // so 4 means 8 bytes, and the literal needs its explicit size because it contains zero bytes.
    const bool bad = GetLe(record, pos, 4) == 0x80 && record[pos + 8] == 1 && nameLength == 4 &&
                     record.compare(pos + nameOffset, 8, std::string("$\0B\0a\0d\0", 8)) == 0;
    if (!bad) {
      pos += length;
      continue;
    }
    const std::uint64_t total = GetLe(record, pos + 24, 8) + 1;  // last VCN + 1
    if (first + count > total || count == 0) throw std::runtime_error("bad clusters outside the volume");
    std::string pairs;
    // For first 100, count 3 and a total of 1000 this writes a sparse run of 100, 3 clusters at
    // LCN 100 and a sparse run of 897. Sparse runs do not move the LCN base, which starts at 0, so
    // the delta is `first` itself.
    if (first > 0) AddRun(pairs, first, std::nullopt);
    AddRun(pairs, count, static_cast<std::int64_t>(first));
    if (first + count < total) AddRun(pairs, total - first - count, std::nullopt);
    pairs.push_back('\0');
    const std::size_t pairsOffset = GetLe(record, pos + 32, 2);
    // Attribute lengths are multiples of 8: pairs at offset 72 that take 9 bytes end at 81, which
    // rounds up to 88.
    const std::uint32_t newLength = static_cast<std::uint32_t>((pairsOffset + pairs.size() + 7) / 8 * 8);
    const std::uint32_t newInUse = inUse - length + newLength;
    if (newInUse > record.size()) throw std::runtime_error("the runs do not fit in record 8's first sector");
    std::string rebuilt = record.substr(0, pos);
    std::string attribute = record.substr(pos, pairsOffset) + pairs;
    attribute.resize(newLength, '\0');
    PutLe(attribute, 4, newLength, 4);
    // The attributes behind this one, end marker included, move up or down with its new length;
    // the in-use size is then adjusted to match.
    rebuilt += attribute + record.substr(pos + length, inUse - pos - length);
    rebuilt.resize(record.size(), '\0');
    PutLe(rebuilt, 24, newInUse, 4);
    file.seekp(static_cast<std::streamoff>(at));
    if (!file.write(rebuilt.data(), static_cast<std::streamsize>(rebuilt.size())) || !file.flush())
      throw std::runtime_error("record 8 cannot be written");
    return;
  }
  throw std::runtime_error("record 8 has no $Bad stream");
}

}  // namespace testbed
