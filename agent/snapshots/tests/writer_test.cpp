/*
 * Runs the snapshot writer code against a simulated machine and compares what it returns, writes
 * and logs with fixed expectations. The tests shape the machine through profile members, metadata
 * files written into the agent folder, and exit codes injected through an environment variable.
 * They cover the status table, both metadata readers, wildcard expansion, path joining and the
 * query with its second attempt. Log counts and recorded tool runs add up within a test, so later
 * expectations include what earlier steps did.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/snapshots/tests/snapshot_machine.h"
#include "agent/snapshots/writer_query.h"
#include "agent/snapshots/writer_status.h"
#include "testbed/files/whole_file.h"
#include "testbed/process/run_command.h"
#include "winsim/clock/clock.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/text/utf.h"

namespace {

using writer_parser::FileSpec;

// The writers differ in the fields they set, and the expected table depends on that: one takes the
// defaults, one has an empty failure text, one has a state other than stable, and one has a
// failure code. Code 2147754994 is 0x800423F2, the form the log shows. The last name is filled in
// by WritersWithName.
constexpr char kWriters[] = R"({"vss_writers": [
  {"name": "System Writer", "id": "e8132975-6f93-4464-a53e-1050253ae220", "instance": "11111111-0000-0000-0000-000000000001"},
  {"name": "Quiet Writer", "id": "22222222-0000-0000-0000-000000000002", "instance": "22222222-0000-0000-0000-00000000000a", "text": ""},
  {"name": "Waiting Writer", "id": "33333333-0000-0000-0000-000000000003", "instance": "33333333-0000-0000-0000-00000000000b",
   "state": "VSS_WS_WAITING_FOR_BACKUP_COMPLETE"},
  {"name": "Failed Writer", "id": "44444444-0000-0000-0000-000000000004", "instance": "44444444-0000-0000-0000-00000000000c",
   "code": 2147754994, "text": "VSS_E_WRITERERROR_TIMEOUT"},
  {"name": "%s", "id": "55555555-0000-0000-0000-000000000005", "instance": "55555555-0000-0000-0000-00000000000d"}
]})";

// Puts the name in by plain text replacement, without JSON escaping, so a quote or backslash in it
// would break the profile. The marker must be present in kWriters: if find returned npos, replace
// would throw.
std::string WritersWithName(const std::string& name) {
  std::string text = kWriters;
  text.replace(text.find("%s"), 2, name);
  return text;
}

// The host folder of a Windows path on the machine.
std::filesystem::path Host(const std::string& windowsPath) { return *winsim::ResolveWindowsPath(windowsPath); }

class WriterTest : public SnapshotMachine {
 protected:
  // "exchange" of installed_writers.json as Python's json module reads it.
  std::string ExchangeByPython() {
    // Reading the file with Python's parser checks that it is valid JSON independently of the C++
    // code. print gives a boolean as True or False plus a newline, which is why the expected texts
    // end in "\n".
    testbed::CommandResult r = testbed::RunProgram(
        {"python3", "-c", "import json,sys; print(json.load(open(sys.argv[1]))['exchange'])", AgentFile("installed_writers.json")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
};

TEST_F(WriterTest, StatusTableSplitsHealthyFromUnhealthyAndRecordsExchange) {
  // Two names that both contain "exchange" tell a real match from a loose one: the full product
  // name sets the flag, while the shorter lower-case one must leave it false.
  struct Case {
    std::string lastName;
    const char* exchange;
  } cases[] = {{"Microsoft Exchange Writer", "True\n"}, {"exchange writer", "False\n"}};
  for (const Case& c : cases) {
    SetProfileMembers(WritersWithName(c.lastName));
    writer_parser::CWriterStatusParser parser(agent_);
    ASSERT_TRUE(parser.CheckWriters(tool_));
    // Five writers go in and four come out, so later indexes shift: 0 is System, 1 is Waiting, 2
    // is Failed and 3 is the name under test.
    ASSERT_EQ(parser.writers().size(), 4u);  // the writer with an empty failure text is skipped
    const writer_parser::WriterStatus& system = parser.writers()[0];
    EXPECT_EQ(system.leading, L"1");
    EXPECT_EQ(system.state, L"VSS_WS_STABLE");
    EXPECT_EQ(system.failureCode, L"0x00000000");
    EXPECT_EQ(system.failureText, L"S_OK");
    EXPECT_EQ(system.writerId, L"e8132975-6f93-4464-a53e-1050253ae220");
    EXPECT_EQ(system.instanceId, L"11111111-0000-0000-0000-000000000001");
    EXPECT_EQ(system.name, L"System Writer");
    EXPECT_TRUE(writer_parser::IsHealthy(parser.writers()[1]));  // waiting for completion, code 0
    // Failed Writer also reports VSS_WS_STABLE, as the log line below shows, so its failure code
    // and text make it unhealthy, not its state.
    ASSERT_EQ(parser.unhealthyWriters().size(), 1u);
    EXPECT_EQ(parser.unhealthyWriters()[0].name, L"Failed Writer");
    EXPECT_EQ(parser.writersById().count(L"44444444-0000-0000-0000-000000000004"), 1u);
    EXPECT_FALSE(std::filesystem::exists(AgentFile("writerstatus.txt")));
    ASSERT_TRUE(parser.SaveInstalledWriters());
    EXPECT_EQ(ExchangeByPython(), c.exchange);
  }
  // The file left on disk comes from the last pass, whose name did not match, so the exact bytes
  // show false.
  EXPECT_EQ(testbed::ReadAll(AgentFile("installed_writers.json")), "{\n  \"exchange\": false\n}\n");
  // The log is not cleared between passes, so a message written once per check is counted twice
  // here.
  EXPECT_EQ(log_.Count("  |-- Skipped parsing of unexpected writer status output: WRITER|2|VSS_WS_STABLE|0x00000000||"), 2u);
  EXPECT_EQ(log_.Count("  |-- UNHEALTHY VSS writer Failed Writer (id=44444444-0000-0000-0000-000000000004, "
                       "instance=44444444-0000-0000-0000-00000000000c): state=VSS_WS_STABLE, failure code=0x800423F2 "
                       "(VSS_E_WRITERERROR_TIMEOUT) \r\n"),
            2u);
  // The total counts parsed writers: the skipped one is in neither number, and Failed Writer is
  // the one missing from the 3.
  EXPECT_EQ(log_.Count("Checked VSS writers status: 3 out of 4 writers are healthy\r\n"), 2u);

  ::setenv("DREVIK_STANDIN_FAULTS", R"({"exit_codes": {"wsmp": 3}})", 1);
  // A new parser is used so that the empty table below comes from the failed run and not from
  // earlier results.
  writer_parser::CWriterStatusParser failing(agent_);
  EXPECT_FALSE(failing.CheckWriters(tool_));
  EXPECT_TRUE(failing.writers().empty());
  EXPECT_EQ(log_.Count("Failed to check VSS writers status \r\n"), 1u);
}

// A text file in the tool's UTF-16LE form.
void WriteUtf16(const std::string& path, const std::wstring& text) { testbed::WriteAll(path, winsim::WideToUtf16LeBytes(text)); }

// Gives the text and XML readers matching cases: environment variables in paths, the recursive
// flag, an excluded writer, and input that cannot be read.
TEST_F(WriterTest, ReadersTakeFileListsAndStopAtExcludedWriters) {
  SetProfileMembers(R"({"environment": {"ProgramData": "C:\\ProgramData"}})");
  // The ids are lower-case because the readers lower-case the id from the file and compare it
  // exactly with this list. The files below spell the same id in upper case to prove that.
  const std::vector<std::wstring> excluded = {L"e8132975-6f93-4464-a53e-1050253ae220", L"abc"};
  WriteUtf16(AgentFile("writer001.txt"),
             L"* WRITER \"Kept\"\r\n"
             L"    - WriterId   = {33333333-0000-0000-0000-000000000003}\r\n"
             L"       - File List: Path = %SystemRoot%\\system32, Filespec = *.dll, Recursive\r\n"
             L"       - File List: Path = %ProgramData%\\App, Filespec = a, b.txt\r\n"
             L"* WRITER \"Excluded\"\r\n"
             L"    - WriterId   = {E8132975-6F93-4464-A53E-1050253AE220}\r\n"
             L"       - File List: Path = C:\\Never, Filespec = x.txt\r\n");
  // An id line cut short gives the characters it has; that short id may be excluded too.
  WriteUtf16(AgentFile("writer002.txt"), L"    - WriterId   = {abc\n       - File List: Path = C:\\No, Filespec = n\n");
  writer_parser::CTXTWritersReader text;
  EXPECT_EQ(text.GetFileExtension(), L".txt");
  std::vector<FileSpec> specs = text.Read(agent_ + L"writer001.txt", excluded);
  // The two specs before the excluded writer are kept and the one after its id line is dropped, so
  // exclusion stops reading without undoing what was already collected.
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].path, L"C:\\Windows\\system32");
  EXPECT_EQ(specs[0].fileSpec, L"*.dll");
  EXPECT_TRUE(specs[0].recursive);
  EXPECT_EQ(specs[1].path, L"C:\\ProgramData\\App");
  // The comma inside the file spec belongs to it: the reader cuts at its markers, not at commas.
  EXPECT_EQ(specs[1].fileSpec, L"a, b.txt");
  EXPECT_FALSE(specs[1].recursive);
  // The line holds "{abc" and then ends, so the id is "abc", which is on the excluded list; the
  // file list after it yields nothing.
  EXPECT_TRUE(text.Read(agent_ + L"writer002.txt", excluded).empty());
  EXPECT_TRUE(text.Read(agent_ + L"missing.txt", excluded).empty());

  testbed::WriteAll(AgentFile("writer001.xml"),
                    "<WRITER_METADATA><IDENTIFICATION writerId=\"33333333-0000-0000-0000-000000000003\"/>"
                    "<BACKUP_LOCATIONS><FILE_GROUP><FILE_LIST path=\"%windir%\\Logs\" filespec=\"*.log\" recursive=\"YES\"/>"
                    "<FILE_LIST path=\"C:\\Data\" filespec=\"one.txt\"/></FILE_GROUP></BACKUP_LOCATIONS>"
                    "<BACKUP_LOCATIONS><FILE_GROUP><FILE_LIST path=\"D:\\x\" filespec=\"y\" recursive=\"no\"/></FILE_GROUP>"
                    "</BACKUP_LOCATIONS></WRITER_METADATA>");
  testbed::WriteAll(AgentFile("writer002.xml"),
                    "<WRITER_METADATA><IDENTIFICATION writerId=\"E8132975-6F93-4464-A53E-1050253AE220\"/><BACKUP_LOCATIONS>"
                    "<FILE_GROUP><FILE_LIST path=\"C:\\Never\" filespec=\"x\"/></FILE_GROUP></BACKUP_LOCATIONS></WRITER_METADATA>");
  // The elements are left open, so parsing fails and Read returns no specs.
  testbed::WriteAll(AgentFile("writer003.xml"), "<WRITER_METADATA><BACKUP_LOCATIONS>");
  writer_parser::CXMLWritersReader xml;
  EXPECT_EQ(xml.GetFileExtension(), L".xml");
  specs = xml.Read(agent_ + L"writer001.xml", excluded);
  // Specs from both BACKUP_LOCATIONS elements arrive in document order. "YES" counts as recursive,
  // while "no" or a missing attribute does not.
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].path, L"C:\\Windows\\Logs");
  EXPECT_EQ(specs[0].fileSpec, L"*.log");
  EXPECT_TRUE(specs[0].recursive);
  EXPECT_EQ(specs[1].path, L"C:\\Data");
  EXPECT_FALSE(specs[1].recursive);
  EXPECT_EQ(specs[2].path, L"D:\\x");
  EXPECT_TRUE(xml.Read(agent_ + L"writer002.xml", excluded).empty());
  EXPECT_TRUE(xml.Read(agent_ + L"writer003.xml", excluded).empty());
}

// The tree holds 60 * 100 = 6000 files, more than the 5000 paths one metadata file may give, so
// the limit is reached inside C:\Tree.
TEST_F(WriterTest, ExpansionListsWildcardsUpToItsLimitAndKeepsPlainSpecs) {
  const std::filesystem::path tree = Host("C:\\Tree");
  for (int d = 0; d < 60; ++d) {
    const std::string folder = std::string("d").append(std::to_string(d));
    std::filesystem::create_directories(tree / folder);
    for (int f = 0; f < 100; ++f) std::ofstream(tree / folder / std::string("f").append(std::to_string(f)).append(".dat"));
  }
  std::filesystem::create_directories(Host("C:\\Logs\\old"));
  for (const char* name : {"a.LOG", "b.log", "c.txt", "noext"}) std::ofstream(Host("C:\\Logs") / name);
  std::ofstream(Host("C:\\Logs\\old") / "d.log");
  testbed::WriteAll(AgentFile("writer001.xml"),
                    "<WRITER_METADATA><IDENTIFICATION writerId=\"1\"/><BACKUP_LOCATIONS><FILE_GROUP>"
                    "<FILE_LIST path=\"C:\\Logs\" filespec=\"*.log\"/>"
                    "<FILE_LIST path=\"C:\\Logs\" filespec=\"no?x?.*\"/>"
                    "<FILE_LIST path=\"C:\\Missing\" filespec=\"gone.db\"/>"
                    "<FILE_LIST path=\"C:\\Tree\" filespec=\"*\" recursive=\"yes\"/>"
                    "<FILE_LIST path=\"C:\\Late\" filespec=\"late.db\"/>"
                    "</FILE_GROUP></BACKUP_LOCATIONS></WRITER_METADATA>");
  // Version code 13 selects mode 3, the XML form, which is why the metadata above was written as
  // XML.
  writer_parser::CWriterQuery query(13, tool_, agent_);
  EXPECT_EQ(query.mode(), 3);
  const std::vector<std::wstring> paths = query.ExpandFileSpecs(agent_ + L"writer001.xml", {});
  // Four paths come from the specs before the tree, so 4996 of its 6000 files fit.
  ASSERT_EQ(paths.size(), 5000u);
  // "*.log" also finds a.LOG, so matching ignores case, and "no?x?.*" finds noext although that
  // name has no dot. C:\Missing\gone.db does not exist: a spec without wildcards is passed on
  // unchecked.
  EXPECT_EQ(std::vector<std::wstring>(paths.begin(), paths.begin() + 4),
            (std::vector<std::wstring>{L"C:\\Logs\\a.LOG", L"C:\\Logs\\b.log", L"C:\\Logs\\noext", L"C:\\Missing\\gone.db"}));
  EXPECT_EQ(paths[4], L"C:\\Tree\\d0\\f0.dat");
  // The limit is checked before each spec, so even a plain file name after the full tree is left
  // out.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), L"C:\\Late\\late.db"), 0);

  // Recursion enters matching folders only, and lists the non-matching ones' files never.
  std::vector<std::wstring> logs;
  // With "*" the folder "old" matches and is entered. Its files are listed, but the folder itself
  // is not.
  writer_parser::ListFolder(L"C:\\Logs", L"*", true, 100, &logs);
  EXPECT_EQ(logs, (std::vector<std::wstring>{L"C:\\Logs\\a.LOG", L"C:\\Logs\\b.log", L"C:\\Logs\\c.txt", L"C:\\Logs\\noext",
                                             L"C:\\Logs\\old\\d.log"}));
}

TEST(JoinPathLong, Table) {
  // The folder has 3 + 250 = 253 characters, and "\file.txt" adds 9, giving 262, just over the 260
  // limit. The row with 240 letters ends at 248 and so stays without the prefix.
  const std::wstring deep = L"C:\\" + std::wstring(250, L'a');
  struct Case {
    std::wstring folder, name, joined;
  } cases[] = {
      {L"C:\\Windows", L"system32\\config\\sam", L"C:\\Windows\\system32\\config\\sam"},
      {L"C:\\Windows\\", L"bootstat.dat", L"C:\\Windows\\bootstat.dat"},
      {L"C:\\Windows", L"D:\\Other\\x", L"D:\\Other\\x"},
      {L"C:\\Windows", L"\\root.txt", L"C:\\root.txt"},
      {L"C:\\Windows\\system32", L"..\\Temp\\.\\a", L"C:\\Windows\\Temp\\a"},
      {L"C:\\", L"..\\..\\a", L"C:\\a"},
      {deep, L"file.txt", L"\\\\?\\" + deep + L"\\file.txt"},
      {L"\\\\?\\" + deep, L"file.txt", L"\\\\?\\" + deep + L"\\file.txt"},
      {L"C:\\" + std::wstring(240, L'b'), L"name", L"C:\\" + std::wstring(240, L'b') + L"\\name"},
  };
  for (const Case& c : cases) EXPECT_EQ(writer_parser::JoinPathLong(c.folder, c.name), c.joined) << winsim::WideToUtf8(c.name);
}

// Covers three outcomes in turn: failure without files, failure with files, and success. The tool
// run list and the waits carry over from one to the next.
TEST_F(WriterTest, AFailedQueryIsRetriedOnceOnlyWhenItLeftFiles) {
  // The manual clock records the waits begun, which lets the test count the pause before the
  // second attempt.
  winsim::ManualClock clock;
  clock.EndWaitsAtOnce(std::chrono::seconds(1));
  ::setenv("DREVIK_STANDIN_FAULTS", R"({"exit_codes": {"wm": 5}})", 1);
  writer_parser::CWriterQuery text(4, tool_, agent_);  // Server 2003: the text form
  EXPECT_EQ(text.mode(), 2);
  auto [ok, files] = text.QueryWriterComponents();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(files.empty());
  // No writers are set up yet, so the failing run leaves no metadata file and no second run
  // follows.
  EXPECT_EQ(ToolArguments(), (std::vector<std::vector<std::string>>{{"-tf", "-wm2"}}));

  // Now the tool leaves a metadata file even though it still exits with code 5, which is the
  // condition for a second attempt.
  SetProfileMembers(R"({"vss_writers": [{"name": "Registry Writer", "id": "afbab4a2-367d-4d15-a586-71dbb18f8485",
    "instance": "a1", "files": [{"path": "C:\\Windows\\system32\\config", "filespec": "SAM"},
                                {"path": "C:\\Windows\\system32\\config", "filespec": "SYSTEM", "recursive": true}]}]})");
  std::tie(ok, files) = text.QueryWriterComponents();
  // The second attempt fails as well, yet the files are still returned, so callers can use them
  // despite the false flag.
  EXPECT_FALSE(ok);
  EXPECT_EQ(files, std::vector<std::wstring>{agent_ + L"writer001.txt"});
  const auto runs = ToolArguments();
  // One run from the first query plus two from this one. The second attempt differs by the added
  // "-iwgf".
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-tf", "-wm2"}));
  EXPECT_EQ(runs[2], (std::vector<std::string>{"-tf", "-iwgf", "-wm2"}));
  const std::vector<std::chrono::milliseconds> waits = clock.WaitsBegun();
  // Exactly one pause over both queries shows that the first one, which left no files, returned
  // without waiting.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), std::chrono::milliseconds(5000)), 1);
  EXPECT_EQ(log_.Count("Querying for VSS writer component information... (second attempt) \r\n"), 1u);
  // SYSTEM is marked recursive but has no wildcard, so it becomes a single path just like SAM.
  EXPECT_EQ(text.ExpandFileSpecs(files[0], {}), (std::vector<std::wstring>{L"C:\\Windows\\system32\\config\\SAM",
                                                                           L"C:\\Windows\\system32\\config\\SYSTEM"}));

  ::unsetenv("DREVIK_STANDIN_FAULTS");
  writer_parser::CWriterQuery xml(13, tool_, agent_);
  std::tie(ok, files) = xml.QueryWriterComponents();
  EXPECT_TRUE(ok);
  // The file search uses the reader's extension, so this query returns the .xml file and not the
  // text file listed earlier.
  ASSERT_EQ(files, std::vector<std::wstring>{agent_ + L"writer001.xml"});
  EXPECT_EQ(xml.ExpandFileSpecs(files[0], {L"afbab4a2-367d-4d15-a586-71dbb18f8485"}), std::vector<std::wstring>{});
}

}  // namespace
