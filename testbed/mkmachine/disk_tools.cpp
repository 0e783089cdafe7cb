/*
 * Turns the printed output of outside partition and NTFS tools into structs, maps and sets that
 * tests can compare. A call builds an argument list, gets the standard output through Run (or
 * straight from RunProgram for ntfscat), and picks it apart with the small text and JSON helpers
 * at the top. GUIDs are brought to upper case and numbers to integers on the way, so answers of
 * different tools match field by field. The cluster functions build on others: NtfsFileClusters
 * expands the runs of NtfsinfoRunlist, and NtfsAllocatedClusters joins Ntfsinfo's cluster count
 * with the bitmap from NtfsCatRecord. No state is kept between calls.
 */
#include "testbed/mkmachine/disk_tools.h"

#include <picojson.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "testbed/process/run_command.h"
#include "winsim/json/json_parse.h"

namespace testbed::disk_tools {

namespace {

// The lambda takes unsigned char because toupper is undefined for negative values, which a plain
// char above 0x7f can be.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Cuts blanks, tabs and line ends from both ends and keeps those inside. Text of blanks alone
// gives "", which callers use to test for an empty line.
std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Gives back standard output; the error stream appears only in the exception text. With `mayFail`
// a nonzero exit is no error here, and the caller has to look at `exitCode` or at the text itself.
std::string Run(const std::vector<std::string>& argv, bool mayFail = false, int* exitCode = nullptr) {
  CommandResult r = RunProgram(argv);
  if (exitCode) *exitCode = r.exitCode;
  if (r.exitCode != 0 && !mayFail) {
    throw std::runtime_error(argv[0] + " failed (" + std::to_string(r.exitCode) + "): " + r.err);
  }
  return r.out;
}

// The whole text must be a number: "2048" reads, while "2048 s" stops after four characters and
// throws. Empty and out-of-range text makes stoull throw; that exception is swallowed so that each
// failure ends in the one message below, which names the value by `what`.
std::uint64_t ParseNumber(const std::string& text, int base, const std::string& what) {
  try {
    std::size_t used = 0;
    std::uint64_t v = std::stoull(text, &used, base);
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  throw std::runtime_error("cannot read " + what + " from \"" + text + "\"");
}

// The partitioning tools' attribute words: RequiredPartition, NoBlockIOProtocol, LegacyBIOSBootable
// and "GUID:" with the bits 48-63.
std::uint64_t AttrsValue(const std::string& text) {
  // Each word sets its own bits and the results are or-ed, so "RequiredPartition GUID:60,63" gives
  // bits 0, 60 and 63, or 0x9000000000000001. Empty text gives 0.
  std::uint64_t v = 0;
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    if (w == "RequiredPartition") v |= 1ull << 0;
    else if (w == "NoBlockIOProtocol") v |= 1ull << 1;
    else if (w == "LegacyBIOSBootable") v |= 1ull << 2;
    else if (w.rfind("GUID:", 0) == 0) {
      std::istringstream bits(w.substr(5));
      std::string bit;
      while (std::getline(bits, bit, ',')) v |= 1ull << ParseNumber(bit, 10, "an attribute bit");
    } else {
      // An unknown word throws instead of being skipped, since a silently dropped attribute would
      // make a later comparison misleading.
      throw std::runtime_error("unknown partition attribute " + w);
    }
  }
  return v;
}

// The number at the end of a device node name ("/tmp/x/flat.img5" gives 5).
int SlotOf(const std::string& node) {
  // Walks back over the digits at the end, so a slot of several digits is read whole: "flat.img12"
  // stops at the 'g' and gives 12.
  std::size_t i = node.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(node[i - 1]))) --i;
  if (i == node.size()) throw std::runtime_error("no partition number in " + node);
  return static_cast<int>(ParseNumber(node.substr(i), 10, "a partition number"));
}

// The reference points into `obj`, so the parsed document must outlive it. The object test comes
// first because picojson's contains may be asked of objects only.
const picojson::value& Member(const picojson::value& obj, const std::string& name) {
  if (!obj.is<picojson::object>() || !obj.contains(name)) {
    throw std::runtime_error("sfdisk --json: no member " + name);
  }
  return obj.get(name);
}

// picojson hands numbers over as doubles, which hold whole numbers exactly up to 2^53.
std::uint64_t NumberMember(const picojson::value& obj, const std::string& name) {
  const picojson::value& v = Member(obj, name);
  if (!v.is<double>()) throw std::runtime_error("sfdisk --json: " + name + " is not a number");
  return static_cast<std::uint64_t>(v.get<double>());
}

// The lenient partner of Member: an absent member gives "", which AttrsValue reads as no
// attributes but SlotOf and ParseNumber refuse. A value that is not a string is given as its text.
std::string TextMember(const picojson::value& obj, const std::string& name) {
  if (!obj.is<picojson::object>() || !obj.contains(name)) return "";
  const picojson::value& v = obj.get(name);
  return v.is<std::string>() ? v.get<std::string>() : v.to_str();
}

// A last line without a newline still counts, and a newline at the very end adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The rows of fdisk's partition list below its "Device" header: the first `fixed` columns split at
// blanks, the rest of the line (trimmed) as one last column that may hold blanks or be empty.
std::vector<std::vector<std::string>> FdiskRows(const std::string& out, std::size_t fixed) {
  // With `fixed` 5, the row "a.img1 2048 4096 T U My disk" gives five columns and then "My disk".
  // Only the last column may hold blanks or be empty, so callers must ask fdisk for such a column
  // last.
  std::vector<std::vector<std::string>> rows;
  bool inList = false;
  for (const std::string& line : Lines(out)) {
    if (!inList) {
      // The header line switches the list on and is itself skipped by the `continue`.
      inList = line.rfind("Device", 0) == 0;
      continue;
    }
    if (Trim(line).empty()) continue;
    std::vector<std::string> row;
    std::size_t pos = 0;
    for (std::size_t c = 0; c < fixed; ++c) {
      std::size_t b = line.find_first_not_of(' ', pos);
      std::size_t e = line.find(' ', b);
      // The line ended before `fixed` columns were found. Throwing here keeps the fixed indexes
      // the callers use into a row valid.
      if (b == std::string::npos) throw std::runtime_error("fdisk: short row: " + line);
      row.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      // After a column that reaches the end of the line, `pos` is the line's length: the next
      // search then finds nothing, and the final substr gives "" instead of throwing.
      pos = e == std::string::npos ? line.size() : e;
    }
    row.push_back(Trim(line.substr(pos)));
    rows.push_back(row);
  }
  return rows;
}

// The first line that starts with the key and a colon wins. A missing key gives "", which
// ParseNumber then rejects wherever a number is expected.
std::string HeaderValue(const std::string& out, const std::string& key) {
  for (const std::string& line : Lines(out)) {
    if (line.rfind(key + ":", 0) == 0) return Trim(line.substr(key.size() + 1));
  }
  return "";
}

}  // namespace

std::optional<Table> SfdiskTable(const std::filesystem::path& image) {
  int rc = 0;
  std::string out = Run({"sfdisk", "--json", image.string()}, true, &rc);
  // Run was told that failure is allowed, so a nonzero exit for whatever reason counts as no
  // table, as does blank output.
  if (rc != 0 || Trim(out).empty()) return std::nullopt;
  picojson::value doc;
  std::string error = winsim::json::Parse(out, doc);
  if (!error.empty()) throw std::runtime_error("sfdisk --json: " + error);
  const picojson::value& t = Member(doc, "partitiontable");
  Table table;
  table.label = TextMember(t, "label");
  // Only the GPT id is a GUID to bring to upper case; doing the same to an MBR id would turn its
  // "0x" into "0X".
  table.id = table.label == "gpt" ? Upper(TextMember(t, "id")) : TextMember(t, "id");
  table.sectorSize = static_cast<std::uint32_t>(NumberMember(t, "sectorsize"));
  // The usable range belongs to the GPT header, so for an MBR label both fields stay 0.
  if (table.label == "gpt") {
    table.firstLba = NumberMember(t, "firstlba");
    table.lastLba = NumberMember(t, "lastlba");
  }
  // A table without this member is still a table and comes back with no entries.
  if (t.contains("partitions")) {
    const picojson::value& parts = t.get("partitions");
    if (!parts.is<picojson::array>()) throw std::runtime_error("sfdisk --json: partitions is not a list");
    for (const picojson::value& p : parts.get<picojson::array>()) {
      TableEntry e;
      e.slot = SlotOf(TextMember(p, "node"));
      e.start = NumberMember(p, "start");
      e.sectors = NumberMember(p, "size");
      if (table.label == "gpt") {
        e.type = Upper(TextMember(p, "type"));
        e.uuid = Upper(TextMember(p, "uuid"));
        e.name = TextMember(p, "name");
        e.attrs = AttrsValue(TextMember(p, "attrs"));
      } else {
        std::uint64_t type = ParseNumber(TextMember(p, "type"), 16, "a partition type");
        char hex[3];
        // Brings the type to two digits whatever sfdisk printed: "7" becomes "07" and "c" becomes
        // "0c". Two digits and the terminator fill `hex` exactly.
        std::snprintf(hex, sizeof hex, "%02llx", static_cast<unsigned long long>(type));
        e.type = hex;
        // A missing flag means not bootable; the checks run in this order because get must not be
        // called for an absent or non-boolean member.
        e.bootable = p.contains("bootable") && p.get("bootable").is<bool>() && p.get("bootable").get<bool>();
      }
      table.entries.push_back(e);
    }
  }
  // Entries may be listed in another order than their numbers, and the header promises slot order.
  std::sort(table.entries.begin(), table.entries.end(),
            [](const TableEntry& a, const TableEntry& b) { return a.slot < b.slot; });
  return table;
}

// Needs two runs of fdisk. Name and Attrs can both be empty or hold blanks, and FdiskRows can take
// just one such column, the last, so the attributes are fetched separately and joined by slot.
std::optional<Table> FdiskGptTable(const std::filesystem::path& image, std::uint32_t sectorSize) {
  const std::string b = std::to_string(sectorSize);
  std::string out = Run({"fdisk", "-b", b, "-x", "-o", "Device,Start,Sectors,Type-UUID,UUID,Name", image.string()});
  // An image without a label has no such line, so it gives nullopt just as an MBR disk does.
  if (HeaderValue(out, "Disklabel type") != "gpt") return std::nullopt;
  Table table;
  table.label = "gpt";
  table.id = Upper(HeaderValue(out, "Disk identifier"));
  table.sectorSize = sectorSize;
  table.firstLba = ParseNumber(HeaderValue(out, "First usable LBA"), 10, "the first usable LBA");
  table.lastLba = ParseNumber(HeaderValue(out, "Last usable LBA"), 10, "the last usable LBA");
  for (const auto& row : FdiskRows(out, 5)) {
    TableEntry e;
    e.slot = SlotOf(row[0]);
    e.start = ParseNumber(row[1], 10, "a start");
    e.sectors = ParseNumber(row[2], 10, "a size");
    e.type = Upper(row[3]);
    e.uuid = Upper(row[4]);
    e.name = row[5];
    table.entries.push_back(e);
  }
  std::string attrs = Run({"fdisk", "-b", b, "-l", "-o", "Device,Attrs", image.string()});
  for (const auto& row : FdiskRows(attrs, 1)) {
    int slot = SlotOf(row[0]);
    // Matches by partition number and not by row position, so the two listings need not agree in
    // order.
    for (TableEntry& e : table.entries) {
      if (e.slot == slot) e.attrs = AttrsValue(row[1]);
    }
  }
  return table;
}

SgdiskEntry SgdiskInfo(const std::filesystem::path& image, int slot) {
  std::string out = Run({"sgdisk", "-i", std::to_string(slot), image.string()});
  SgdiskEntry e;
  // sgdisk puts an explanation after some values: "2048 (at 1024.0 KiB)" gives "2048". Without a
  // blank, find returns npos and the whole value stays.
  auto firstWord = [](const std::string& v) { return v.substr(0, v.find(' ')); };
  e.typeGuid = Upper(firstWord(HeaderValue(out, "Partition GUID code")));
  e.uniqueGuid = Upper(HeaderValue(out, "Partition unique GUID"));
  e.firstSector = ParseNumber(firstWord(HeaderValue(out, "First sector")), 10, "the first sector");
  e.lastSector = ParseNumber(firstWord(HeaderValue(out, "Last sector")), 10, "the last sector");
  // The flags are printed in hexadecimal, unlike the sectors above.
  e.attrs = ParseNumber(HeaderValue(out, "Attribute flags"), 16, "the attribute flags");
  std::string name = HeaderValue(out, "Partition name");
  // Takes off the one pair of quotes sgdisk prints around the name; quotes inside the name stay.
  // The size test keeps a lone quote from counting as both ends.
  if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') name = name.substr(1, name.size() - 2);
  e.name = name;
  if (e.uniqueGuid.empty()) throw std::runtime_error("sgdisk -i " + std::to_string(slot) + ": no partition: " + out);
  return e;
}

// The exit code is not passed on. Failure is allowed so that a report of problems reaches the
// caller as text and not as an exception.
std::string SgdiskVerify(const std::filesystem::path& image) {
  int rc = 0;
  return Run({"sgdisk", "-v", image.string()}, true, &rc);
}

std::map<std::string, std::string> Blkid(const std::filesystem::path& path, std::uint64_t offset) {
  std::vector<std::string> argv = {"blkid", "-p", "-o", "export"};
  // Offset 0 is the start of the file, blkid's default, so the option is left out.
  if (offset) argv.insert(argv.end(), {"-O", std::to_string(offset)});
  argv.push_back(path.string());
  int rc = 0;
  std::string out = Run(argv, true, &rc);
  std::map<std::string, std::string> values;
  if (rc != 0) return values;  // 2: nothing found
  for (const std::string& line : Lines(out)) {
    // The first '=' ends the key, so a value may hold more of them.
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The export form escapes blanks and shell characters with a backslash.
    std::string text;
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      text.push_back(line[i]);
    }
    values[line.substr(0, eq)] = text;
  }
  return values;
}

NtfsInfo Ntfsinfo(const std::filesystem::path& volumeImage) {
  std::string out = Run({"ntfsinfo", "-m", volumeImage.string()});
  std::map<std::string, std::string> v;
  for (const std::string& line : Lines(out)) {
    // Splits at the first colon and trims both sides, so indented lines work too. If a name comes
    // twice, the later value replaces the earlier.
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) v[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  // Takes the first word of a value, leaving out a unit or note behind it. A missing name throws,
  // so a changed output format cannot pass as a zero.
  auto number = [&v](const std::string& key) {
    auto it = v.find(key);
    if (it == v.end()) throw std::runtime_error("ntfsinfo -m: no \"" + key + "\"");
    return ParseNumber(it->second.substr(0, it->second.find(' ')), 10, key);
  };
  NtfsInfo info;
  info.sectorSize = static_cast<std::uint32_t>(number("Sector Size"));
  info.clusterSize = static_cast<std::uint32_t>(number("Cluster Size"));
  info.mftRecordSize = static_cast<std::uint32_t>(number("MFT Record Size"));
  info.clusters = number("Volume Size in Clusters");
  info.freeClusters = number("Free Clusters");
  info.mftLcn = number("LCN of Data Attribute for FILE_MFT");
  info.mftMirrLcn = number("LCN of Data Attribute for File_MFTMirr");
  // The [] lookup gives "" when there is no such line, so a missing label is no error, unlike the
  // numbers.
  info.label = v["Volume Name"];
  return info;
}

std::map<std::string, std::string> Fsntfsinfo(const std::filesystem::path& volumeImage) {
  std::string out = Run({"fsntfsinfo", volumeImage.string()});
  std::map<std::string, std::string> v;
  for (const std::string& line : Lines(out)) {
    // The first colon splits the line, so a value such as a time may hold colons itself. Lines
    // without one are dropped, and a heading that ends in a colon gets an empty value.
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) v[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  return v;
}

// Calls RunProgram directly because failure is an ordinary answer here. An empty file gives an
// empty string, which differs from nullopt.
std::optional<std::string> NtfsCat(const std::filesystem::path& volumeImage, const std::string& path) {
  CommandResult r = RunProgram({"ntfscat", volumeImage.string(), path});
  if (r.exitCode != 0) return std::nullopt;
  return r.out;
}

std::optional<std::string> NtfsCatRecord(const std::filesystem::path& volumeImage, std::uint64_t record) {
  CommandResult r = RunProgram({"ntfscat", "-i", std::to_string(record), volumeImage.string()});
  if (r.exitCode != 0) return std::nullopt;
  return r.out;
}

std::vector<NtfsRun> NtfsinfoRunlist(const std::filesystem::path& volumeImage, const std::string& path) {
  std::string slashed = path;
  // ntfsinfo expects '/' between folders, while callers may pass '\'.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string out = Run({"ntfsinfo", "-v", "-F", slashed, volumeImage.string()});
  std::vector<NtfsRun> runs;
  // The rows under "Runlist:" of each $DATA attribute dump whose name length is 0.
  bool data = false, unnamed = false, rows = false;
  // Three flags follow the dump: `data` inside a $DATA attribute, `unnamed` once its name length
  // reads 0, `rows` while run rows are being read. Each new attribute header sets them afresh, so
  // a named stream's runs are never mixed in.
  for (const std::string& raw : Lines(out)) {
    const std::string line = Trim(raw);
    if (line.rfind("Dumping attribute", 0) == 0) {
      data = line.find("$DATA (0x80)") != std::string::npos;
      unnamed = rows = false;
      continue;
    }
    if (!data) continue;
    // 12 is the length of "Name length:". The blank in "0 " matters: "0 (0x0)" matches, and a
    // length such as "10 (0xa)" does not.
    if (line.rfind("Name length:", 0) == 0) unnamed = Trim(line.substr(12)).rfind("0 ", 0) == 0;
    if (line.rfind("Runlist:", 0) == 0) {
      rows = unnamed;
      continue;
    }
    if (!rows) continue;
    std::istringstream fields(line);
    std::string vcn, lcn, length;
    // The first line that is not three words starting with a hexadecimal number ends the list, so
    // later text of the same attribute is not read as runs.
    if (!(fields >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) {
      rows = false;
      continue;
    }
    NtfsRun run;
    run.vcn = static_cast<std::int64_t>(ParseNumber(vcn.substr(2), 16, "a runlist VCN"));
    // A hole has a word instead of a hexadecimal cluster and becomes -1. The row "0x0 0x1234 0x10"
    // gives vcn 0, lcn 4660 and 16 clusters.
    run.lcn = lcn.rfind("0x", 0) == 0 ? static_cast<std::int64_t>(ParseNumber(lcn.substr(2), 16, "a runlist LCN")) : -1;
    run.clusters = static_cast<std::int64_t>(ParseNumber(length.substr(2), 16, "a runlist length"));
    runs.push_back(run);
  }
  // A fragmented file can have several $DATA attributes, each with its own runlist, so the joined
  // runs are put in file order here.
  std::sort(runs.begin(), runs.end(), [](const NtfsRun& a, const NtfsRun& b) { return a.vcn < b.vcn; });
  return runs;
}

std::set<std::int64_t> NtfsFileClusters(const std::filesystem::path& volumeImage, const std::string& path) {
  std::set<std::int64_t> clusters;
  // A run at lcn 100 with 3 clusters adds 100, 101 and 102. The `run.lcn >= 0` test skips holes,
  // which occupy nothing on the volume.
  for (const NtfsRun& run : NtfsinfoRunlist(volumeImage, path))
    for (std::int64_t c = 0; run.lcn >= 0 && c < run.clusters; ++c) clusters.insert(run.lcn + c);
  return clusters;
}

std::set<std::int64_t> NtfsAllocatedClusters(const std::filesystem::path& volumeImage) {
  const auto total = static_cast<std::int64_t>(Ntfsinfo(volumeImage).clusters);
  const std::optional<std::string> bits = NtfsCatRecord(volumeImage, 6);
  if (!bits) throw std::runtime_error("ntfscat cannot read $Bitmap of " + volumeImage.string());
  std::set<std::int64_t> clusters;
  // One bit stands for one cluster, lowest bit first: cluster 10 is bit 2 of byte 1. The bitmap is
  // padded past the end of the volume, so `total` bounds the loop, and the size test guards
  // against a shorter bitmap.
  for (std::int64_t c = 0; c < total && static_cast<std::size_t>(c / 8) < bits->size(); ++c)
    if (static_cast<unsigned char>((*bits)[c / 8]) >> (c % 8) & 1) clusters.insert(c);
  return clusters;
}

namespace {

// Looks at the first character only, so "$Extend\x" is left out while "folder\$x" stays. A colon
// marks a named stream, and the empty path is the root itself.
bool IsUserPath(const std::string& path) { return !path.empty() && path[0] != '$' && path.find(':') == std::string::npos; }

// Like Member, but for an object already unwrapped, and its message names the script. The
// reference lives as long as the object.
const picojson::value& MemberOf(const picojson::object& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) throw std::runtime_error(std::string("ntfs_records.py: no member ") + name);
  return it->second;
}

std::uint64_t NumberOf(const picojson::object& o, const char* name) {
  const picojson::value& v = MemberOf(o, name);
  if (!v.is<double>()) throw std::runtime_error(std::string("ntfs_records.py: ") + name + " is not a number");
  return static_cast<std::uint64_t>(v.get<double>());
}

}  // namespace

std::set<std::string> FsntfsinfoTree(const std::filesystem::path& volumeImage) {
  std::istringstream lines(Run({"fsntfsinfo", "-H", volumeImage.string()}));
  std::set<std::string> tree;
  bool inHierarchy = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("File system hierarchy:", 0) == 0) {
      inHierarchy = true;
      continue;
    }
    if (!inHierarchy || line.empty() || line[0] != '\\') continue;
    // Drops the leading '\'. The root's own line becomes empty here, and IsUserPath then leaves it
    // out.
    const std::string path = line.substr(1);
    if (IsUserPath(path)) tree.insert(path);
  }
  return tree;
}

std::set<std::string> NtfslsTree(const std::filesystem::path& volumeImage) {
  // Blocks of "/folder:" and its entries' names, a blank line between blocks.
  std::istringstream lines(Run({"ntfsls", "-R", volumeImage.string()}));
  std::set<std::string> tree;
  std::string folder;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] == '/' && line.back() == ':') {
      // Cuts the leading '/' and the final ':', so "/a/b:" becomes "a\b" after the replacement.
      // The root's "/:" gives "", which is why paths below have no separator in that case.
      folder = line.substr(1, line.size() - 2);
      std::replace(folder.begin(), folder.end(), '/', '\\');
      continue;
    }
    if (line == "." || line == "..") continue;
    const std::string path = folder.empty() ? line : folder + "\\" + line;
    if (IsUserPath(path)) tree.insert(path);
  }
  return tree;
}

NtfsRecords FsntfsRecords(const std::filesystem::path& volumeImage) {
  const std::string out = Run({"/usr/bin/python3", VODUZO_NTFS_RECORDS_SCRIPT, volumeImage.string()});
  picojson::value doc;
  // Output that parses but is not an object leaves `error` empty, so both are tested; the message
  // quotes at most 200 characters.
  if (std::string error = winsim::json::Parse(out, doc); !error.empty() || !doc.is<picojson::object>())
    throw std::runtime_error("ntfs_records.py: unexpected output: " + out.substr(0, 200));
  const picojson::object& root = doc.get<picojson::object>();
  NtfsRecords records;
  const picojson::value& byRecord = MemberOf(root, "records");
  const picojson::value& files = MemberOf(root, "files");
  if (!byRecord.is<picojson::object>() || !files.is<picojson::object>())
    throw std::runtime_error("ntfs_records.py: records and files are expected");
  // JSON keys are text, so the record number is parsed back from decimal.
  for (const auto& [number, lsn] : byRecord.get<picojson::object>()) {
    if (!lsn.is<double>()) throw std::runtime_error("ntfs_records.py: an LSN is not a number");
    records.lsnByRecord[ParseNumber(number, 10, "record number")] = static_cast<std::int64_t>(lsn.get<double>());
  }
  for (const auto& [path, value] : files.get<picojson::object>()) {
    if (!value.is<picojson::object>()) throw std::runtime_error("ntfs_records.py: a file is not an object");
    const picojson::object& f = value.get<picojson::object>();
    NtfsFileFacts facts;
    facts.record = NumberOf(f, "record");
    facts.lsn = static_cast<std::int64_t>(NumberOf(f, "lsn"));
    facts.attributes = static_cast<std::uint32_t>(NumberOf(f, "attributes"));
    facts.created = NumberOf(f, "created");
    facts.modified = NumberOf(f, "modified");
    facts.accessed = NumberOf(f, "accessed");
    facts.size = NumberOf(f, "size");
    // A missing member throws, while one that is not a boolean counts as false.
    facts.folder = MemberOf(f, "folder").is<bool>() && MemberOf(f, "folder").get<bool>();
    records.files[path] = facts;
  }
  return records;
}

bool NtfsfixSound(const std::filesystem::path& volumeImage, std::string* output) {
  int exitCode = 0;
  const std::string out = Run({"ntfsfix", "--no-action", volumeImage.string()}, true, &exitCode);
  if (output) *output = out;
  // Both signs are required: a zero exit without the success line does not count as sound.
  // `*output` is filled before this, so a caller can show the text in either case.
  return exitCode == 0 && out.find("was processed successfully") != std::string::npos;
}

}  // namespace testbed::disk_tools
