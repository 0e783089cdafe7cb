/*
 * Checks the script parser on literal texts and the file reader on a temporary machine root. The
 * parsing table flattens each item into one string, so a mismatch prints readably. The reader
 * tests put a real file in the mapped folder, vary its mode, owner or kind, and judge the outcome
 * by the returned items and by the warnings captured from the management channel.
 */
#include "management/context/work_item_script.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/files/faulty_file_system.h"

namespace {

namespace fs = std::filesystem;

// An item as "type|uuid|k=v,k=v" for compact tables.
std::string Show(const rezeze::WORK_ITEM& item) {
  std::string text = std::to_string(item.job_type) + "|" + item.job_uuid + "|";
  bool first = true;
  for (const auto& [key, value] : item.params) {
    text += (first ? "" : ",") + key + "=" + value;
    first = false;
  }
  return text;
}

// Calls the parser directly, so file owner, mode and size play no part in the table below.
std::vector<std::string> Parse(const std::string& text) {
  std::vector<std::string> shown;
  for (const rezeze::WORK_ITEM& item : ParseWorkItemScript(text)) shown.push_back(Show(item));
  return shown;
}

struct ScriptCase {
  const char* name;
  const char* text;
  std::vector<std::string> items;
};

TEST(WorkItemScriptTest, RecordsAreReadByTheirLines) {
  // "  +2x" gives 2 because reading stops at the x, while "abc" has no digits and gives 0. In the
  // comments row "#NEWITEMS" still separates, since only its first eight characters are compared,
  // and the empty line after it is taken as the type line, which makes u the uuid.
  const ScriptCase cases[] = {
      {"the example", "#NEWITEM\n1\njob-7\n--mode=full\n", {"1|job-7|--mode=full"}},
      {"two records, separate params", "#NEWITEM\n4\nu1\na=1\n#NEWITEM\n4\nu2\nb=2\n", {"4|u1|a=1", "4|u2|b=2"}},
      {"a type that scripts may not carry", "#NEWITEM\n5\nu\n", {"0|u|"}},
      {"types by their leading number", "  +2x\nu\n#NEWITEM\n-1\nv\n#NEWITEM\nabc\nw\n", {"2|u|", "0|v|", "0|w|"}},
      {"a type-only record is dropped", "#NEWITEM\n1\n#NEWITEM\n2\nu\n", {"2|u|"}},
      {"lines before the first separator", "1\nfirst\nk=v\n#NEWITEM\n2\nsecond\n", {"1|first|k=v", "2|second|"}},
      {"values keep further '=' and nothing is trimmed", "#NEWITEM\n1\nu\n --k = a=b\nnot a pair\n",
       {"1|u| --k = a=b"}},
      {"a later key replaces an earlier one", "1\nu\nk=1\nk=2\n", {"1|u|k=2"}},
      {"CR LF lines", "#NEWITEM\r\n4\r\nu\r\n--server=h\r\n", {"4|u|--server=h"}},
      {"comments are skipped, empty lines count", "# note\n#NEWITEMS\n\n# more\nu\n", {"0|u|"}},
      {"no end of line after the last", "1\nu", {"1|u|"}},
      {"nothing", "", {}},
  };
  for (const ScriptCase& c : cases) EXPECT_EQ(Parse(c.text), c.items) << c.name;
}

class ScriptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode is set explicitly afterwards because create_directories obeys the umask, and a
    // group-writable folder would have the script refused.
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0755);
  }
  void Write(const std::string& text, mode_t mode = 0644) {
    // Removing first yields a new file owned by the test's account, even after a case that gave
    // the file away or left a link; writing through a link would change its target instead.
    fs::remove(script_);
    testbed::WriteAll(script_, text);
    ::chmod(script_.c_str(), mode);
  }

  // Must stay ahead of folder_ and script_, which are built from its path: members are initialised
  // in declaration order.
  testbed::TempMachineRoot root_;
  testbed::LogCapture log_{kChannelManagement};
  const fs::path folder_ = root_.path() / "drives" / "c" / "temp";
  const fs::path script_ = folder_ / "mgmt_script.txt";
};

TEST_F(ScriptFileTest, ATrustedScriptIsReadFromTheMappedPath) {
  EXPECT_TRUE(ReadWorkItemScript().empty());  // missing: nothing, and no complaint
  Write("#NEWITEM\r\n1\r\njob-7\r\n--mode=full\r\n");
  const std::vector<rezeze::WORK_ITEM> items = ReadWorkItemScript();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Show(items[0]), "1|job-7|--mode=full");
  EXPECT_EQ(log_.Count("Work item script"), 0u);
  // Two items, and a read that breaks after the first: nothing runs, not the first item alone.
  Write("#NEWITEM\r\n1\r\njob-7\r\n--mode=full\r\n#NEWITEM\r\n2\r\njob-8\r\n\r\n");
  winsim::FaultyFileSystem faulty;
  winsim::ScopedFileSystem scope(faulty);
  // The first record takes 10 + 3 + 7 + 13 = 33 bytes, so 36 lies three bytes into the second
  // separator: the text read by then already holds one complete item.
  faulty.FailAfterPartialRead(1, 36, EIO, "mgmt_script.txt");
  EXPECT_TRUE(ReadWorkItemScript().empty());
  // The same file now reads in full, which shows that the empty result came from the failed read
  // and not from the text.
  EXPECT_EQ(ReadWorkItemScript().size(), 2u);
}

// Each row departs in one respect from the accepted state, an own file of mode 0644 in a folder of
// mode 0755, so the refusal can be tied to that respect.
struct DistrustCase {
  const char* name;
  mode_t scriptMode;
  mode_t folderMode;
  uid_t owner;  // of the script
  bool link;    // a link to a trusted file in the script's place
  const char* reason;
};

// The script's items run with the service's rights: a file that others could have written is refused
// whole, with a warning.
TEST_F(ScriptFileTest, AScriptOthersCouldWriteQueuesNothing) {
  const uid_t me = ::geteuid();
  const DistrustCase cases[] = {
      {"writable by all", 0666, 0755, me, false, "others may write it"},
      {"writable by its group", 0664, 0755, me, false, "others may write it"},
      {"in a folder all may write", 0644, 0777, me, false, "others may write its folder"},
      {"owned by another user", 0644, 0755, me + 1000, false, "it is owned by another account"},
      {"a link in its place", 0644, 0755, me, true, "it is a link"},
  };
  for (const DistrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The captured log grows over the cases, so each one compares with the count before its own
    // read.
    const std::size_t warningsBefore = log_.Count("Work item script " + script_.string() + " is not used: ");
    if (c.link) {
      // The open stops at the link, so the target's content and owner never come into it.
      const fs::path elsewhere = root_.path() / "elsewhere.txt";
      testbed::WriteAll(elsewhere, "1\nu\n");
      fs::remove(script_);
      fs::create_symlink(elsewhere, script_);
    } else {
      Write("1\nu\n", c.scriptMode);
      // Giving a file away needs privilege. ASSERT ends the test if that is refused, because the
      // read would then meet an acceptable script; a group of -1 leaves the group unchanged.
      ASSERT_EQ(::chown(script_.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    ::chmod(folder_.c_str(), c.folderMode);
    EXPECT_TRUE(ReadWorkItemScript().empty());
    EXPECT_EQ(log_.Count("Work item script " + script_.string() + " is not used: "), warningsBefore + 1);
    EXPECT_NE(log_.Text().find(c.reason), std::string::npos);
    ::chmod(folder_.c_str(), 0755);
  }
  // Replaces the link left by the last case with a regular file of mode 0644.
  Write("1\nu\n");
  EXPECT_EQ(ReadWorkItemScript().size(), 1u);  // the same file, made trustworthy
}

}  // namespace
