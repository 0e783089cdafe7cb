/*
 * Checks the lister at three levels: its text functions directly, the whole program function in
 * this process over scripted handle tables, and the built executable against files that a child
 * process really holds open. RunLister serves the middle level by passing arguments, a table and a
 * progress path to RunOpenFileLister and reading back what it wrote to a temporary stream. The
 * fixture gives each test its own machine root, and tests that depend on the Windows version or
 * the drive mapping replace the simulated machine's profile first.
 */
#include "quabbin/open_file_lister.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/file_holder.h"
#include "testbed/process/run_command.h"
#include "winsim/handles/scripted_handle_source.h"
#include "winsim/profile/profile.h"

namespace {

namespace fs = std::filesystem;
namespace handles = winsim::handles;
using handles::ScriptedHandle;
using handles::ScriptedHandleSource;

// All scripted handles share this type index, which is what lets the debug test see a record whose
// type came from the cache.
constexpr std::uint16_t kFileType = 37;

// Occurrences of `needle` in `text`.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one character further on, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// True when every line feed follows a carriage return.
bool AllLineEndsAreCrLf(const std::string& text) {
  // A line feed in first place has nothing before it and counts as a failure; testing i == 0 first
  // also keeps the index from going below zero.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  return true;
}

struct Listed {
  // None of the lister's exit codes is negative, so a run that never filled this in cannot pass
  // for a real result.
  int code = -1;
  std::string out;
};

// The lister in this process over a scripted table, its output captured.
Listed RunLister(std::vector<std::wstring> args, const std::shared_ptr<ScriptedHandleSource>& source,
              const fs::path& stat) {
  // The program takes writable wchar_t pointers, so they point into the args copy, which must not
  // be resized after this.
  std::vector<wchar_t*> argv;
  for (std::wstring& a : args) argv.push_back(a.data());
  // The null ends the array the way main receives it; it is not part of the count passed below.
  argv.push_back(nullptr);
  std::FILE* out = std::tmpfile();
  Listed run;
  run.code = RunOpenFileLister(static_cast<int>(args.size()), argv.data(), {source, stat}, out);
  // Besides going back to the start, this is required by the C library between writing to a stream
  // and reading from it.
  std::rewind(out);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) run.out.append(buffer, n);
  std::fclose(out);
  return run;
}

class OpenFileListerTest : public ::testing::Test {
 protected:
  // Passing this path keeps the progress file inside the temporary root instead of the directory
  // the tests run in.
  fs::path Stat() const { return root_.path() / "quabbin.stat"; }
  testbed::TempMachineRoot root_;
};

TEST_F(OpenFileListerTest, AccessMaskNamesFollowTheTableOrder) {
  // 0x12019F is FILE_GENERIC_READ and FILE_GENERIC_WRITE combined (0x120089 | 0x120116). It lacks
  // bit 0x20, so neither execute row appears, and it lacks further bits that FILE_ALL_ACCESS
  // needs.
  const struct {
    std::uint32_t mask;
    const char* names;
  } cases[] = {
      {0x0, "| "},
      {0x1, "| FILE_READ_DATA | "},
      {0x12019F,
       "| FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_READ_EA | "
       "FILE_WRITE_EA | FILE_APPEND_DATA | FILE_GENERIC_READ | FILE_GENERIC_WRITE | "},
      {0xF0000000, "| GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | "},  // generic execute has no row
      {0x20000000, "| "},
      {0x1200A0, "| FILE_EXECUTE | FILE_READ_ATTRIBUTES | FILE_GENERIC_EXECUTE | "},
      {0x1F01FF,
       "| FILE_READ_DATA | FILE_WRITE_DATA | FILE_EXECUTE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | "
       "FILE_READ_EA | FILE_WRITE_EA | FILE_APPEND_DATA | FILE_ALL_ACCESS | FILE_GENERIC_READ | FILE_GENERIC_WRITE | "
       "FILE_GENERIC_EXECUTE | "},
  };
  for (const auto& c : cases) EXPECT_EQ(AccessMaskNames(c.mask), c.names) << std::hex << c.mask;
  EXPECT_STREQ(ReasonName(SkipByAccessFlags), "SkipByAccessFlags");
  EXPECT_STREQ(ReasonName(IsDir), "IsDir");
  // The table has nine names, 0 to 8, so 9 is the first number past its end.
  EXPECT_STREQ(ReasonName(9), "");
  EXPECT_STREQ(ReasonName(-1), "");
}

TEST_F(OpenFileListerTest, LegacyWindowsIsTheGenerationBeforeVista) {
  const struct {
    const char* os;
    bool legacy;
  } cases[] = {
      {R"({"major": 4, "minor": 0})", true},  {R"({"major": 5, "minor": 0})", true},
      {R"({"major": 5, "minor": 2})", true},  {R"({"major": 5, "minor": 3})", false},
      {R"({"major": 6, "minor": 0})", false}, {R"({"major": 10, "minor": 0})", false},
      {R"({"major": 5, "minor": 1, "fails": true})", false},  // a failed query is not legacy
  };
  for (const auto& c : cases) {
    // Each case installs a complete new profile, so nothing carries over from the one before; the
    // assertion stops the test if the JSON is rejected, as the version would then be the previous
    // one.
    ASSERT_EQ(winsim::profile::Replace(std::string(R"({"os": )") + c.os + "}"), 0u);
    EXPECT_EQ(IsLegacyWindows(), c.legacy) << c.os;
  }
}

TEST_F(OpenFileListerTest, DebugLinesOfAScriptedTable) {
  auto source = std::make_shared<ScriptedHandleSource>();
  // The values are process id, handle, granted access, type index, type name and device path.
  // HarddiskVolume2 is the volume behind drive C: here, so this path can be rewritten with a drive
  // letter.
  source->Add({1234, 0x4A8, handles::kFileGenericWrite, kFileType, L"File", L"\\Device\\HarddiskVolume2\\Data\\a.txt"});
  // This mask and the next contain no write-type right. Such handles are turned down before any
  // name is asked for, which is why their lines have neither type nor path.
  source->Add({88, 0x1C, 0x1, kFileType, L"File", L"\\Device\\HarddiskVolume2\\read.txt"});
  source->Add({88, 0x20, 0x0, kFileType, L"File", L"\\Device\\HarddiskVolume2\\none.txt"});
  // Access is sufficient, but no drive letter stands for volume 9, so the record keeps its device
  // path and ends with ReplacePath.
  source->Add({88, 0x24, handles::kFileGenericReadWrite, kFileType, L"File", L"\\Device\\HarddiskVolume9\\x"});
  const Listed run = RunLister({L"Quabbin.exe", L"-d"}, source, Stat());
  EXPECT_EQ(run.code, kListerSuccess);
  EXPECT_EQ(run.out,
            "pid:1234, h: 0x   4A8, File, C:\\Data\\a.txt,reason=Included, mask: 0x120116, | FILE_WRITE_DATA | "
            "FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | FILE_GENERIC_WRITE | \r\n"
            "pid:  88, h: 0x    1C, , ,reason=SkipByAccessFlags, mask: 0x1, | FILE_READ_DATA | \r\n"
            "pid:  88, h: 0x    20, , ,reason=SkipByAccessFlags, mask: 0x0, | \r\n"
            // The type came from the cache, so this record carries no type name.
            "pid:  88, h: 0x    24, , \\Device\\HarddiskVolume9\\x,reason=ReplacePath, mask: 0x12019F, | "
            "FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_READ_EA | "
            "FILE_WRITE_EA | FILE_APPEND_DATA | FILE_GENERIC_READ | FILE_GENERIC_WRITE | \r\n");

  // A hand-made record reaches what the scripted table does not: a reason without a name, a
  // process id wider than 32 bits and a handle that fills more than the padded width.
  HandleCheckResult unknown;
  unknown.reason = static_cast<HandleCheckReason>(9);
  unknown.UniqueProcessId = 0x100000007;  // the low 32 bits are printed
  unknown.HandleValue = 0xABCDEF12;
  EXPECT_EQ(HandleDebugLine(unknown), "pid:   7, h: 0xABCDEF12, , ,reason=, mask: 0x0, | ");
}

TEST_F(OpenFileListerTest, OnlyTheFirstArgumentChoosesTheMode) {
  auto source = std::make_shared<ScriptedHandleSource>();
  // One handle open for writing and one only for reading make the modes distinguishable: normal
  // mode prints one path, debug mode a line for each of the two.
  source->Add({100, 4, handles::kFileGenericWrite, kFileType, L"File", L"\\Device\\HarddiskVolume2\\held.txt"});
  source->Add({100, 8, handles::kFileGenericRead, kFileType, L"File", L"\\Device\\HarddiskVolume2\\read.txt"});
  const std::string program = "C:\\Program Files\\Voduzo\\Quabbin.exe";
  const std::string help = "Program prints list of all opened files.\r\n"
                           "  Cannot get info for system process with pid=4 after win2008\r\n"
                           "\r\n"
                           "Usage: " + program + " [-d|--debug] [-h|--help]\r\n"
                           "  -d|--debug : Print additional info for debug\r\n"
                           "  -h|--help  : Print this help\r\n";
  const std::string normal = "C:\\held.txt\r\n";
  const struct {
    std::vector<std::wstring> args;
    // The word "debug" is a marker and not expected text; the loop then counts lines instead of
    // comparing them, because their exact form is covered by the scripted table test.
    std::string expected;  // "debug": two debug lines
  } cases[] = {
      {{}, normal},
      {{L"-x"}, normal},
      {{L"-H"}, normal},
      {{L"--Help"}, normal},
      {{L"-d", L"-h"}, "debug"},
      {{L"--debug"}, "debug"},
      {{L"-h", L"-d"}, help},
      {{L"--help"}, help},
  };
  // Options are matched by exact case and only in first place, so -H and --Help give the normal
  // listing, and -d followed by -h gives debug lines without help. All runs share one source,
  // while the lister builds a new detector each time.
  for (const auto& c : cases) {
    std::vector<std::wstring> args = {L"C:\\Program Files\\Voduzo\\Quabbin.exe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Listed run = RunLister(args, source, Stat());
    SCOPED_TRACE(run.out);
    EXPECT_EQ(run.code, kListerSuccess);
    if (c.expected == "debug") {
      // The blank before 100 is the padding to four places.
      EXPECT_EQ(Count(run.out, "pid: 100, h: 0x"), 2u);
      EXPECT_EQ(Count(run.out, "\r\n"), 2u);
    } else {
      EXPECT_EQ(run.out, c.expected);
    }
  }
}

TEST_F(OpenFileListerTest, UnreadableHandleTableExitsWithTwo) {
  auto source = std::make_shared<ScriptedHandleSource>();
  // The failure is set on the table itself, so no handle reaches the callback and the message is
  // the whole output.
  source->SetTableStatus(handles::kStatusAccessDenied);
  const Listed run = RunLister({L"Quabbin.exe"}, source, Stat());
  EXPECT_EQ(run.code, kListerEnumerationFailed);
  EXPECT_EQ(run.out, "Cannot get list of files\r\n");

  // Contrast with the case above: an empty table is a successful walk, and only a table that
  // cannot be read is an error.
  auto empty = std::make_shared<ScriptedHandleSource>();  // nothing to list: empty output, exit 0
  const Listed none = RunLister({L"Quabbin.exe"}, empty, Stat());
  EXPECT_EQ(none.code, kListerSuccess);
  EXPECT_EQ(none.out, "");
}

// The open flags of the descriptor of `pid` that names `file`, from /proc; -1 when none does.
long OpenFlagsOf(pid_t pid, const fs::path& file) {
  // Linux shows each descriptor as a symbolic link under fd and its open flags in the file of the
  // same number under fdinfo.
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const fs::directory_entry& fd : fs::directory_iterator(fds)) {
    std::error_code ec;
    // A descriptor may be closed between the directory listing and this call. The error code form
    // then returns an empty path, which matches nothing, instead of throwing. The link holds an
    // absolute path, so the file has to be given as one.
    if (fs::read_symlink(fd.path(), ec) != file) continue;
    const fs::path fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo/" + fd.path().filename().string();
    std::istringstream info(testbed::ReadAll(fdinfo));
    // The value is in octal, hence base 8; six characters skip "flags:" and strtol skips the white
    // space after it. A value of 0100001 has 1 in its access bits, which is O_WRONLY.
    for (std::string line; std::getline(info, line);)
      if (line.rfind("flags:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 8);
  }
  // Masked with O_ACCMODE, -1 equals neither O_WRONLY nor O_RDONLY, so a descriptor that was not
  // found fails the caller's checks in both cases.
  return -1;
}

TEST_F(OpenFileListerTest, ListsTheFilesHeldForWritingAndWritesProgress) {
  ASSERT_EQ(winsim::profile::Replace(R"({"drives": {"C:": "\\Device\\HarddiskVolume2"}})"), 0u);
  // This directory under the machine root is what the lister reports as C:\Work.
  const fs::path work = root_.path() / "drives" / "c" / "Work";
  fs::create_directories(work);
  const fs::path written = work / "report.log", read = work / "readme.txt", odd = work / "line\nfeed.txt";
  // The file opened for reading has to exist before the child starts.
  testbed::WriteAll(read, "r");
  const auto quoted = [](const fs::path& p) { return std::string("\"").append(p.string()).append("\""); };
  // The child keeps all three files open while this object lives, so it has to outlast the
  // lister's run below. The paths are quoted because one contains a line feed.
  testbed::FileHolder held(CHILD_HELPER_PATH,
                           "keepread " + quoted(read) + " keep " + quoted(odd) + " hold " + quoted(written));
  ASSERT_GT(held.pid(), 0);
  // Confirming the real open modes first gives the later checks their meaning: readme.txt is
  // absent from the listing because it is open only for reading, not because the child failed to
  // open it.
  EXPECT_EQ(OpenFlagsOf(held.pid(), written) & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(OpenFlagsOf(held.pid(), read) & O_ACCMODE, O_RDONLY);

  const fs::path folder = root_.path() / "agent";
  fs::create_directories(folder);
  char previous[4096];
  // The working directory belongs to the whole test process, so it is saved here and restored
  // right after the two runs, before any expectation can end the test early and leave later tests
  // in a temporary folder.
  ASSERT_EQ(::getcwd(previous, sizeof previous), previous);
  ASSERT_EQ(::chdir(folder.c_str()), 0);  // Quabbin writes quabbin.stat in its working directory
  const testbed::CommandResult run = testbed::RunProgram({QUABBIN_PATH});
  const testbed::CommandResult help = testbed::RunProgram({QUABBIN_PATH, "--help"});
  ASSERT_EQ(::chdir(previous), 0);

  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // The lister sees other processes of the machine too, so the test counts its own paths instead
  // of comparing the whole output.
  EXPECT_EQ(Count(run.out, "C:\\Work\\report.log\r\n"), 1u) << run.out;
  EXPECT_EQ(Count(run.out, "readme.txt"), 0u) << run.out;
  EXPECT_EQ(Count(run.out, "C:\\Work\\line|feed.txt\r\n"), 1u) << run.out;  // one line, the line feed as '|'
  EXPECT_TRUE(AllLineEndsAreCrLf(run.out)) << run.out;

  const std::string stat = testbed::ReadAll(folder / "quabbin.stat");
  std::istringstream line(stat);
  std::uint64_t done = 0, total = 0;
  std::string from;
  // For "12 from 12, progress" this reads 12, the word and 12 again; the number stops at the
  // comma.
  line >> done >> from >> total;
  EXPECT_GT(total, 0u);
  EXPECT_EQ(done, total);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The elapsed time after it varies from run to run and is left open.
  EXPECT_EQ(stat.rfind(std::to_string(total) + " from " + std::to_string(total) + ", progress: 100%, elapsed: ", 0), 0u)
      << stat;

  EXPECT_EQ(help.exitCode, 0);
  // The help names the program by the path it was started with, so the expected text is built from
  // that same path.
  EXPECT_EQ(help.out, ToTextMode(UsageText(QUABBIN_PATH)));
  EXPECT_EQ(Count(help.out, "\r\n"), 6u);
}

}  // namespace
