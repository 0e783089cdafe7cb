/*
 * Tests ServiceStatus against real files in a temporary folder, comparing exact bytes, reloaded
 * keys and what python3's JSON reader sees. Failures are forced through a FaultyFileSystem, which
 * counts calls and makes chosen ones fail or kill the process while a ScopedFileSystem has it
 * installed. Two tests fork: one child dies in the middle of a save, the other reads the file
 * while the parent rewrites it. Most expectations rest on the keys standing in ascending byte
 * order and on the two line feeds that end the file.
 */
#include "agent/status/service_status.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/files/faulty_file_system.h"
#include "winsim/json/json_parse.h"

namespace {

namespace fs = std::filesystem;
using testbed::ReadAll;
using testbed::WriteAll;

class StatusFileTest : public ::testing::Test {
 protected:
  testbed::LogCapture log_;
  testbed::TempDir dir_{"service-status"};
  // Built from dir_, so it must stay declared after it.
  const fs::path file_ = dir_.path() / kServiceStatusFileName;
};

// Hexadecimal output has no spaces, quotes or control bytes, so arbitrary keys and values pass
// through the pipe as plain words.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Each key's string value as python3's json module reads the file, in hexadecimal UTF-8.
std::map<std::string, std::string> ReadWithPython(const fs::path& file) {
  // Each value is encoded as text, so a file holding a boolean or a number makes the script fail
  // and the map comes back short. The path stands in single quotes and may not contain one itself.
  const std::string command =
      "/usr/bin/python3 -c 'import json,sys\n"
      "d = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
      "for k in sorted(d): print(k.encode(\"utf-8\").hex(), d[k].encode(\"utf-8\").hex())' '" +
      file.string() + "'";
  std::map<std::string, std::string> values;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return values;
  // 255 hexadecimal digits hold a key or value of at most 127 bytes. Values must not be empty
  // either: "%s" skips white space, so an empty one would shift all later pairs.
  char key[256], value[256];
  while (std::fscanf(pipe, "%255s %255s", key, value) == 2) values[key] = value;
  ::pclose(pipe);
  return values;
}

// The calls of a kind on paths containing `part` (the log's own writes go through the seam too).
std::size_t CallsOn(const winsim::FaultyFileSystem& files, winsim::FileCall call, const std::string& part) {
  // Matching a part of the path also counts calls on a temporary file whose name contains the
  // target's name.
  std::size_t count = 0;
  for (const winsim::FileCallRecord& r : files.Calls())
    if (r.call == call && r.path.find(part) != std::string::npos) ++count;
  return count;
}

timespec ModificationTime(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mtim;
}

TEST_F(StatusFileTest, WritesThePrettyFormWithTwoLineFeedsAtTheEnd) {
  ServiceStatus status(file_);
  status.SetBool(status_key::kIsD2c, true);
  EXPECT_EQ(ReadAll(file_), "{\n  \"is_d2c\": true\n}\n\n");  // the first setter makes the file
  status.SetString(status_key::kAgentVersion, "Voduzo Agent 2.44.2034");
  EXPECT_EQ(ReadAll(file_), "{\n  \"agent_version\": \"Voduzo Agent 2.44.2034\",\n  \"is_d2c\": true\n}\n\n");
  status.Remove(status_key::kAgentVersion);
  // Removing the last key leaves an empty object in the file; the file itself is not deleted.
  status.Remove(status_key::kIsD2c);
  EXPECT_EQ(ReadAll(file_), "{}\n\n");
}

TEST_F(StatusFileTest, NumbersAreDecimalStringsAndOnlyStringsRead) {
  ServiceStatus status(file_);
  status.SetNumber(status_key::kBackupProgress, 7);
  status.SetNumber(status_key::kLastBackupSuccessTime, -5);
  status.SetBool(status_key::kIsConnectedBm, false);
  // The keys come out sorted, not in the order they were set, and only the boolean stands without
  // quotes.
  EXPECT_EQ(ReadAll(file_),
            "{\n  \"backup_progress\": \"7\",\n  \"is_connected_bm\": false,\n  \"last_backup_success_time\": \"-5\"\n}\n\n");
  EXPECT_EQ(status.GetString(status_key::kLastBackupSuccessTime), "-5");
  // The key exists but holds a boolean, so it reads as empty, just like an absent key.
  EXPECT_EQ(status.GetString(status_key::kIsConnectedBm), "");
  EXPECT_EQ(status.GetString("absent"), "");
  EXPECT_EQ(BackupStatusName(BackupStatus::Running), "Running");
  EXPECT_EQ(BackupStatusName(BackupStatus::Paused), "Paused");
  EXPECT_EQ(BackupStatusName(BackupStatus::Idle), "Idle");
}

// picojson's escaping, read back by picojson, by the next process's load and by python3's json module.
TEST_F(StatusFileTest, EscapedValuesReadBackUnchanged) {
  struct Case {
    std::string key;
    std::string value;
    std::string written;  // the value as it stands in the file
  };
  // The keys are listed in ascending byte order, because the expected text is assembled in this
  // order: "z" is 0x7a and the accented key starts with 0xc3. The value with a zero byte is given
  // its length, 4, as the literal alone would end at that byte.
  const std::vector<Case> cases = {
      {"a_slash", "a/b", R"("a\/b")"},
      {"b_backslash", R"(\\server\share\dir)", R"("\\\\server\\share\\dir")"},
      {"c_quote", "say \"hi\"", R"("say \"hi\"")"},
      {"d_controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"e_low", std::string("\x01\x1f\0z", 4), R"("\u0001\u001f\u0000z")"},
      {"f_del", "\x7f", R"("\u007f")"},
      {"g_utf8", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"z", "last ascii key", R"("last ascii key")"},
      {"\xc3\xa9", "a key above ASCII sorts after z", R"("a key above ASCII sorts after z")"},
  };
  {
    // The writing instance is gone before the file is read, so the later checks can only come from
    // the file's bytes.
    ServiceStatus status(file_);
    for (const Case& c : cases) status.SetString(c.key, c.value);
  }
  const std::string text = ReadAll(file_);
  std::string expected = "{";
  for (std::size_t i = 0; i < cases.size(); ++i)
    expected += std::string(i == 0 ? "" : ",") + "\n  \"" + cases[i].key + "\": " + cases[i].written;
  EXPECT_EQ(text, expected + "\n}\n\n");

  picojson::value document;
  ASSERT_EQ(winsim::json::Parse(text, document), "");
  ServiceStatus reloaded(file_);
  const std::map<std::string, std::string> python = ReadWithPython(file_);
  // Checked before the loop, since python.at throws for a key the script did not deliver.
  ASSERT_EQ(python.size(), cases.size());
  for (const Case& c : cases) {
    EXPECT_EQ(document.get(c.key).get<std::string>(), c.value) << c.key;
    EXPECT_EQ(reloaded.GetString(c.key), c.value) << c.key;
    EXPECT_EQ(python.at(Hex(c.key)), Hex(c.value)) << c.key;
  }
}

// Bytes that are not UTF-8 must not make the file unreadable for the tray and the next start.
TEST_F(StatusFileTest, ABadByteInAValueIsStoredAsAReplacementCharacter) {
  {
    ServiceStatus status(file_);
    // 0xe9 opens a three-byte UTF-8 sequence, but neither occurrence is followed by continuation
    // bytes. Each becomes EF BF BD while the "t" between them survives.
    status.SetString(status_key::kLocalCachePath, "D:\\cache\\\xe9t\xe9");
    status.SetNumber(status_key::kLastBackupSuccessTime, 1700000040);
  }
  ServiceStatus reloaded(file_);
  EXPECT_EQ(reloaded.GetString(status_key::kLocalCachePath), "D:\\cache\\\xef\xbf\xbdt\xef\xbf\xbd");
  EXPECT_EQ(reloaded.GetString(status_key::kLastBackupSuccessTime), "1700000040");
  // Both values are strings, as the number is stored as text, so the python reader must deliver
  // exactly two pairs.
  EXPECT_EQ(ReadWithPython(file_).size(), 2u);
}

TEST_F(StatusFileTest, AFileLeftEarlierKeepsItsKeys) {
  // The array under "extra" is a key the class has no method for; it has to survive the load and
  // the next save, only laid out anew.
  WriteAll(file_, "{\"agent_version\": \"Voduzo Agent 1\", \"last_backup_success_time\": \"60\", \"extra\": [1]}");
  ServiceStatus status(file_);
  EXPECT_EQ(status.GetString(status_key::kAgentVersion), "Voduzo Agent 1");
  status.SetBool(status_key::kIsD2c, false);
  EXPECT_EQ(ReadAll(file_),
            "{\n  \"agent_version\": \"Voduzo Agent 1\",\n  \"extra\": [\n    1\n  ],\n  \"is_d2c\": false,\n"
            "  \"last_backup_success_time\": \"60\"\n}\n\n");
}

TEST_F(StatusFileTest, AnUnreadableFileLoadsNoKeys) {
  // Each text but the empty one carries the value "x", so a parser that tolerated the defect would
  // be caught by GetString returning it. 1e400 is valid JSON syntax but exceeds the double range,
  // whose limit is about 1.8e308.
  const std::pair<const char*, std::string> cases[] = {
      {"a byte-order mark", "\xef\xbb\xbf{\"agent_version\": \"x\"}"},
      {"bad JSON", "{\"agent_version\": \"x\""},
      {"a number beyond the double range", "{\"agent_version\": \"x\", \"n\": 1e400}"},
      {"an array", "[{\"agent_version\": \"x\"}]"},
      {"plain text", "agent_version=x"},
      {"an empty file", ""},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    WriteAll(file_, bytes);
    ServiceStatus status(file_);
    EXPECT_EQ(status.GetString(status_key::kAgentVersion), "");
    // The save must replace the unusable content completely, with nothing of the old bytes left
    // behind.
    status.SetBool(status_key::kIsD2c, true);
    EXPECT_EQ(ReadAll(file_), "{\n  \"is_d2c\": true\n}\n\n");
  }
  fs::remove(file_);
  ServiceStatus none(file_);  // no file at all
  EXPECT_EQ(none.GetString(status_key::kIsD2c), "");
  // Loading alone creates no file; only a save does.
  EXPECT_FALSE(fs::exists(file_));
  // Neither a missing file nor an unusable one is logged.
  EXPECT_EQ(log_.Count("ServiceStatus::"), 0u);
}

TEST_F(StatusFileTest, RemovingAnAbsentKeyLeavesTheFileUntouched) {
  ServiceStatus status(file_);
  status.SetNumber(status_key::kBackupProgress, 40);
  status.SetString(status_key::kBackupStatus, BackupStatusName(BackupStatus::Running));
  // A time far in the past makes any rewrite visible, even one within the same second as the first
  // save: a new file carries the current time.
  const timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), old, 0), 0);
  const std::string before = ReadAll(file_);
  status.Remove(status_key::kLocalCachePath);
  EXPECT_EQ(ModificationTime(file_).tv_sec, 946684800);
  EXPECT_EQ(ReadAll(file_), before);
  // The counterpart: removing a key that exists does rewrite the file, so the old time disappears.
  status.Remove(status_key::kBackupProgress);
  EXPECT_NE(ModificationTime(file_).tv_sec, 946684800);
  EXPECT_EQ(ReadAll(file_), "{\n  \"backup_status\": \"Running\"\n}\n\n");
}

// Five attempts, one line, the old file kept; the value stays in memory for the next good save.
TEST_F(StatusFileTest, AFailedSaveKeepsTheOldFileAndTheValue) {
  ServiceStatus status(file_);
  status.SetNumber(status_key::kLastBackupSuccessTime, 60);
  const std::string before = ReadAll(file_);
  // A file cannot be renamed over a directory, so each attempt gets as far as the rename and fails
  // there.
  const fs::path blocked = dir_.path() / "blocked.json";
  fs::create_directory(blocked);
  ServiceStatus onDirectory(blocked);
  {
    winsim::FaultyFileSystem counting;
    winsim::ScopedFileSystem scope(counting);
    onDirectory.SetNumber(status_key::kLastBackupSuccessTime, 120);
    EXPECT_EQ(CallsOn(counting, winsim::FileCall::rename, "blocked.json"), 5u);
  }
  {
    winsim::FaultyFileSystem full;
    winsim::ScopedFileSystem scope(full);
    // Here the attempts fail earlier, at the write. Five calls mean that each attempt stops at its
    // first failed write.
    full.FailEvery(winsim::FileCall::write, ENOSPC, kServiceStatusFileName);
    status.SetNumber(status_key::kLastBackupSuccessTime, 180);
    EXPECT_EQ(CallsOn(full, winsim::FileCall::write, kServiceStatusFileName), 5u);
  }
  // Two failed saves give two lines, although ten attempts were made: the line is logged once
  // after the last attempt.
  EXPECT_EQ(log_.Count("ServiceStatus::Unable to create file\r\n"), 2u);
  EXPECT_EQ(ReadAll(file_), before);
  // No failed attempt may leave its temporary file behind.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  EXPECT_EQ(status.GetString(status_key::kLastBackupSuccessTime), "180");
  EXPECT_EQ(onDirectory.GetString(status_key::kLastBackupSuccessTime), "120");

  // With the directory gone the same path can be written. The next setter saves all keys, so 120,
  // which never reached the disk, now appears beside the new key.
  fs::remove(blocked);
  onDirectory.SetBool(status_key::kIsD2c, true);
  EXPECT_EQ(ReadAll(blocked), "{\n  \"is_d2c\": true,\n  \"last_backup_success_time\": \"120\"\n}\n\n");
  status.SetBool(status_key::kIsD2c, true);
  EXPECT_EQ(ReadAll(file_), "{\n  \"is_d2c\": true,\n  \"last_backup_success_time\": \"180\"\n}\n\n");

  // A new file that cannot be flushed to the disk is never renamed over the old one.
  const std::string whole = ReadAll(file_);
  {
    winsim::FaultyFileSystem unflushed;
    winsim::ScopedFileSystem scope(unflushed);
    // Failing the flush checks the order of steps: five sync calls and no rename show that the new
    // bytes must be on disk before they take the old file's name.
    unflushed.FailEvery(winsim::FileCall::sync, EIO, kServiceStatusFileName);
    status.SetNumber(status_key::kLastBackupSuccessTime, 240);
    EXPECT_EQ(CallsOn(unflushed, winsim::FileCall::sync, kServiceStatusFileName), 5u);
    EXPECT_EQ(CallsOn(unflushed, winsim::FileCall::rename, kServiceStatusFileName), 0u);
  }
  EXPECT_EQ(ReadAll(file_), whole);
}

TEST_F(StatusFileTest, AWriterKilledBeforeTheRenameLeavesTheOldFileWhole) {
  // Both processes own a copy of this object after the fork, while the file is shared.
  ServiceStatus status(file_);
  status.SetNumber(status_key::kLastBackupSuccessTime, 60);
  const std::string before = ReadAll(file_);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by signal or by _exit and never returns into the test framework, which would
  // otherwise run the rest of the tests twice.
  if (child == 0) {
    winsim::FaultyFileSystem faulty;
    winsim::ScopedFileSystem scope(faulty);
    // The kill comes at the first rename, when the new content is written but does not yet have
    // the target's name. Were it missed, the child would exit with 0 and the WIFSIGNALED check
    // would fail.
    faulty.KillAt(winsim::FileCall::rename, 1);
    status.SetString(status_key::kAgentVersion, std::string(100000, 'x'));
    ::_exit(0);
  }
  int wait = 0;
  ASSERT_EQ(::waitpid(child, &wait, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wait));
  EXPECT_EQ(WTERMSIG(wait), SIGKILL);
  EXPECT_EQ(ReadAll(file_), before);
  EXPECT_EQ(ServiceStatus(file_).GetString(status_key::kLastBackupSuccessTime), "60");
}

// Another process reading the file while it is rewritten again and again always finds a whole object.
TEST_F(StatusFileTest, AReaderNeverMeetsAPartOfTheFile) {
  ServiceStatus status(file_);
  // The file must be whole before the fork, because the child treats a missing or empty file as a
  // failure. The 20000 bytes make each read and write long enough for an overlap to show.
  status.SetString(status_key::kAgentVersion, std::string(20000, 'v'));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    // The loop ends on the "done" key or on the first bad read. Exit codes: 0 good, 1 a text that
    // is not a whole object, 2 the pipe write failed, 3 "done" was met on the first read, so
    // nothing was read during the rewriting.
    for (long reads = 1;; ++reads) {
      const std::string text = ReadAll(file_);
      picojson::value document;
      if (!winsim::json::Parse(text, document).empty() || !document.is<picojson::object>()) ::_exit(1);
      if (reads == 1 && ::write(ready[1], "r", 1) != 1) ::_exit(2);
      if (document.contains("done")) ::_exit(reads > 1 ? 0 : 3);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // Waits until the reader has finished one good read, so the rewriting overlaps with its loop.
  // The parent's write end is closed before this, so a reader that died early gives 0 bytes here
  // and not an endless wait.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  for (int i = 0; i < 1000; ++i) status.SetNumber(status_key::kBackupProgress, i);
  // Saved last, as it tells the reader to stop.
  status.SetBool("done", true);
  int wait = 0;
  ASSERT_EQ(::waitpid(reader, &wait, 0), reader);
  ASSERT_TRUE(WIFEXITED(wait));
  EXPECT_EQ(WEXITSTATUS(wait), 0);
}

// The agent's instance works on the name in the current directory.
TEST_F(StatusFileTest, TheInstanceUsesTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  // The folder has to change before the first Instance() call, which loads the file, and stay
  // until the save, as the name is resolved against the current directory each time.
  fs::current_path(dir_.path());
  ServiceStatus::Instance().SetBool(status_key::kIsD2c, true);
  EXPECT_EQ(&ServiceStatus::Instance(), &ServiceStatus::Instance());
  // Restored before the fixture removes the temporary folder.
  fs::current_path(previous);
  EXPECT_EQ(ReadAll(file_), "{\n  \"is_d2c\": true\n}\n\n");
}

}  // namespace
