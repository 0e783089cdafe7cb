/*
 * Puts raw bytes into the registry under a temporary machine root and reads them back through the
 * helpers, then writes through the helpers and looks at the raw bytes, so that types and sizes are
 * checked exactly. Put uses the 32-bit view unless told otherwise, which lets one test show that
 * the helpers keep to that view. With MODULE_VERSION_ONLY defined, the registry tests drop out and
 * only the version test is built.
 */
#include "common/registry/registry_access.h"

#include <gtest/gtest.h>

#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/registry/registry.h"
#include "winsim/text/utf.h"

namespace reg = winsim::registry;

namespace {

#ifndef MODULE_VERSION_ONLY
constexpr wchar_t kKey[] = L"SOFTWARE\\Voduzo\\Agent";

// A failed ASSERT returns from this function only; the calling test goes on.
void Put(const std::wstring& name, std::uint32_t type, const std::string& data,
         std::uint32_t view = reg::kKeyWow64_32Key) {
  reg::Key key;
  ASSERT_EQ(reg::CreateKey(kKey, reg::kKeyWrite | view, &key), 0u);
  ASSERT_EQ(reg::SetValue(key, name, type, data.data(), static_cast<std::uint32_t>(data.size())), 0u);
}
std::string Utf16(const std::wstring& text) { return winsim::WideToUtf16LeBytes(text); }
// One UTF-16 NUL, built by count because the literal "\0\0" would give an empty string.
const std::string kNul(2, '\0');

TEST(RegistryAccessTest, ReadFunctionsByTypeAndSize) {
  testbed::TempMachineRoot root;
  Put(L"Dword", reg::kRegDword, std::string("\x41\x00\x42\x00", 4));  // reads as "AB" through the raw read
  Put(L"Multi", reg::kRegMultiSz, Utf16(L"one") + kNul + Utf16(L"two") + kNul + Utf16(L"three") + kNul + kNul);
  Put(L"Sz", reg::kRegSz, Utf16(L"text") + kNul);
  Put(L"Expand", reg::kRegExpandSz, Utf16(L"%TEMP%\\x") + kNul);
  // A value that exists but holds no bytes reads as empty text; the default is for a missing value
  // only.
  Put(L"Empty", reg::kRegSz, "");
  // 261 * 2 = 522 bytes fill the raw reader's buffer exactly. The next value is one byte longer,
  // so the raw read gives nothing, while ReadRegistryValueText fits its buffer to the value and
  // still returns all 261 characters.
  Put(L"Full522", reg::kRegSz, Utf16(std::wstring(261, L'a')));            // no room for a NUL
  Put(L"Over522", reg::kRegSz, Utf16(std::wstring(261, L'b')) + std::string(1, '\0'));  // 523 bytes
  // The low byte comes first, so 01 02 reads as the single character 0x0201.
  Put(L"Binary", reg::kRegBinary, std::string("\x01\x02", 2));

  struct Case {
    const wchar_t* subkey;
    const wchar_t* name;
    std::optional<std::wstring> defaultText;
    std::wstring valueText;   // ReadRegistryValueText
    std::wstring rawString;   // ReadRegistryString
  } cases[] = {
      {kKey, L"Dword", std::nullopt, L"", L"AB"},
      {kKey, L"Multi", std::nullopt, L"one|two|three", L"one"},
      {kKey, L"Sz", L"x", L"text", L"text"},
      {kKey, L"Expand", std::nullopt, L"%TEMP%\\x", L"%TEMP%\\x"},
      {kKey, L"Missing", L"x", L"x", L""},
      {kKey, L"Missing", std::nullopt, L"", L""},
      {kKey, L"Empty", L"x", L"", L""},
      {L"SOFTWARE\\Voduzo\\Nope", L"Sz", L"x", L"", L""},
      {kKey, L"Full522", std::nullopt, std::wstring(261, L'a'), std::wstring(261, L'a')},
      {kKey, L"Over522", std::nullopt, std::wstring(261, L'b'), L""},
      {kKey, L"Binary", L"x", L"", std::wstring(1, L'\x0201')},
  };
  for (const Case& c : cases) {
    const std::string what = winsim::WideToUtf8(c.name);
    EXPECT_EQ(ReadRegistryValueText(c.subkey, c.name, c.defaultText), c.valueText) << what;
    EXPECT_EQ(ReadRegistryString(c.subkey, c.name), c.rawString) << what;
  }
  // The program entry's 520-byte read of AGENT_PATH: 259 characters and the NUL fit, 260 do not.
  Put(L"AGENT_PATH", reg::kRegSz, Utf16(std::wstring(259, L'p')) + kNul);
  EXPECT_EQ(ReadRegistryStringLimited(kKey, L"AGENT_PATH", 520), std::wstring(259, L'p'));
  Put(L"AGENT_PATH", reg::kRegSz, Utf16(std::wstring(260, L'p')) + kNul);
  EXPECT_EQ(ReadRegistryStringLimited(kKey, L"AGENT_PATH", 520), L"");
  // 260 characters and the NUL are 522 bytes, which just fit the default buffer.
  EXPECT_EQ(ReadRegistryString(kKey, L"AGENT_PATH"), std::wstring(260, L'p'));
}

TEST(RegistryAccessTest, WritesOneNulAndUsesThe32BitView) {
  testbed::TempMachineRoot root;
  ASSERT_TRUE(WriteRegistryString(kKey, L"AGENT_VERSION", L"134208957917200000", true));
  ASSERT_TRUE(WriteRegistryString(kKey, L"Plain", L"caf\u00e9", false));
  reg::Key key;
  ASSERT_EQ(reg::OpenKey(kKey, reg::kKeyRead | reg::kKeyWow64_32Key, &key), 0u);
  std::uint32_t type = 0, size = 0;
  ASSERT_EQ(reg::QueryValue(key, L"AGENT_VERSION", &type, nullptr, &size), 0u);
  std::string data(size, '\0');
  ASSERT_EQ(reg::QueryValue(key, L"AGENT_VERSION", &type, data.data(), &size), 0u);
  EXPECT_EQ(type, reg::kRegMultiSz);
  EXPECT_EQ(data, Utf16(L"134208957917200000") + kNul);
  // The stored size counts the NUL: 18 digits and one NUL make 38 bytes. The multi-string type
  // gets no second NUL.
  EXPECT_EQ(size, (18u + 1) * 2);
  ASSERT_EQ(reg::QueryValue(key, L"Plain", &type, nullptr, &size), 0u);
  EXPECT_EQ(type, reg::kRegSz);
  EXPECT_EQ(size, (4u + 1) * 2);

  // Nothing reaches the 64-bit view, and what is only there is not read.
  reg::Key key64;
  // Has to come before the Put below, which creates the key in the 64-bit view.
  EXPECT_EQ(reg::OpenKey(kKey, reg::kKeyRead | reg::kKeyWow64_64Key, &key64), winsim::kErrorFileNotFound);
  Put(L"Only64", reg::kRegSz, Utf16(L"x") + kNul, reg::kKeyWow64_64Key);
  EXPECT_EQ(ReadRegistryString(kKey, L"Only64"), L"");
  // The key does exist in the 32-bit view and only the value is missing there, so the default
  // applies.
  EXPECT_EQ(ReadRegistryValueText(kKey, L"Only64", L"d"), L"d");

  EXPECT_TRUE(DeleteRegistryValue(kKey, L"AGENT_VERSION"));
  EXPECT_FALSE(DeleteRegistryValue(kKey, L"AGENT_VERSION"));
  EXPECT_EQ(ReadRegistryString(kKey, L"AGENT_VERSION"), L"");
}

#endif  // MODULE_VERSION_ONLY

TEST(ModuleVersionTest, FileVersionOfTheFirstTranslation) {
  EXPECT_EQ(GetModuleVersionInfo().fileVersionText, EXPECTED_FILE_VERSION);
  // The same address twice shows that later calls share the record built by the first.
  EXPECT_EQ(&GetModuleVersionInfo(), &GetModuleVersionInfo());
  EXPECT_EQ(AgentVersionText(), "2.44.2034");
}

}  // namespace
