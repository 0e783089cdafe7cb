// The regtool command line, run as a child process against a test machine root.
#include <gtest/gtest.h>

#include <string>

#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"
#include "winsim/registry/registry.h"
#include "winsim/text/utf.h"

namespace winsim::registry {
namespace {

// The child's exit code and its standard output; error messages are not kept.
struct Result {
  int code;
  std::string out;
};

// The arguments go through a shell, so backslashes need quoting. The test's machine root must
// exist before the call.
Result Regtool(const std::string& args) {
  testbed::CommandResult r = testbed::RunCommand(std::string(REGTOOL_PATH) + " " + args + " 2>/dev/null");
  return {r.exitCode, r.out};
}

TEST(RegtoolTest, SetGetDumpDelete) {
  testbed::TempMachineRoot root;
  EXPECT_EQ(Regtool("--view 32 set 'SOFTWARE\\Voduzo\\Agent' USE_KORR REG_SZ true").code, 0);
  EXPECT_EQ(Regtool("--view 32 set 'SOFTWARE\\Voduzo\\Agent' List REG_MULTI_SZ one two").code, 0);
  EXPECT_EQ(Regtool("--view 32 set 'SOFTWARE\\Voduzo\\Agent' Count REG_DWORD 0x10").code, 0);
  // These bytes are "A" and one terminator, without the extra one that ends a list; --hex stores
  // them as given.
  EXPECT_EQ(Regtool("--view 32 set 'SOFTWARE\\Voduzo\\Agent' Raw REG_MULTI_SZ --hex 41,00,00,00").code, 0);

  EXPECT_EQ(Regtool("--view 32 get 'software\\voduzo\\agent' use_korr").out, "REG_SZ true\n");
  EXPECT_EQ(Regtool("--view 32 get 'SOFTWARE\\Voduzo\\Agent' List").out, "REG_MULTI_SZ one\\0two\n");
  EXPECT_EQ(Regtool("--view 32 get 'SOFTWARE\\Voduzo\\Agent' Count").out, "REG_DWORD 0x00000010 (16)\n");
  EXPECT_EQ(Regtool("--view 32 get 'SOFTWARE\\Voduzo\\Agent' Raw --hex").out, "REG_MULTI_SZ 41 00 00 00\n");
  // A type without a name is shown as REG_<n>, and that name sets it again.
  EXPECT_EQ(Regtool("--view 32 set 'SOFTWARE\\Voduzo\\Agent' Odd REG_4660 --hex 01,02").code, 0);
  // rfind from position 0 tests for a prefix, so the way the data is shown is left open.
  EXPECT_EQ(Regtool("--view 32 get 'SOFTWARE\\Voduzo\\Agent' Odd").out.rfind("REG_4660 ", 0), 0u);

  // The values went through the API's 32-bit view as UTF-16LE with the terminators given.
  Key key;
  ASSERT_EQ(OpenKey(L"SOFTWARE\\Voduzo\\Agent", kKeyRead | kKeyWow64_32Key, &key), 0u);
  std::uint32_t size = 0;
  ASSERT_EQ(QueryValue(key, L"List", nullptr, nullptr, &size), 0u);
  // "one" and "two" take 3 units and a terminator each, and one more ends the list: 9 units, 18
  // bytes.
  EXPECT_EQ(size, (3 + 1 + 3 + 1 + 1) * 2u);

  // Without single quotes the shell halves the backslashes: four in the source are two in the
  // command and one in the key path.
  const std::string dump = Regtool("--view all dump SOFTWARE\\\\Voduzo").out;
  EXPECT_NE(dump.find("HKLM32\\SOFTWARE\\Voduzo\\Agent\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("    USE_KORR    REG_SZ    true    (10 bytes)\n"), std::string::npos) << dump;
  // The 64-bit view has no match, yet the dump prints the 32-bit one.
  EXPECT_EQ(dump.find("HKLM64"), std::string::npos) << dump;

  EXPECT_EQ(Regtool("--view 64 get 'SOFTWARE\\Voduzo\\Agent' USE_KORR").code, 1);  // other view
  EXPECT_EQ(Regtool("--view 32 delete 'SOFTWARE\\Voduzo\\Agent' USE_KORR").code, 0);
  EXPECT_EQ(Regtool("--view 32 get 'SOFTWARE\\Voduzo\\Agent' USE_KORR").code, 1);
  EXPECT_EQ(Regtool("--view 32 delete 'SOFTWARE\\Voduzo' --recursive").code, 0);
  // Agent lay below the deleted key, so it went with it.
  EXPECT_EQ(Regtool("--view 32 get 'SOFTWARE\\Voduzo\\Agent' List").code, 1);
}

TEST(RegtoolTest, BadInputIsRefusedWithoutChanges) {
  testbed::TempMachineRoot root;
  // 4294967296 is 2^32, one more than a REG_DWORD holds. Code 2 marks a refused command line,
  // where a failed registry call gives 1.
  EXPECT_EQ(Regtool("--view 32 set K V REG_DWORD 4294967296").code, 2);
  EXPECT_EQ(Regtool("--view 32 set K V REG_DWORD -1").code, 2);
  EXPECT_EQ(Regtool("--view 32 set K V REG_BINARY 0g").code, 2);
  EXPECT_EQ(Regtool("--view 16 get K V").code, 2);
  EXPECT_EQ(Regtool("frobnicate").code, 2);
  // Data is parsed before CreateKey runs, so not even the key K may exist.
  EXPECT_TRUE(Snapshot(View::k32).empty());
}

}  // namespace
}  // namespace winsim::registry
