#include <gtest/gtest.h>

#include <cstring>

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
  EXPECT_EQ(winsim::wmi::CreateLocator(&locator), winsim::kCoENotInitialized);
  ASSERT_EQ(winsim::CoInitializeEx(winsim::kCoinitMultithreaded), 0);
  ASSERT_EQ(winsim::wmi::CreateLocator(&locator), 0);
  std::unique_ptr<winsim::wmi::Services> services;
  EXPECT_EQ(locator->ConnectServer(L"root\\securitycenter2", &services), 0);
  EXPECT_EQ(locator->ConnectServer(L"ROOT\\SecurityCenter", &services), winsim::wmi::kWbemEInvalidNamespace);
  ASSERT_EQ(locator->ConnectServer(L"ROOT\\SecurityCenter2", &services), 0);
  std::unique_ptr<winsim::wmi::Enumerator> enumerator;
  EXPECT_EQ(services->ExecQuery(L"WQL", L"q", 0x30, &enumerator), winsim::wmi::kWbemEInvalidClass);  // exact text
  ASSERT_EQ(services->ExecQuery(L"WQL", L"Q", 0x30, &enumerator), 0);
  std::shared_ptr<winsim::wmi::ClassObject> object;
  ASSERT_EQ(enumerator->Next(std::chrono::milliseconds(10), &object), 0);
  winsim::wmi::Variant value;
  ASSERT_EQ(object->Get(L"DisplayName", &value), 0);
  EXPECT_EQ(value.text, L"A");
  EXPECT_EQ(enumerator->Next(std::chrono::milliseconds(10), &object), winsim::wmi::kWbemSFalse);
  winsim::CoUninitialize();
}

TEST(MachineStandIns, ProfileOverridesLiveFacts) {
  testbed::TempMachineRoot root;
  ASSERT_EQ(winsim::profile::Replace(R"({"cpu": {"hypervisor_vendor": "KVMKVMKVM\u0000\u0000\u0000"},
    "volumes": {"\\\\?\\Volume{1}\\": ["C:\\", "D:\\Data\\"]},
    "registry": {"both": {"SOFTWARE\\X": {"s": "text", "n": 7, "m": ["a", "b"]}}}})"), 0u);
  winsim::CpuidRegisters regs = winsim::CpuidHypervisorLeaf();
  char vendor[13] = {};
  std::memcpy(vendor, &regs.ebx, 4);
  std::memcpy(vendor + 4, &regs.ecx, 4);
  std::memcpy(vendor + 8, &regs.edx, 4);
  EXPECT_STREQ(vendor, "KVMKVMKVM");
  ASSERT_EQ(winsim::SeedRegistryFromProfile(), 0u);
  for (std::uint32_t view : {winsim::registry::kKeyWow64_32Key, winsim::registry::kKeyWow64_64Key}) {
    winsim::registry::Key key;
    ASSERT_EQ(winsim::registry::OpenKey(L"SOFTWARE\\X", winsim::registry::kKeyRead | view, &key), 0u);
    std::uint32_t type = 0, size = 0;
    ASSERT_EQ(winsim::registry::QueryValue(key, L"m", &type, nullptr, &size), 0u);
    EXPECT_EQ(type, winsim::registry::kRegMultiSz);
    EXPECT_EQ(size, 10u);  // "a\0b\0\0" in UTF-16
  }
}

}  // namespace
