/*
 * Exercises the settings store against real files: each case gets a temporary folder that serves
 * as the executable's folder, so the settings files and the log lie there. Open writes the text,
 * drops any earlier instance of that name and returns a freshly loaded one; cases then check the
 * values, the bytes on disk or the log lines. Failures are provoked through a faulty file system
 * swapped in for a scope, or by a child process that exits in the middle of a rewrite. The
 * teardown releases the instances, as the registry outlives a single case.
 */
#include "common/config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/logging/log_manager.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/files/faulty_file_system.h"
#include "winsim/module/module.h"

namespace fs = std::filesystem;

namespace {

using testbed::ReadAll;
using testbed::WriteAll;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.emplace();
    dir_ = root_->path();
    // Must come before the first GetInstance, because an instance builds its path from this folder
    // once, when it is created.
    winsim::SetExecutableFolderForTesting(dir_.string());
    CLogManager& log = CLogManager::GetInstance();
    log.SelectChannel(0);  // a fresh channel whose file lies in this case's folder
    log.SelectChannel(kChannelAgent);
    log.GetLogger().OpenFile();
  }
  void TearDown() override {
    // Without this the next case's GetInstance could return an instance whose path lies in this
    // case's folder. It also comes before root_ is destroyed.
    CConfigFile::ReleaseAll();
    CConfigFile::SetSyncHookForTesting(nullptr);
    winsim::SetExecutableFolderForTesting("");
    root_.reset();
  }
  // A fresh instance over `text`.
  CConfigFile& Open(const std::string& text, const std::string& name = "default",
                    const std::string& file = "rezeze.cfg") {
    // GetInstance does not load again for a name it already holds, so the old instance goes first.
    // References from an earlier Open of the same name are dead afterwards.
    CConfigFile::ReleaseInstance(name);
    WriteAll(dir_ / file, text);
    return CConfigFile::GetInstance(name, file);
  }
  std::string Log() const { return ReadAll(dir_ / "rezeze.log"); }
  std::optional<testbed::TempMachineRoot> root_;  // the case's folder and machine root
  fs::path dir_;
};

TEST_F(ConfigFileTest, ParsesLinesAsTheStoreDefinesThem) {
  // "[x]=y" and "  [Config]=z" vanish even though they contain '=', because the test for '['
  // follows the trimming and precedes the split; "a=b=c" splits at its first '=', and the later
  // dup wins.
  const std::string text =
      "[Config]\r\n"
      " KEY = value # note\r\n"
      "[x]=y\n"
      "  [Config]=z\n"
      "a=b=c\n"
      "=x\n"
      "novalue\n"
      "\tdup=first\n"
      "dup=second \r\n"
      "# comment only\n"
      "\n"
      "empty=\n";
  CConfigFile& cfg = Open(text);
  std::map<std::string, std::string> want = {
      {"KEY", "value"}, {"a", "b=c"}, {"", "x"}, {"dup", "second"}, {"empty", ""}};
  EXPECT_EQ(cfg.values(), want);
  EXPECT_NE(Log().find("ERROR: Ignore invalid config line: novalue \r\n"), std::string::npos);

  ASSERT_TRUE(cfg.Load(true));  // '#' kept, as the credential file is read
  EXPECT_EQ(cfg.GetValue("KEY"), "value # note");
  // Kept whole, this line still has no '=', so it is rejected as invalid instead of becoming a
  // key.
  EXPECT_TRUE(cfg.HasKey("# comment only") == false);
}

// A bare CR ends a line, so a file damaged by one still loads into settings that can be written back.
TEST_F(ConfigFileTest, ABareCarriageReturnEndsALine) {
  CConfigFile& cfg = Open("[Config]\r\nindex=-1\r1\rSERVER=10.0.0.1\r\nPORT=9090\r");
  const std::map<std::string, std::string> want = {{"index", "-1"}, {"SERVER", "10.0.0.1"}, {"PORT", "9090"}};
  EXPECT_EQ(cfg.values(), want);
  EXPECT_NE(Log().find("ERROR: Ignore invalid config line: 1 \r\n"), std::string::npos);
  ASSERT_TRUE(cfg.Sync());
  EXPECT_EQ(ReadAll(dir_ / "rezeze.cfg"), "[Config]\r\nPORT=9090\r\nSERVER=10.0.0.1\r\nindex=-1\r\n");
}

TEST_F(ConfigFileTest, GettersTable) {
  CConfigFile& cfg = Open(
      "t=true\nf=false\nT=True\none=1\nyes=yes\nempty=\nnum=12abc\nblank= 42 \nabc=abc\nneg=-7\nd=2.5x\n"
      "big=99999999999999999999\nu64=9223372036854775808\nsmall=-99999999999999999999\n");
  struct {
    const char* key;
    bool boolText;  // GetBoolText(key, true)
    bool boolOr;    // GetBoolOr(key, true)
    std::uint32_t unsignedOr;  // GetUnsignedOr(key, 99)
    std::int32_t intOr;        // GetIntOr(key, 99)
  } cases[] = {
      {"t", true, true, 0, 0},         {"f", false, false, 0, 0},        {"T", true, false, 0, 0},
      {"one", true, false, 1, 1},      {"yes", true, false, 0, 0},       {"empty", true, true, 99, 99},
      {"absent", true, true, 99, 99},  {"num", true, false, 12, 12},     {"blank", true, false, 42, 42},
      {"abc", true, false, 0, 0},      {"neg", true, false, 0, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(cfg.GetBoolText(c.key, true), c.boolText);
    EXPECT_EQ(cfg.GetBoolOr(c.key, true), c.boolOr);
    // The unsigned entry for neg is filler and is not checked.
    if (std::string(c.key) != "neg") {
      EXPECT_EQ(cfg.GetUnsignedOr(c.key, 99), c.unsignedOr);
    }
    EXPECT_EQ(cfg.GetIntOr(c.key, 99), c.intOr);
  }
  // big and small have 20 digits, beyond 64 bits, and come back as the limits. u64 is 2^63, one
  // above INT64_MAX, so it fits just the unsigned read.
  const std::pair<const char*, std::int64_t> wide[] = {
      {"neg", -7}, {"abc", 0}, {"empty", 99}, {"absent", 99}, {"blank", 42}, {"big", INT64_MAX}, {"small", INT64_MIN}};
  for (const auto& [key, value] : wide) EXPECT_EQ(cfg.GetInt64Or(key, 99), value) << key;
  const std::pair<const char*, std::uint64_t> unsignedWide[] = {
      {"num", 12}, {"abc", 0}, {"empty", 99}, {"absent", 99}, {"big", UINT64_MAX}, {"u64", 9223372036854775808ull}};
  for (const auto& [key, value] : unsignedWide) EXPECT_EQ(cfg.GetUInt64Or(key, 99), value) << key;
  EXPECT_EQ(cfg.GetDoubleOr("d", 1.0), 2.5);
  EXPECT_EQ(cfg.GetDoubleOr("empty", 1.0), 1.0);
  EXPECT_EQ(cfg.GetValueOr("empty", "def"), "");
  EXPECT_EQ(cfg.GetValueOr("absent", "def"), "def");
  EXPECT_EQ(cfg.GetNonEmptyValueOr("empty", "def"), "def");
  EXPECT_TRUE(cfg.HasKey("empty"));
  EXPECT_FALSE(cfg.HasNonEmptyValue("empty"));
  EXPECT_FALSE(cfg.HasNonEmptyValue(""));
  EXPECT_TRUE(cfg.RemoveValue("t"));
  EXPECT_FALSE(cfg.RemoveValue("t"));
}

// The whole-number read the connection settings share: strtoll's reading of the text, the caller's
// range, and why a text was refused.
TEST_F(ConfigFileTest, IntegerSettingsReportWhyTheyAreRefused) {
  CConfigFile& cfg = Open("");
  using Status = IntegerSetting::Status;
  constexpr std::int64_t kIntMin = INT32_MIN, kIntMax = INT32_MAX, kU32Max = UINT32_MAX;
  // Several rows sit at the edges: 2147483648 is one above INT32_MAX, 4294967295 is the largest
  // value allowed and 4294967296 the first refused. "-" has no digits, so it is invalid before any
  // range is looked at, while "-0" and "5-" parse to in-range numbers and are refused for their
  // sign.
  struct {
    const char* text;
    std::int64_t min, max;
    Status status;
    std::int64_t value;
  } cases[] = {
      {"", kIntMin, kIntMax, Status::kAbsent, 0},
      {" +42x", kIntMin, kIntMax, Status::kValid, 42},
      {"-7", kIntMin, kIntMax, Status::kValid, -7},
      {"abc", kIntMin, kIntMax, Status::kInvalid, 0},
      {"-", 0, kU32Max, Status::kInvalid, 0},
      {"2147483648", kIntMin, kIntMax, Status::kOutOfRange, 0},
      {"99999999999999999999", INT64_MIN, INT64_MAX, Status::kOutOfRange, 0},
      {"4294967295", 0, kU32Max, Status::kValid, 4294967295},
      {"4294967296", 0, kU32Max, Status::kOutOfRange, 0},
      {"-7", 0, kU32Max, Status::kOutOfRange, 0},
      {"-0", 0, kU32Max, Status::kOutOfRange, 0},
      {"5-", 0, kU32Max, Status::kOutOfRange, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cfg.SetValue("n", c.text);
    const IntegerSetting read = cfg.GetIntegerIn("n", c.min, c.max);
    EXPECT_EQ(read.status, c.status);
    if (c.status == Status::kValid) {
      EXPECT_EQ(read.value, c.value);
    }
  }
}

TEST_F(ConfigFileTest, SecretsNeverReachTheLog) {
  Open("PERMID=abc123\nREGID=\nLOCAL_CACHE_PASSWORD=pw\nSERVER=host\n");
  // GUID and SITE_LICENSE are not secret keys by name; they are masked because of the instance
  // name.
  Open("GUID=g-secret\nSITE_LICENSE=lic\n", "permid", "permid.cfg");
  Open("LOCAL_CACHE_USER_NAME=user-secret\n", "creds", "lc_config.cfg");
  std::string log = Log();
  // "pw \r" carries the blank and CR that end a logged value, so other text containing pw does not
  // trip the check.
  for (const char* secret : {"abc123", "pw \r", "g-secret", "lic", "user-secret"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  for (const char* line : {"    PERMID: ***** \r\n", "    REGID:  \r\n", "    SERVER: host \r\n", "    GUID: ***** \r\n",
                           "    LOCAL_CACHE_USER_NAME: ***** \r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(ConfigFileTest, SyncWritesTheSortedFormAndKeepsLargeFilesWhole) {
  std::string text;
  // Each line has 29 bytes, so 400 of them make 11600, above the 8192 asserted next. A rewritten
  // line ends in CRLF and thus has 30 bytes, the length cut from the end below.
  for (int i = 0; i < 400; ++i) text += "KEY" + std::to_string(1000 + i) + "=value of some length\n";
  ASSERT_GT(text.size(), 8192u);
  CConfigFile& cfg = Open(text);
  EXPECT_EQ(cfg.values().size(), 400u);
  cfg.SetValue("A", "1");
  ASSERT_TRUE(cfg.Sync());
  std::string written = ReadAll(dir_ / "rezeze.cfg");
  EXPECT_EQ(written.substr(0, 15), "[Config]\r\nA=1\r\n");
  EXPECT_EQ(written.substr(written.size() - 30), "KEY1399=value of some length\r\n");
  ASSERT_TRUE(cfg.Load());
  EXPECT_EQ(cfg.values().size(), 401u);
}

TEST_F(ConfigFileTest, SyncKeepsAnOwnerOnlyFileOwnerOnly) {
  WriteAll(dir_ / "permid.cfg", "PERMID=x\n");
  // Set before the instance exists, so the file it opens has mode 0600 and Sync takes the mode
  // from there. Its fallback of 0644 would fail the check below.
  ASSERT_EQ(chmod((dir_ / "permid.cfg").c_str(), 0600), 0);
  CConfigFile& cfg = CConfigFile::GetInstance("permid", "permid.cfg");
  cfg.SetValue("GUID", "g");
  ASSERT_TRUE(cfg.Sync());
  struct stat st;
  ASSERT_EQ(stat((dir_ / "permid.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAll(dir_ / "permid.cfg"), "[Config]\r\nGUID=g\r\nPERMID=x\r\n");
  EXPECT_EQ(fs::directory_iterator(dir_) == fs::directory_iterator(), false);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(ConfigFileTest, NextLoadSeesAnotherProgramsRewrite) {
  CConfigFile& cfg = Open("SERVER=old\n");
  cfg.SetValue("MINE", "1");
  ASSERT_TRUE(cfg.Sync());  // our own rename first: the instance must follow the path, not the old file
  // mv puts a different file at the path, so a handle kept from before would still read the old
  // text.
  std::string cmd = "cd '" + dir_.string() + "' && printf 'SERVER=new\\n' > other.tmp && mv other.tmp rezeze.cfg";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(cfg.Load());
  EXPECT_EQ(cfg.GetValue("SERVER"), "new");
  EXPECT_FALSE(cfg.HasKey("MINE"));
}

// A read that breaks after the first line loads nothing rather than the first line alone; a short
// read is resumed.
TEST_F(ConfigFileTest, AReadThatBreaksPartWayLoadsNothing) {
  CConfigFile& cfg = Open("SERVER=old\nGUID=keep\n");
  {
    winsim::FaultyFileSystem faulty;
    winsim::ScopedFileSystem scope(faulty);
    // The first 11 bytes are exactly "SERVER=old" and its line end. A load that kept partial
    // content would therefore have SERVER, which the check below rules out.
    faulty.FailAfterPartialRead(1, 11, EIO, "rezeze.cfg");
    EXPECT_FALSE(cfg.Load());
    EXPECT_FALSE(cfg.HasKey("SERVER"));
    // The first read returns 4 bytes, "SERV"; the load has to go on from offset 4 to find GUID.
    faulty.ShortRead(1, 4, "rezeze.cfg");
    EXPECT_TRUE(cfg.Load());
    EXPECT_EQ(cfg.GetValue("GUID"), "keep");
    CConfigFile::ReleaseInstance("default");  // its handle closes through the faulty seam
  }
  EXPECT_NE(Log().find("Read Error: "), std::string::npos);
}

TEST_F(ConfigFileTest, CrashBeforeTheRenameLeavesTheOldFileWhole) {
  const std::string original = "SERVER=old\nGUID=keep\n";
  CConfigFile& cfg = Open(original);
  cfg.SetValue("SERVER", "new");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends the child between the write and the rename. Exit code 9 proves the hook was reached; a
    // Sync that returned would lead to 0.
    CConfigFile::SetSyncHookForTesting([] { _exit(9); });
    cfg.Sync();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 9);
  EXPECT_EQ(ReadAll(dir_ / "rezeze.cfg"), original);
  // The parent's map still holds SERVER=new from before the fork; loading replaces it with the
  // file's content.
  ASSERT_TRUE(cfg.Load());
  EXPECT_EQ(cfg.GetValue("GUID"), "keep");
}

// Each failing step of a rewrite leaves the old file byte for byte, removes the new one and logs why;
// a short write is resumed.
TEST_F(ConfigFileTest, AFailedSyncLeavesTheOldFileWholeAndSaysSo) {
  using winsim::FaultyFileSystem;
  using winsim::FileCall;
  const std::string original = "[Config]\r\nGUID=keep\r\nSERVER=old\r\n";
  const std::string rewritten = "[Config]\r\nGUID=keep\r\nSERVER=new\r\n";
  // Each row disturbs one step. The pattern ".tmp" aims the fault at the new file, so the opens of
  // rezeze.cfg itself go through. `logged` is a printf format: the path fills %s, and the code is
  // the Win32 error for the failure, such as 0x70 for ENOSPC. Failing rows up to the write expect
  // "Wrote Error", later ones "EOF error".
  struct Case {
    const char* name;
    void (*inject)(FaultyFileSystem&);
    bool synced;
    const char* logged;  // the log line's text after the path
  } cases[] = {
      {"creating the new file fails", [](FaultyFileSystem& f) { f.Fail(FileCall::open, 1, EACCES, ".tmp"); }, false,
       "sync Wrote Error: %s (0x00000005)"},
      {"setting its mode fails", [](FaultyFileSystem& f) { f.Fail(FileCall::setMode, 1, EPERM, ".tmp"); }, false,
       "sync Wrote Error: %s (0x00000005)"},
      {"a write fails", [](FaultyFileSystem& f) { f.Fail(FileCall::write, 1, ENOSPC, ".tmp"); }, false,
       "sync Wrote Error: %s (0x00000070)"},
      {"a write takes nothing", [](FaultyFileSystem& f) { f.ShortWrite(FileCall::write, 1, 0, ".tmp"); }, false,
       "sync Wrote Error: %s (0x0000045d)"},
      {"the flush fails", [](FaultyFileSystem& f) { f.Fail(FileCall::sync, 1, EIO, ".tmp"); }, false,
       "sync EOF error: %s (0x0000045d)"},
      {"the close fails", [](FaultyFileSystem& f) { f.Fail(FileCall::close, 1, EIO, ".tmp"); }, false,
       "sync EOF error: %s (0x0000045d)"},
      {"the rename fails", [](FaultyFileSystem& f) { f.Fail(FileCall::rename, 1, EACCES, ".tmp"); }, false,
       "sync EOF error: %s (0x00000005)"},
      {"a short write is resumed", [](FaultyFileSystem& f) { f.ShortWrite(FileCall::write, 1, 7, ".tmp"); }, true,
       nullptr},
  };
  const fs::path file = dir_ / "rezeze.cfg";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CConfigFile& cfg = Open(original);
    cfg.SetValue("SERVER", "new");
    // The log grows across rows and some rows expect the same line, so the search starts at this
    // point.
    const std::size_t logStart = Log().size();
    bool synced;
    {
      FaultyFileSystem faulty;
      winsim::ScopedFileSystem scope(faulty);
      c.inject(faulty);
      synced = cfg.Sync();
      CConfigFile::ReleaseInstance("default");  // its handle closes through the faulty seam
    }
    EXPECT_EQ(synced, c.synced);
    EXPECT_EQ(ReadAll(file), c.synced ? rewritten : original);
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    if (c.logged != nullptr) {
      char line[512];
      std::snprintf(line, sizeof line, c.logged, file.c_str());
      EXPECT_NE(Log().find(std::string("ERROR: ") + line + " \r\n", logStart), std::string::npos) << line;
    }
  }
}

TEST_F(ConfigFileTest, AFileCutAtTheLimitIsNeverRewritten) {
  // The limit falls inside the run of '#': FIRST=1 and its line end take 8 bytes, so the read
  // stops 8 characters before the run ends and LAST is not seen. The run itself is a comment and
  // adds no key.
  std::string text = "FIRST=1\n" + std::string(CConfigFile::kMaxFileBytes, '#') + "\nLAST=1\n";
  CConfigFile& cfg = Open(text);
  EXPECT_EQ(cfg.GetValue("FIRST"), "1");
  EXPECT_FALSE(cfg.HasKey("LAST"));
  EXPECT_NE(Log().find("WARN: Configuration file"), std::string::npos);
  cfg.SetValue("X", "1");
  EXPECT_FALSE(cfg.Sync());
  EXPECT_EQ(fs::file_size(dir_ / "rezeze.cfg"), text.size());
}

// A key or value that would not read back as itself (a line break adding keys of its own, a NUL
// ending the text, '=' moving the split) is refused whole: the file stays as it was.
TEST_F(ConfigFileTest, SyncRefusesKeysAndValuesThatWouldNotReadBack) {
  const std::string before = "[Config]\r\nSERVER=10.0.0.1\r\n";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"SERVER", "host1\r\nREGID=x"}, {"SERVER", "host1\nREGID=x"}, {"SERVER", "host1\rx"},
      {"SERVER", std::string("host1\0x", 7)}, {"A=B", "1"}, {"A\nB", "1"}, {std::string("A\0", 2), "1"}};
  for (const auto& [key, value] : rows) {
    SCOPED_TRACE(key + "|" + value);
    // Opening anew for each row restores the file and discards the previous row's refused pair,
    // which would otherwise make the next Sync fail too.
    CConfigFile& cfg = Open(before);
    cfg.SetValue(key, value);
    EXPECT_FALSE(cfg.Sync());
    EXPECT_EQ(ReadAll(dir_ / "rezeze.cfg"), before);
  }
  EXPECT_EQ(Log().find("REGID=x"), std::string::npos);  // the refused text is escaped in the line
  EXPECT_NE(Log().find("ERROR: sync refused: the setting SERVER cannot be stored as one line in "), std::string::npos) << Log();
  CConfigFile& cfg = Open(before);
  cfg.SetValue("SERVER", "host=1 # kept");
  EXPECT_TRUE(cfg.Sync());
  EXPECT_EQ(ReadAll(dir_ / "rezeze.cfg"), "[Config]\r\nSERVER=host=1 # kept\r\n");
}

TEST_F(ConfigFileTest, ReadersNeverSeeAHalfLoadedMap) {
  // C is the last key in file and map order, so a map filled in place would lack it for longest.
  CConfigFile& cfg = Open("A=1\nB=2\nC=3\n");
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!stop.load())
      if (cfg.GetValue("C") != "3") ++misses;
  });
  // One thread does all the loading, as loads of one instance must not overlap; just the getter
  // runs beside it.
  for (int i = 0; i < 200; ++i) cfg.Load();
  stop = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);
}

TEST_F(ConfigFileTest, OneInstancePerNameAndTheFirstFileNameWins) {
  WriteAll(dir_ / "a.cfg", "K=a\n");
  WriteAll(dir_ / "b.cfg", "K=b\n");
  CConfigFile* seen[8];
  std::vector<std::thread> threads;
  // Odd threads name a.cfg and even ones b.cfg. Which is loaded depends on timing, so the check
  // compares addresses and not K. Each thread writes its own element, read after the joins.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = &CConfigFile::GetInstance("shared", i % 2 ? "a.cfg" : "b.cfg"); });
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) EXPECT_EQ(seen[i], seen[0]);
  CConfigFile::ReleaseInstance("missing");  // nothing happens
  CConfigFile::ReleaseInstance("shared");
  // After the release the name is free, so the file name given now is the one loaded.
  EXPECT_EQ(CConfigFile::GetInstance("shared", "a.cfg").GetValue("K"), "a");
}

TEST_F(ConfigFileTest, SettingTextHelpers) {
  EXPECT_TRUE(MatchFlagText("", "on", false, true));
  EXPECT_TRUE(MatchFlagText("on", "on", true, false));
  // "On" is not "on", so the result is the opposite of false and not the fallback.
  EXPECT_TRUE(MatchFlagText("On", "on", false, false));
  EXPECT_EQ(ParseBootSectorSetting(""), 0);
  EXPECT_EQ(ParseBootSectorSetting("  -42xyz"), -42);
  EXPECT_EQ(ParseBootSectorSetting("abc"), 0);
  EXPECT_EQ(ParseBootSectorSetting("99999999999999999999"), 0);
  EXPECT_NE(Log().find("INFO: Could not convert BOOT_SECTOR (abc) to an integer.\r\n"), std::string::npos);
}

}  // namespace
