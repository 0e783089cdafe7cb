/*
 * Exercises the registry API against hive files in a temporary machine root, which each test
 * creates before its first registry call. Put and Get open a fresh key for every call, so what one
 * writes reaches the other only through the view's file. Both use the 32-bit view unless told
 * otherwise. Tests that need a key to stay open, such as those for access rights, deletion and
 * enumeration, call the API directly.
 */
#include "winsim/registry/registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testbed/files/whole_file.h"
#include "testbed/json/hostile_json.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/text/utf.h"

namespace winsim::registry {
namespace {

// An access bit for OpenKey and CreateKey, not the enumerator View::k32, which DeleteKeyTree and
// Snapshot take.
constexpr std::uint32_t k32 = kKeyWow64_32Key;

// Adds the two zero bytes of a UTF-16 terminator, which the API leaves to its caller: ten
// characters become 22 bytes.
std::string Sz(const std::wstring& s) { return WideToUtf16LeBytes(s) + std::string(2, '\0'); }

// Returns the first error, so a failure to create the key and a failure to set the value look
// alike to the test.
WinError Put(std::wstring_view path, std::wstring_view name, std::uint32_t type, const std::string& data,
             std::uint32_t view = k32) {
  Key key;
  if (WinError err = CreateKey(path, kKeyWrite | view, &key)) return err;
  return SetValue(key, name, type, data.data(), static_cast<std::uint32_t>(data.size()));
}

// type and data carry a value only when err is 0.
struct Read {
  WinError err;
  std::uint32_t type = 0;
  std::string data;
};
Read Get(std::wstring_view path, std::wstring_view name, std::uint32_t view = k32) {
  Key key;
  if (WinError err = OpenKey(path, kKeyRead | view, &key)) return {err, 0, {}};
  std::uint32_t type = 0, size = 0;
  if (WinError err = QueryValue(key, name, &type, nullptr, &size)) return {err, 0, {}};
  std::string data(size, '\0');
  // data.data() is not null even for an empty value, so this copies rather than asking for the
  // size again.
  WinError err = QueryValue(key, name, &type, data.data(), &size);
  return {err, type, data};
}

TEST(RegistryTest, TypedValuesKeepTheirBytesAndNamesFoldCase) {
  testbed::TempMachineRoot root;
  // The explicit length keeps the zero bytes; without it the string would end at the first one.
  const std::string dword("\x2a\x00\x00\x00", 4);
  const std::string qword("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  const std::string binary("\x00\xff\x10", 3);
  // Each string has its own terminator, and one more ends the list.
  const std::string multi = Sz(L"one") + Sz(L"two") + std::string(2, '\0');
  struct Case {
    std::wstring name;
    std::uint32_t type;
    std::string data;
  } cases[] = {
      {L"Text", kRegSz, Sz(L"caf\u00e9 \U0001F600")},
      {L"Expand", kRegExpandSz, Sz(L"%SystemRoot%\\x")},
      {L"Multi", kRegMultiSz, multi},
      {L"Dword", kRegDword, dword},
      {L"Qword", kRegQword, qword},
      {L"Blob", kRegBinary, binary},
      {L"Empty", kRegSz, ""},
      {L"", kRegSz, Sz(L"default value")},
  };
  // All values are written before any is read, so a write that dropped its neighbours would show.
  for (const Case& c : cases) ASSERT_EQ(Put(L"SOFTWARE\\Voduzo\\Agent", c.name, c.type, c.data), 0u);
  for (const Case& c : cases) {
    std::wstring other = c.name;
    for (wchar_t& ch : other) ch = static_cast<wchar_t>(std::towupper(ch));
    // The path differs from the written one in case and by a trailing backslash, and the name is
    // in upper case; all must still find the value.
    Read r = Get(L"software\\VODUZO\\agent\\", other);
    EXPECT_EQ(r.err, 0u) << WideToUtf8(c.name);
    EXPECT_EQ(r.type, c.type) << WideToUtf8(c.name);
    // The empty REG_SZ must come back with zero bytes: no terminator is added to it.
    EXPECT_EQ(r.data, c.data) << WideToUtf8(c.name);
  }
  // A character outside the BMP is a surrogate pair: 4 bytes in the data.
  EXPECT_EQ(Get(L"SOFTWARE\\Voduzo\\Agent", L"Text").data.size(), (5 + 2 + 1) * 2u);
}

TEST(RegistryTest, ViewsAreSeparateHives) {
  testbed::TempMachineRoot root;
  ASSERT_EQ(Put(L"SOFTWARE\\Voduzo\\Agent", L"AGENT_PATH", kRegSz, Sz(L"/64"), kKeyWow64_64Key), 0u);
  EXPECT_EQ(Get(L"SOFTWARE\\Voduzo\\Agent", L"AGENT_PATH", k32).err, kErrorFileNotFound);
  EXPECT_EQ(Get(L"SOFTWARE\\Voduzo\\Agent", L"AGENT_PATH", 0).data, Sz(L"/64"));  // native default
  ASSERT_EQ(Put(L"SOFTWARE\\Voduzo\\Agent", L"AGENT_PATH", kRegSz, Sz(L"/32"), k32), 0u);
  // Read again after the 32-bit write, to show that the same path and name in the other view kept
  // its data.
  EXPECT_EQ(Get(L"SOFTWARE\\Voduzo\\Agent", L"AGENT_PATH", kKeyWow64_64Key).data, Sz(L"/64"));
  EXPECT_EQ(Get(L"SOFTWARE\\Voduzo\\Agent", L"AGENT_PATH", k32).data, Sz(L"/32"));
}

TEST(RegistryTest, Win32ResultCodes) {
  testbed::TempMachineRoot root;
  ASSERT_EQ(Put(L"A\\B", L"v", kRegSz, Sz(L"0123456789")), 0u);
  Key key;
  EXPECT_EQ(OpenKey(L"A\\Missing", kKeyRead | k32, &key), kErrorFileNotFound);
  EXPECT_FALSE(key.is_open());
  ASSERT_EQ(OpenKey(L"A\\B", kKeyRead | k32, &key), 0u);
  EXPECT_EQ(QueryValue(key, L"nope", nullptr, nullptr, nullptr), kErrorFileNotFound);

  char small[8];
  // Goes in as the buffer's capacity, 8, and comes back as the value's size, 22: ten characters
  // and a terminator at two bytes each.
  std::uint32_t size = sizeof small;
  EXPECT_EQ(QueryValue(key, L"v", nullptr, small, &size), kErrorMoreData);
  EXPECT_EQ(size, 22u);

  const char x = 1;
  EXPECT_EQ(SetValue(key, L"w", kRegBinary, &x, 1), kErrorAccessDenied);  // opened for reading
  EXPECT_EQ(DeleteValue(key, L"v"), kErrorAccessDenied);
  Key writer;
  ASSERT_EQ(OpenKey(L"a\\b", kKeySetValue | k32, &writer), 0u);
  // The right to set values does not include reading them, although it is enough for the delete
  // below.
  EXPECT_EQ(QueryValue(writer, L"v", nullptr, nullptr, &size), kErrorAccessDenied);
  EXPECT_EQ(DeleteValue(writer, L"V"), 0u);
  EXPECT_EQ(DeleteValue(writer, L"v"), kErrorFileNotFound);

  EXPECT_EQ(DeleteKeyTree(View::k32, L"A"), 0u);
  // key was opened before the tree was deleted, so it gets 1018; opening the same path anew gets
  // 2.
  EXPECT_EQ(QueryValue(key, L"v", nullptr, nullptr, &size), kErrorKeyDeleted);
  EXPECT_EQ(OpenKey(L"A\\B", kKeyRead | k32, &key), kErrorFileNotFound);
  EXPECT_EQ(DeleteKeyTree(View::k32, L"A"), kErrorFileNotFound);
}

TEST(RegistryTest, EnumeratesSubkeysAndValues) {
  testbed::TempMachineRoot root;
  // Creates S and S\Beta on the way. Deep must not appear in the listing of S, which covers direct
  // subkeys only.
  ASSERT_EQ(Put(L"S\\Beta\\Deep", L"x", kRegSz, Sz(L"1")), 0u);
  ASSERT_EQ(Put(L"S\\alpha", L"y", kRegSz, Sz(L"2")), 0u);
  ASSERT_EQ(Put(L"S", L"b", kRegDword, std::string(4, '\0')), 0u);
  ASSERT_EQ(Put(L"S", L"A", kRegDword, std::string(4, '\1')), 0u);
  Key key;
  ASSERT_EQ(OpenKey(L"S", kKeyRead | k32, &key), 0u);
  std::vector<std::wstring> subkeys;
  std::wstring name;
  for (std::uint32_t i = 0; EnumKey(key, i, &name) == 0; ++i) subkeys.push_back(name);
  // By character code "Beta" would come first, since B is 66 and a is 97; this order needs the
  // case folded.
  EXPECT_EQ(subkeys, (std::vector<std::wstring>{L"alpha", L"Beta"}));
  ValueEntry v;
  ASSERT_EQ(EnumValue(key, 0, &v), 0u);
  // "b" was written first, so index 0 is not the order of writing.
  EXPECT_EQ(v.name, L"A");
  ASSERT_EQ(EnumValue(key, 1, &v), 0u);
  EXPECT_EQ(v.name, L"b");
  EXPECT_EQ(EnumValue(key, 2, &v), kErrorNoMoreItems);
}

// Several processes set values at once; every value survives.
TEST(RegistryTest, ConcurrentWritersInOtherProcessesLoseNothing) {
  testbed::TempMachineRoot root;
  constexpr int kProcs = 4, kEach = 15;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        // Process and index make the names distinct, v0_0 to v3_14, so no write replaces another.
        std::wstring name = L"v" + std::to_wstring(p) + L"_" + std::to_wstring(i);
        // _exit skips destructors and exit handlers, so the child does not tear down the root
        // object copied from its parent.
        if (Put(L"SOFTWARE\\Shared", name, kRegSz, Sz(name)) != 0) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (int p = 0; p < kProcs; ++p) {
    // One wait per child, in whatever order they end, so all writes are done before the snapshot.
    int status = 0;
    ::wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto keys = Snapshot(View::k32);
  size_t values = 0;
  for (const auto& k : keys)
    if (k.path == L"SOFTWARE\\Shared") values = k.values.size();
  // 4 processes with 15 values each make 60. An unlocked read-modify-write could overwrite another
  // process's value and leave fewer; a missing key leaves 0.
  EXPECT_EQ(values, size_t{kProcs * kEach});
}

TEST(RegistryTest, CorruptHiveFileIsReportedAndLeftAlone) {
  testbed::TempMachineRoot root;
  const std::filesystem::path hive = root.path() / "registry" / "HKLM32.json";
  ASSERT_EQ(Put(L"SOFTWARE", L"x", kRegSz, Sz(L"y")), 0u);
  // A real hive is the seed, so the hostile cases are built from text the reader accepts.
  const std::string valid = testbed::ReadAll(hive);
  std::vector<std::pair<std::string, std::string>> corrupt = {{"not JSON", "{not json"}};
  // Deep, huge, out-of-range or invalid text; the default bounds of the JSON entry apply.
  for (const auto& c : testbed::HostileJsonCases(valid, {})) corrupt.emplace_back(c.name, c.text);
  for (const auto& [name, text] : corrupt) {
    SCOPED_TRACE(name);
    testbed::WriteAll(hive, text);
    EXPECT_EQ(Get(L"SOFTWARE", L"x").err, kErrorRegistryCorrupt);
    // A write must fail too, because replacing the file would destroy what might still be
    // recovered; the comparison below checks that it is unchanged.
    EXPECT_EQ(Put(L"SOFTWARE", L"x", kRegSz, Sz(L"z")), kErrorRegistryCorrupt);
    EXPECT_EQ(testbed::ReadAll(hive), text);
  }
  testbed::WriteAll(hive, testbed::WithNestedMember(valid, 64));  // at the nesting bound
  // The bound itself is allowed: 64 levels still read, and the value beside the nested member is
  // found.
  EXPECT_EQ(Get(L"SOFTWARE", L"x").data, Sz(L"y"));
}

}  // namespace
}  // namespace winsim::registry
