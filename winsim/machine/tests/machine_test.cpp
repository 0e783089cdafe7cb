#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/machine/cpuid.h"
#include "winsim/machine/system_facts.h"
#include "winsim/machine/wmi.h"
#include "winsim/profile/profile.h"
#include "winsim/registry/registry.h"

namespace {

TEST(MachineStandIns, WmiNeedsComAndMatchesNamespacesIgnoringCase) {
  testbed::TempMachineRoot root;
  ASSERT_EQ(winsim::profile::Replace(R"({"wmi": {"ROOT\\SecurityCenter2": {"queries": {"Q": [{"displayName": "A"}]}}}})"), 0u);
  std::unique_ptr<winsim::wmi::Locator> locator;
  // Asked before CoInitializeEx: the locator must be refused while the thread has no COM, and the
  // same call must succeed right after.
  EXPECT_EQ(winsim::wmi::CreateLocator(&locator), winsim::kCoENotInitialized);
  ASSERT_EQ(winsim::CoInitializeEx(winsim::kCoinitMultithreaded), 0);
  ASSERT_EQ(winsim::wmi::CreateLocator(&locator), 0);
  std::unique_ptr<winsim::wmi::Services> services;
  EXPECT_EQ(locator->ConnectServer(L"root\\securitycenter2", &services), 0);
  // Ignoring case does not mean matching by prefix: without the final 2 this is another namespace.
  EXPECT_EQ(locator->ConnectServer(L"ROOT\\SecurityCenter", &services), winsim::wmi::kWbemEInvalidNamespace);
  ASSERT_EQ(locator->ConnectServer(L"ROOT\\SecurityCenter2", &services), 0);
  std::unique_ptr<winsim::wmi::Enumerator> enumerator;
  EXPECT_EQ(services->ExecQuery(L"WQL", L"q", 0x30, &enumerator), winsim::wmi::kWbemEInvalidClass);  // exact text
  ASSERT_EQ(services->ExecQuery(L"WQL", L"Q", 0x30, &enumerator), 0);
  std::shared_ptr<winsim::wmi::ClassObject> object;
  ASSERT_EQ(enumerator->Next(std::chrono::milliseconds(10), &object), 0);
  winsim::wmi::Variant value;
  // The profile spells the property "displayName", so this also shows that property names ignore
  // case.
  ASSERT_EQ(object->Get(L"DisplayName", &value), 0);
  EXPECT_EQ(value.text, L"A");
  // The query has one record, already taken, so the end of the list is reported at the second
  // call.
  EXPECT_EQ(enumerator->Next(std::chrono::milliseconds(10), &object), winsim::wmi::kWbemSFalse);
  // Balances the CoInitializeEx above, so later tests on this thread do not start with COM
  // initialised.
  winsim::CoUninitialize();
}

TEST(MachineStandIns, ProfileOverridesLiveFacts) {
  testbed::TempMachineRoot root;
  // The three escaped NULs fill the vendor up to 12 bytes: ebx holds "KVMK", ecx "VMKV" and edx
  // "M" with three NULs.
  ASSERT_EQ(winsim::profile::Replace(R"({"cpu": {"hypervisor_vendor": "KVMKVMKVM\u0000\u0000\u0000"},
    "registry": {"both": {"SOFTWARE\\X": {"s": "text", "n": 7, "m": ["a", "b"]}}}})"), 0u);
  winsim::CpuidRegisters regs = winsim::CpuidHypervisorLeaf();
  // The thirteenth byte stays zero, so the text is terminated even when a vendor uses all 12.
  char vendor[13] = {};
  std::memcpy(vendor, &regs.ebx, 4);
  std::memcpy(vendor + 4, &regs.ecx, 4);
  std::memcpy(vendor + 8, &regs.edx, 4);
  EXPECT_STREQ(vendor, "KVMKVMKVM");
  ASSERT_EQ(winsim::SeedRegistryFromProfile(), 0u);
  // The profile says "both", so the key must be found through each view separately.
  for (std::uint32_t view : {winsim::registry::kKeyWow64_32Key, winsim::registry::kKeyWow64_64Key}) {
    winsim::registry::Key key;
    ASSERT_EQ(winsim::registry::OpenKey(L"SOFTWARE\\X", winsim::registry::kKeyRead | view, &key), 0u);
    std::uint32_t type = 0, size = 0;
    // A null data pointer asks for the type and size alone.
    ASSERT_EQ(winsim::registry::QueryValue(key, L"m", &type, nullptr, &size), 0u);
    EXPECT_EQ(type, winsim::registry::kRegMultiSz);
    EXPECT_EQ(size, 10u);  // "a\0b\0\0" in UTF-16
  }
}

// The firmware and processor facts: a WOW64 process sees its own architecture in GetSystemInfo and
// the machine's in GetNativeSystemInfo; a BIOS machine refuses firmware variables with error 1.
TEST(MachineStandIns, FirmwareAndProcessorFacts) {
  testbed::TempMachineRoot root;
  // JSON has no hexadecimal numbers: 34404 is 0x8664 (AMD64) and 332 is 0x014C (I386), so this is
  // a 32-bit process on a 64-bit machine.
  ASSERT_EQ(winsim::profile::Replace(R"({"firmware": "bios", "cpu": {"count": 6, "native_machine": 34404,
      "process_machine": 332, "processor_architecture": 9}})"), 0u);
  winsim::WinError error = 0;
  EXPECT_EQ(winsim::GetFirmwareEnvironmentVariableW(L"", L"{00000000-0000-0000-0000-000000000000}", nullptr, 0, &error), 0u);
  EXPECT_EQ(error, winsim::kErrorInvalidFunction);
  winsim::SystemInfo native, process;
  winsim::GetNativeSystemInfo(&native);
  winsim::GetSystemInfo(&process);
  // The native answer is the scripted 9, while GetSystemInfo derives 0 from the process machine.
  EXPECT_EQ(native.processorArchitecture, winsim::kProcessorArchitectureAmd64);
  EXPECT_EQ(process.processorArchitecture, winsim::kProcessorArchitectureIntel);
  EXPECT_EQ(native.numberOfProcessors, 6u);
  EXPECT_EQ(native.allocationGranularity, 65536u);
  std::uint16_t processMachine = 0, nativeMachine = 0;
  ASSERT_EQ(winsim::IsWow64Process2(&processMachine, &nativeMachine), 0u);
  EXPECT_EQ(processMachine, winsim::kImageFileMachineI386);
  EXPECT_EQ(nativeMachine, winsim::kImageFileMachineAmd64);
  ASSERT_EQ(winsim::profile::Replace(R"({"firmware": "uefi", "cpu": {"is_wow64_process2": false}})"), 0u);
  winsim::GetFirmwareEnvironmentVariableW(L"", L"{00000000-0000-0000-0000-000000000000}", nullptr, 0, &error);
  EXPECT_EQ(error, winsim::kErrorEnvVarNotFound);
  // The export check and the call itself must agree, since both depend on the same profile member.
  EXPECT_FALSE(winsim::HasIsWow64Process2());
  EXPECT_EQ(winsim::IsWow64Process2(&processMachine, &nativeMachine), winsim::kErrorInvalidFunction);
}

// The NetBIOS name is the first label of the profile's computer name, upper case, at most 15
// characters; a short buffer is told the size it needs.
TEST(MachineStandIns, ComputerNameIsTheNetBiosFormOfTheProfileName) {
  testbed::TempMachineRoot root;
  struct Case {
    const char* computerName;
    const wchar_t* netBios;
  };
  // The cases cover a cut at the first dot, a name without a dot, and a 21-character label cut to
  // 15.
  for (const Case& c : {Case{"node1.clu.example", L"NODE1"}, Case{"Db-Server", L"DB-SERVER"},
                        Case{"averyveryverylongname.example", L"AVERYVERYVERYLO"}}) {
    ASSERT_EQ(winsim::profile::Replace(std::string(R"({"computer_name": ")") + c.computerName + "\"}"), 0u);
    wchar_t buffer[16];
    // Set anew in each round, because a successful call overwrites it with the name's length: the
    // 5 left by NODE1 would be too small for DB-SERVER.
    std::uint32_t size = 16;
    winsim::WinError error = 0;
    ASSERT_TRUE(winsim::GetComputerNameW(buffer, &size, &error)) << c.computerName;
    EXPECT_EQ(std::wstring(buffer), c.netBios);
    // On success the terminator is not counted.
    EXPECT_EQ(size, std::wcslen(c.netBios));
  }
  // The last profile of the loop still applies: its 15 characters and the terminator give the 16
  // expected below.
  wchar_t small[4];
  std::uint32_t size = 4;
  winsim::WinError error = 0;
  EXPECT_FALSE(winsim::GetComputerNameW(small, &size, &error));
  EXPECT_EQ(error, winsim::kErrorBufferOverflow);
  EXPECT_EQ(size, 16u);
}

}  // namespace
