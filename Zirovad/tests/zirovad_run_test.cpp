// Zirovad.exe on the fixture kit's machines: the delta against the union computed from independent
// readers (libvshadow's block lists, ntfs-3g's $Bitmap and runlists, the builder's unprotected blocks)
// and against the images' own bytes; every exit code with its lines; the log levels and closing lines;
// the crash filter's dump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Zirovad/zirovad_entry.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/vss_image/zirovad_fixture.h"
#include "winsim/privileges/privileges.h"
#include "winsim/text/utf.h"

namespace {

namespace fs = std::filesystem;
using testbed::vss::ZirovadFixture;
using Clusters = std::set<std::int64_t>;

// What one run left behind. logExists is kept apart from the text because a log that was created
// but stayed empty, as at level 0, differs from one that was never opened.
struct ZirovadRun {
  int exitCode = -1;
  std::string out;
  std::string log;  // the -lf file's text, empty when there is none
  bool logExists = false;
};

// These names are relative, so they land in the fixture's working directory, where RunZirovad
// starts the program. The first two are passed on the command line; the unprotected clusters' file
// is named by Zirovad itself, so UnprotectedName has to agree with the program's own naming.
std::string LogName(const ZirovadFixture& f) { return "Zirovad_" + f.q + "_log.txt"; }
std::string DeltaName(const ZirovadFixture& f) { return f.q + "_delta.bin"; }
std::string UnprotectedName(const ZirovadFixture& f) { return f.q + "_unprotected.bin"; }
std::string Volume(const ZirovadFixture& f) { return winsim::WideToUtf8(f.volume); }

// The agent's command line: the volume, the two ids, the log and output names.
std::vector<std::string> AgentArguments(const ZirovadFixture& f) {
  // The three positional arguments come first and the pairs last, so that a test can append
  // further pairs through With.
  return {Volume(f), f.last.id, f.current.id, "-lf", LogName(f), "-of", DeltaName(f)};
}

// Zirovad.exe in the fixture's working directory, its log the -lf file given (or the agent's).
ZirovadRun RunZirovad(const ZirovadFixture& f, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment = {}, const std::string& log = "") {
  // env changes the folder and the variables for the child alone; the test process keeps its own.
  std::vector<std::string> argv = {"/usr/bin/env", "-C", f.work.string(), "WINSIM_ROOT=" + f.machineRoot.string()};
  // The crash cases leave the fatal signals to Zirovad's own filter.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Inherited options stay in front: the sanitizer reads the list from left to right, so the two
  // settings added here win over earlier ones for the same keys.
  argv.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "handle_segv=0:handle_abort=0");
  // The variables must stand before the program's path, because env takes the first word without
  // an equals sign as the command and hands everything after it to that command.
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(testbed::vss::ZirovadProgram().string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const testbed::CommandResult r = testbed::RunProgram(argv);
  ZirovadRun run{r.exitCode, r.out, "", false};
  // The log parameter only says where to look afterwards. It adds no -lf, so a caller has to pass
  // the same name in the arguments.
  const fs::path logFile = f.work / (log.empty() ? LogName(f) : log);
  run.logExists = fs::exists(logFile);
  if (run.logExists) run.log = testbed::ReadAll(logFile);
  return run;
}

// Copies the set bits into an ordered set, the form in which the independent readers' results are
// combined and compared.
Clusters Set(const CChunkBitmap& bitmap) {
  Clusters out;
  bitmap.ForEachSet([&](std::int64_t i) { out.insert(i); });
  return out;
}

// The first set is taken by value and thinned out, so the caller's set stays whole.
Clusters Minus(Clusters a, const Clusters& b) {
  for (std::int64_t c : b) a.erase(c);
  return a;
}

// set_intersection needs both inputs sorted, which std::set guarantees by its iteration order.
Clusters Both(const Clusters& a, const Clusters& b) {
  Clusters out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// The clusters of the shadow-storage files, the catalog and the system files of an image.
Clusters ShadowAreas(const ZirovadFixture& f, const fs::path& image) {
  // The same list of paths is looked up in whichever image is given, so the last and the current
  // snapshot can give different clusters for one file. merge drops the clusters that are already
  // present.
  Clusters out;
  std::vector<std::string> files = f.storeFiles;
  files.push_back(f.catalogFile);
  files.insert(files.end(), f.systemFiles.begin(), f.systemFiles.end());
  for (const std::string& path : files) out.merge(testbed::disk_tools::NtfsFileClusters(image, path));
  return out;
}

// vss_check.py (pyvshadow): the sequence numbers and the clusters of the stores' block lists.
struct VssCheck {
  // The value -1 remains when the script printed no such line, and the comparison with the
  // fixture's sequence numbers then fails.
  std::int64_t start = -1, end = -1;
  Clusters changed;
};
// Parses the script's text by its line prefixes. A failing script is recorded as a test failure,
// but whatever it printed is still parsed, so the caller's own assertions decide whether the test
// goes on.
VssCheck CheckWithLibvshadow(const ZirovadFixture& f) {
  const testbed::CommandResult r =
      testbed::RunProgram({"/usr/bin/python3", VSS_CHECK_SCRIPT, f.machineRoot.string(), Volume(f), f.last.id,
                           f.current.id, std::to_string(f.clusterSize), "--clusters"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  VssCheck check;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("start sequence: ", 0) == 0) check.start = std::stoll(line.substr(16));
    if (line.rfind("end sequence: ", 0) == 0) check.end = std::stoll(line.substr(14));
    if (line.rfind("changed: ", 0) != 0) continue;
    std::istringstream runs(line.substr(9));
    for (std::string run; std::getline(runs, run, ',');) {
      // A run is either "5-7", both ends included, or a single "9". Without a dash, find gives
      // npos, and npos + 1 wraps to 0, so both substr calls return the whole text and the loop
      // covers cluster 9 alone.
      const std::size_t dash = run.find('-');
      for (std::int64_t c = std::stoll(run.substr(0, dash)); c <= std::stoll(run.substr(dash + 1)); ++c) check.changed.insert(c);
    }
  }
  return check;
}

// GoogleTest builds a new object for each test, so every TEST_F starts with a fixture of its own
// and can leave files in it.
class ZirovadRunTest : public ::testing::Test {
 protected:
  ZirovadFixture fixture_;
};

// Compares the delta in two ways: for equality with a union built by other readers, which catches
// clusters too many as well as too few, and then against the raw bytes of both images, which does
// not depend on how that union was put together.
TEST_F(ZirovadRunTest, TheDeltaIsTheUnionOfIndependentReadingsAndHoldsEveryChangedCluster) {
  const ZirovadRun run = RunZirovad(fixture_, AgentArguments(fixture_));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.log;
  CChunkBitmap delta(0, false);
  ASSERT_TRUE(delta.Load((fixture_.work / DeltaName(fixture_)).wstring()));
  // The bitmap holds one bit per cluster of the volume. The command-line tool must report the same
  // size from the same file, 16384 for this fixture.
  ASSERT_EQ(delta.GetSize(), fixture_.volumeSize / fixture_.clusterSize);
  const testbed::CommandResult show = testbed::RunProgram({CHUNKBITMAP_PATH, "show", (fixture_.work / DeltaName(fixture_)).string()});
  EXPECT_NE(show.out.find("size: 16384\n"), std::string::npos) << show.out;

  // The union: (last areas ∩ A) ∪ (unprotected ∩ A) ∪ (A − last allocation) ∪ changed, where A is the
  // current allocation without the current areas.
  const VssCheck check = CheckWithLibvshadow(fixture_);
  // The stores' sequence numbers bound the range of stores used below, so a wrong start or end
  // would make the expected set meaningless; the test stops here instead.
  ASSERT_EQ(check.start, fixture_.stores[0].sequence);
  ASSERT_EQ(check.end, fixture_.stores[1].sequence);
  // This 16384 is the size of a store block in bytes, not the cluster count checked above. With 4
  // KiB clusters a block covers four of them, so block 3 stands for clusters 12 to 15.
  const std::int64_t perBlock = 16384 / fixture_.clusterSize;
  Clusters unprotected;
  for (const testbed::vss::FixtureStore& s : fixture_.stores)
    if (s.sequence >= check.start && s.sequence <= check.end)
      for (std::int64_t b : s.unprotectedBlocks)
        for (std::int64_t c = b * perBlock; c < (b + 1) * perBlock; ++c) unprotected.insert(c);
  const Clusters allocatedLast = testbed::disk_tools::NtfsAllocatedClusters(fixture_.last.image);
  const Clusters allocatedNow = testbed::disk_tools::NtfsAllocatedClusters(fixture_.current.image);
  const Clusters areasNow = ShadowAreas(fixture_, fixture_.current.image);
  // The shadow storage, the catalog and the system files are taken out of the current allocation
  // first. Three of the four parts below are limited to what remains; only the changed clusters go
  // in unfiltered.
  const Clusters a = Minus(allocatedNow, areasNow);
  Clusters expected = Both(ShadowAreas(fixture_, fixture_.last.image), a);
  expected.merge(Both(unprotected, a));
  expected.merge(Minus(a, allocatedLast));
  // merge moves elements out of its argument, so it is given a copy: check is const, and its
  // changed set is still needed for the assertion that follows.
  expected.merge(Clusters(check.changed));
  // With either of these parts empty, the comparison could pass without having exercised it.
  ASSERT_FALSE(check.changed.empty());
  ASSERT_FALSE(Minus(a, allocatedLast).empty());
  // The comparison sits inside EXPECT_TRUE so that a mismatch prints the two counts rather than
  // the elements of the sets.
  EXPECT_TRUE(Set(delta) == expected) << "delta " << delta.Count() << " clusters, union " << expected.size();

  // Sound: every cluster allocated now, outside the areas, whose bytes differ between the snapshots.
  const std::string before = testbed::ReadAll(fixture_.last.image), after = testbed::ReadAll(fixture_.current.image);
  std::vector<std::int64_t> missed;
  std::size_t differing = 0;
  // The delta may hold clusters whose bytes are equal, since a copied block can contain untouched
  // ones. Only the opposite case counts as an error: bytes that differ while the bit is clear.
  for (std::int64_t c : a) {
    const std::size_t at = static_cast<std::size_t>(c) * fixture_.clusterSize;
    if (before.compare(at, fixture_.clusterSize, after, at, fixture_.clusterSize) == 0) continue;
    ++differing;
    if (!delta.Get(c)) missed.push_back(c);
  }
  // Guards the next check, which would hold trivially if the two images were identical.
  EXPECT_GT(differing, 0u);
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(missed.empty()) << missed.size() << " changed clusters missed, the first " << missed.front();

  // Beside it, always in the working directory, the unprotected clusters; libvshadow reads the volume.
  CChunkBitmap saved(0, false);
  EXPECT_TRUE(saved.Load((fixture_.work / UnprotectedName(fixture_)).wstring()));
  EXPECT_GT(saved.Count(), 0);
  const testbed::CommandResult info = testbed::RunProgram({"vshadowinfo", fixture_.liveImage.string()});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("Number of stores:\t2"), std::string::npos) << info.out;
  EXPECT_NE(run.log.find("Got sequence numbers: i64SequenceStart: 11 i64SequenceEnd: 12\n"), std::string::npos);
}

// One row each on a fixture of its own.
struct ExitRow {
  // The functions get the fixture because names, ids and paths exist only once it has been built.
  // An empty prepare, lines or check means that there is nothing to do, and RunRow tests each
  // before calling it.
  const char* name;
  std::function<std::vector<std::string>(const ZirovadFixture&)> arguments;
  std::function<void(const ZirovadFixture&)> prepare;
  int code;
  std::function<std::vector<std::string>(const ZirovadFixture&)> lines;  // the log holds them
  std::function<void(const ZirovadFixture&, const ZirovadRun&)> check = {};
};

// Runs one row from preparation to checks. The fixture is built here, so a row may damage its
// images or remove files without affecting the next one.
void RunRow(const ExitRow& row) {
  SCOPED_TRACE(row.name);
  ZirovadFixture fixture;
  if (row.prepare) row.prepare(fixture);
  const ZirovadRun run = RunZirovad(fixture, row.arguments(fixture));
  EXPECT_EQ(run.exitCode, row.code) << run.out << run.log;
  for (const std::string& line : row.lines ? row.lines(fixture) : std::vector<std::string>{})
    EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
  // A run that fails must not leave a delta under the agent's name, where it could be taken for a
  // valid result.
  if (row.code != 0) {
    EXPECT_FALSE(fs::exists(fixture.work / DeltaName(fixture))) << "a failed run wrote the result";
  }
  // Runs refused for their arguments end before a log exists. Wherever there is one, it must state
  // the same code as the process returned.
  if (run.logExists) {
    EXPECT_NE(run.log.find("Exited with code: " + std::to_string(row.code) + " \r\n"), std::string::npos);
  }
  if (row.check) row.check(fixture, run);
}

std::vector<std::string> With(std::vector<std::string> arguments, const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// toupper is undefined for negative values, hence the step through unsigned char.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Opening for both reading and writing keeps the rest of the image; output mode alone would
// truncate it. The file has to exist already.
void ZeroBytes(const fs::path& image, std::int64_t offset, std::int64_t length) {
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(offset);
  const std::string zeros(static_cast<std::size_t>(length), '\0');
  file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// The part after the first backslash. The log names a store file this way in one message and with
// its folder in another.
std::string StoreFileName(const ZirovadFixture& f) { return f.storeFiles[0].substr(f.storeFiles[0].find('\\') + 1); }

TEST(ZirovadExitCodesTest, EachCauseEndsTheRunWithItsCode) {
  const auto agent = [](const ZirovadFixture& f) { return AgentArguments(f); };
  // Checks both the name given with -lf and the default name, so that a log under either would be
  // noticed. The explanation goes to standard output instead.
  const auto noLog = [](const ZirovadFixture& f, const ZirovadRun& run) {
    EXPECT_FALSE(run.logExists);
    EXPECT_FALSE(fs::exists(f.work / "Zirovad_log.txt"));
    EXPECT_NE(run.out.find("internal component"), std::string::npos) << run.out;
  };
  // Each row holds a name, the arguments, the preparation, the exit code, the expected log lines
  // and, where needed, further checks. Line endings are part of the expected text: some messages
  // end in \r\n and others in \n alone.
  const ExitRow rows[] = {
      {"two arguments", [](const ZirovadFixture& f) { return std::vector<std::string>{Volume(f), f.last.id}; }, {}, 119,
       {}, noLog},
      {"an unknown option", [](const ZirovadFixture& f) { return With(AgentArguments(f), {"-x", "v"}); }, {}, 119, {}, noLog},
      {"a volume without braces",
       [](const ZirovadFixture& f) { return std::vector<std::string>{"C:\\", f.last.id, f.current.id, "-lf", LogName(f)}; },
       {}, 119, {}, noLog},
      {"the last id is the current id",
       [](const ZirovadFixture& f) {
         return std::vector<std::string>{Volume(f), f.last.id, f.last.id, "-lf", LogName(f), "-of", DeltaName(f)};
       },
       {}, 103,
       [](const ZirovadFixture& f) {
         return std::vector<std::string>{"Failed to load snapshots. Last " + f.last.id + ", Current " + f.last.id + " \r\n"};
       }},
      {"ids in another letter case",
       [](const ZirovadFixture& f) {
         // The ids are matched with the listing by exact letter case, although ParseSnapshotGuid
         // itself accepts both cases. The run therefore ends at the lookup with 103.
         return std::vector<std::string>{Volume(f), Upper(f.last.id), Upper(f.current.id), "-lf", LogName(f)};
       },
       {}, 103, [](const ZirovadFixture&) { return std::vector<std::string>{"Failed to load snapshots. Last {"}; }},
      {"no listing and no snapshot tool", agent,
       [](const ZirovadFixture& f) {
         for (const auto& entry : fs::directory_iterator(f.work))
           if (entry.path().filename().string().rfind("drevik-", 0) == 0 || entry.path().filename() == "snapshots.txt")
             fs::remove(entry.path());
       },
       102,
       [](const ZirovadFixture&) {
         return std::vector<std::string>{"snapshots.txt doesn't exist \r\n", "Failed to load snapshots \r\n"};
       }},
      {"a snapshot device that cannot be opened", agent,
       [](const ZirovadFixture& f) { testbed::SetShadowCopyFaults(f.machineRoot, R"({"C:": {"open": 21}})"); }, 106,
       [](const ZirovadFixture& f) {
         // The log prints system error codes as eight hexadecimal digits, so the injected 21
         // appears as 0x00000015, and 31 in the next row as 0x0000001f.
         return std::vector<std::string>{
             "Failed to get handle for NTFS volume data in " + f.last.device + " (0x00000015) \r\n",
             "Failed to get ntfs volume data for last snapshot \r\n"};
       }},
      {"the allocation bitmap cannot be read", agent,
       [](const ZirovadFixture& f) { testbed::SetShadowCopyFaults(f.machineRoot, R"({"C:": {"volume_bitmap": 31}})"); },
       111,
       [](const ZirovadFixture& f) {
         // The fault is set for C: and not for a single snapshot, so the device in this line also
         // shows that the current snapshot's bitmap is the one that fails first.
         return std::vector<std::string>{"Failed to get allocation bitmap for " + f.current.device + " (0x0000001f) \n"};
       }},
      {"the volume has no VSS header", agent, [](const ZirovadFixture& f) { ZeroBytes(f.liveImage, 7680, 512); }, 112,
       [](const ZirovadFixture& f) {
         // The 512 bytes zeroed at offset 7680 are the volume's sixteenth sector, 15 * 512, where
         // VSS keeps its volume header.
         return std::vector<std::string>{"FindVolumeByName returned false for volume " + Volume(f) + " \n"};
       }},
      {"a snapshot device without System Volume Information", agent,
       [](const ZirovadFixture& f) {
         // Only the current image loses the folder; the last snapshot's image is left as it was.
         testbed::EditNtfsImage(f.current.image, R"([{"op": "delete", "path": "System Volume Information"}])");
       },
       114,
       [](const ZirovadFixture& f) {
         return std::vector<std::string>{"Failed to enumerate store files in " + f.current.device + " (0x00000003) \r\n",
                                         "Failed to find current shadow storage areas in " + f.current.device + " \r\n"};
       }},
      {"a store file the copy refuses", agent,
       [](const ZirovadFixture& f) {
         // The path goes into JSON text, where each backslash must be doubled. Two are put in
         // front, and the search from index 2 skips them to double the one between folder and
         // file. The JSON reader then sees single backslashes.
         std::string path = "\\\\" + f.storeFiles[0];
         path.insert(path.find('\\', 2), 1, '\\');
         testbed::SetShadowCopyFaults(f.machineRoot, R"({"C:": {"denied_files": [")" + path + R"("]}})");
       },
       115,
       [](const ZirovadFixture& f) {
         return std::vector<std::string>{
             "Error while calling CreateFile on " + f.current.device + "\\" + f.storeFiles[0] + "::$DATA (0x00000005) \r\n",
             "Failed to get used clusters for " + StoreFileName(f) + " \r\n"};
       }},
      {"the output folder is missing",
       [](const ZirovadFixture& f) {
         return std::vector<std::string>{Volume(f), f.last.id, f.current.id, "-lf", LogName(f), "-of", "missing/x.bin"};
       },
       {}, 113, [](const ZirovadFixture&) { return std::vector<std::string>{"Failed to write the bitmap file missing/x.bin \r\n"}; }},
      {"the stores left nothing unprotected", agent,
       [](const ZirovadFixture& f) {
         // The first 128 bytes of each bitmap block are kept and the remaining 16256 are zeroed,
         // so the blocks keep their headers and only the bits are cleared.
         for (const std::vector<std::int64_t>& blocks : f.storeBitmapBlocks)
           for (std::int64_t block : blocks) ZeroBytes(f.liveImage, block + 128, 16384 - 128);
       },
       121,
       [](const ZirovadFixture&) {
         return std::vector<std::string>{
             "GetUnprotectedBitmap returned an unexpected empty bitmap. Most probably could not be parsed.\n"};
       },
       [](const ZirovadFixture& f, const ZirovadRun&) {
         // The file of unprotected clusters is written even though the run ends with 121, and it
         // loads as a bitmap with no bit set.
         CChunkBitmap unprotected(0, false);
         EXPECT_TRUE(unprotected.Load((f.work / UnprotectedName(f)).wstring()));
         EXPECT_EQ(unprotected.Count(), 0);
       }},
      {"a matched id that is no GUID",
       [](const ZirovadFixture& f) {
         return std::vector<std::string>{Volume(f), "{last}", f.current.id, "-lf", LogName(f), "-of", DeltaName(f)};
       },
       [](const ZirovadFixture& f) {
         std::string listing = testbed::ReadAll(f.work / "snapshots.txt");
         // The same text is put into the listing, so the lookup succeeds and the GUID check is
         // what refuses the id. This happens with the log open, unlike in the other rows that end
         // with 119.
         listing.replace(listing.find(f.last.id), f.last.id.size(), "{last}");
         testbed::WriteAll(f.work / "snapshots.txt", listing);
       },
       119, [](const ZirovadFixture&) { return std::vector<std::string>{"must be GUIDs in braces"}; }},
      {"the output elsewhere",
       [](const ZirovadFixture& f) {
         // Only the delta follows an -of path outside the working directory; the unprotected
         // clusters stay in it.
         return std::vector<std::string>{Volume(f), f.last.id, f.current.id, "-lf", LogName(f), "-of",
                                         (f.folder / "elsewhere.bin").string()};
       },
       {}, 0, {},
       [](const ZirovadFixture& f, const ZirovadRun&) {
         EXPECT_TRUE(fs::exists(f.folder / "elsewhere.bin"));
         EXPECT_TRUE(fs::exists(f.work / UnprotectedName(f)));
       }},
      {"a volume without its trailing backslash",
       [](const ZirovadFixture& f) {
         std::string volume = Volume(f);
         volume.pop_back();
         return std::vector<std::string>{volume, f.last.id, f.current.id, "-lf", LogName(f), "-of", DeltaName(f)};
       },
       {}, 0, {}, [](const ZirovadFixture& f, const ZirovadRun&) { EXPECT_TRUE(fs::exists(f.work / DeltaName(f))); }},
  };
  for (const ExitRow& row : rows) RunRow(row);
}

// The privilege stand-in's script is the process's own: this row runs the entry in the test process.
TEST(ZirovadExitCodesTest, TheBackupPrivilegeRefusedEndsWith107) {
  namespace privileges = winsim::privileges;
  ZirovadFixture fixture;
  const fs::path previous = fs::current_path();
  // The entry runs in this process, so relative names resolve against its current folder, which
  // has to be the fixture's for the log to land there.
  fs::current_path(fixture.work);
  privileges::ScriptFailure(privileges::Step::kAdjust, 6);
  std::vector<std::wstring> texts = {L"Zirovad.exe"};
  for (const std::string& a : AgentArguments(fixture)) texts.push_back(winsim::Utf8ToWide(a));
  // Pointers are taken only after the last string has been added: a growing vector moves its
  // strings, and pointers to short ones would then dangle.
  std::vector<const wchar_t*> argv;
  for (const std::wstring& t : texts) argv.push_back(t.c_str());
  const int code = zirovad::ZirovadEntry(static_cast<int>(argv.size()), argv.data());
  // The script and the current folder belong to the whole process, so both are put back before any
  // check, and later tests start from the normal state.
  privileges::ResetScript();
  fs::current_path(previous);
  // The constant is compared here and the number 107 in the log below, which together tie the two
  // to each other.
  EXPECT_EQ(code, zirovad::kExitNoBackupPrivilege);
  const std::string log = testbed::ReadAll(fixture.work / LogName(fixture));
  EXPECT_NE(log.find("Failed AdjustTokenPrivileges \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to modify privilege to SE_BACKUP_NAME \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Exited with code: 107 \r\n"), std::string::npos);
}

TEST_F(ZirovadRunTest, LogLevelsAndTheClosingLines) {
  // Each level adds a group of lines: 3 gives the facts, 4 the progress as well, and the highest
  // the diagnostics too. Both 9 and -1 count as the highest level, and "abc" counts as 0.
  const struct {
    const char* level;
    bool facts, progress, diagnostics;
  } levels[] = {{"9", true, true, true}, {"-1", true, true, true}, {"3", true, false, false},
                {"4", true, true, false}, {"abc", false, false, false}};
  for (const auto& l : levels) {
    SCOPED_TRACE(l.level);
    // Removed before each pass, so that the text searched comes from this level's run alone.
    fs::remove(fixture_.work / LogName(fixture_));
    const ZirovadRun run = RunZirovad(fixture_, With(AgentArguments(fixture_), {"-ll", l.level}));
    ASSERT_EQ(run.exitCode, 0) << run.log;
    ASSERT_TRUE(run.logExists);
    if (!l.facts) {
      EXPECT_EQ(run.log, "") << "level 0 writes nothing";
    }
    // Comparing the search result with the flag checks both directions: the line must appear at
    // its level and must be absent below it.
    EXPECT_EQ(run.log.find("Exited with code: 0 \r\n") != std::string::npos, l.facts);
    EXPECT_EQ(run.log.find("Getting current allocation bitmap \r\n") != std::string::npos, l.progress);
    EXPECT_EQ(run.log.find("Final \n ___") != std::string::npos, l.progress) << "the picture above level 3";
    EXPECT_EQ(run.log.find("pagefile.sys extent count 1 \n") != std::string::npos, l.diagnostics);
  }
  // The closing lines at the end of a run, in this order.
  fs::remove(fixture_.work / LogName(fixture_));
  const ZirovadRun run = RunZirovad(fixture_, AgentArguments(fixture_));
  // The last line is "==--" 24 times and one more "=", 97 characters like the opening line but of
  // another pattern. The CPU share may also read "n/a".
  const std::regex closing(
      R"(: All program time:  \d+\.\d{6}s wall, \d+\.\d{6}s user \+ \d+\.\d{6}s system = \d+\.\d{6}s CPU \((\d+\.\d|n/a)%\)\n)"
      R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d: Exited with code: 0 \r\n)"
      R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d: (==--){24}=\r\n$)");
  // Prints at most the last 400 characters. The minimum keeps the unsigned subtraction from
  // wrapping when the log is shorter than that.
  EXPECT_TRUE(std::regex_search(run.log, closing)) << run.log.substr(run.log.size() - std::min<std::size_t>(run.log.size(), 400));
  // The time stamp before the line takes 21 characters, so finding the 97 signs at offset 21 means
  // that nothing was logged ahead of them.
  EXPECT_EQ(run.log.find(std::string(97, '=') + "\r\n"), std::string("mm/dd/yyyy hh:mm:ss: ").size())
      << "the run opens with the line of 97 \"=\"";
}

TEST(ZirovadCrashTest, ACrashLeavesADumpAndSaysSoInTheLog) {
  ZirovadFixture fixture_;
  const std::regex dumpName(R"(zirovad_crashdump_\d{4}\.\d\d\.\d\d_\d\d\.\d\d\.\d\d\.dmp)");
  // Searches by the prefix alone, which is looser than dumpName, so a dump with a malformed time
  // stamp is found and then fails the name check instead of going unnoticed.
  const auto dumps = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(fixture_.work))
      if (entry.path().filename().string().rfind("zirovad_crashdump_", 0) == 0) found.push_back(entry.path());
    return found;
  };
  // The variable makes the program crash by itself. Signal 11, expected in the dump below, reaches
  // its filter only because RunZirovad turns off the sanitizer's own handler.
  const ZirovadRun run = RunZirovad(fixture_, AgentArguments(fixture_), {"ZIROVAD_TEST_CRASH=access"});
  EXPECT_NE(run.exitCode, 0);
  const std::vector<fs::path> written = dumps();
  ASSERT_EQ(written.size(), 1u);
  const std::string name = written[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, dumpName)) << name;
  const std::string dump = testbed::ReadAll(written[0]);
  EXPECT_EQ(dump.rfind("VODUZO-CRASHDUMP 1\n", 0), 0u);
  EXPECT_NE(dump.find("signal: 11"), std::string::npos) << dump.substr(0, 300);
  // The wording, "crush" included, is matched exactly as the program writes it.
  for (const std::string& line : {std::string("Creating crush dump file..."),
                                  "Fatal error during program execution\nCrash dump was saved to " + name,
                                  "Crush dump file '" + name + "' was saved"})
    EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
  EXPECT_FALSE(fs::exists(fixture_.work / DeltaName(fixture_)));

  // No dump library: said so, no dump; an exception nobody catches takes the same path.
  fs::remove(written[0]);
  const ZirovadRun without = RunZirovad(fixture_, AgentArguments(fixture_),
                                 {"ZIROVAD_TEST_CRASH=exception", "WINSIM_DUMP_LIBRARY=unavailable"});
  EXPECT_NE(without.exitCode, 0);
  EXPECT_TRUE(dumps().empty());
  EXPECT_NE(without.log.find("DBGHELP.DLL not found"), std::string::npos) << without.log;
  EXPECT_NE(without.log.find("' was saved"), std::string::npos);
}

}  // namespace
