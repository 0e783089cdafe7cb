/*
 * Checks how the Windows identity is worked out and worded. Pure table tests cover the steps one
 * by one: version numbers to code and name, edition and architecture text, merging of field maps,
 * and the final display name. The DetectOsVersion tests then run the chain on simulated machines,
 * where WMI, registry and version data fill the same fields and the first source with a non-empty
 * value wins. Only a failing version query leaves no identity; losing WMI does not.
 */
#include "agent/platform/os_identity.h"

#include "agent/sysinfo/tests/sysinfo_fixture.h"

namespace {

// One row of version data with the code and name it must give. r2 stands apart because the version
// numbers cannot express it: Server 2003 and its R2 are both 5.2.3790.
struct VersionCase {
  std::uint32_t major, minor, build;
  std::uint16_t spMajor, suite;
  std::uint8_t productType;
  bool r2;
  int code;
  const wchar_t* name;
};

// Version 5.2 is split by further facts: product type 1 is the x64 XP, suite bit 0x8000 Home
// Server, and r2 moves the code from 3 to 4. For 6.1 the service pack changes the code from 6 to 7
// but not the name. For 10.0 the build decides, and a workstation at 22631 is still called
// "Windows 10" here, so the name of Windows 11 has to come from elsewhere. An unknown 7.0 gets
// code 13 and an empty name.
TEST(OsVersionTables, CodeAndNameFollowTheVersionData) {
  const VersionCase cases[] = {
      {5, 0, 2195, 0, 0, 1, false, 0, L"Windows 2000"},
      {5, 1, 2600, 3, 0, 1, false, 1, L"Windows XP"},
      {5, 2, 3790, 2, 0, 1, false, 3, L"Windows XP Professional x64 Edition"},
      {5, 2, 3790, 2, 0x8000, 3, false, 2, L"Windows Home Server"},
      {5, 2, 3790, 2, 0, 3, false, 3, L"Windows Server 2003"},
      {5, 2, 3790, 2, 0, 3, true, 4, L"Windows Server 2003 R2"},
      {6, 0, 6002, 2, 0, 3, false, 5, L"Windows Server 2008"},
      {6, 1, 7600, 0, 0, 1, false, 6, L"Windows 7"},
      {6, 1, 7601, 1, 0, 1, false, 7, L"Windows 7"},
      {6, 3, 9600, 0, 0, 3, false, 9, L"Windows Server 2012 R2"},
      {10, 0, 14393, 0, 0, 3, false, 10, L"Windows Server 2016"},
      {10, 0, 17763, 0, 0, 2, false, 11, L"Windows Server 2019"},
      {10, 0, 20348, 0, 0, 3, false, 12, L"Windows Server 2022"},
      {10, 0, 22631, 0, 0, 1, false, 12, L"Windows 10"},
      {7, 0, 1, 0, 0, 1, false, 13, L""},
  };
  for (const VersionCase& c : cases) {
    // A fresh structure for each row, so no field carries over from the row before.
    winsim::OsVersionInfoEx v;
    v.majorVersion = c.major;
    v.minorVersion = c.minor;
    v.buildNumber = c.build;
    v.servicePackMajor = c.spMajor;
    v.suiteMask = c.suite;
    v.productType = c.productType;
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.build);
    EXPECT_EQ(ComputeOsVersionCode(v, c.r2), c.code);
    EXPECT_EQ(OsNameFromVersion(v, c.r2), c.name);
  }
  EXPECT_EQ(EditionNameFromProductType(48), L"Professional");
  // A product type without an edition name gives empty text and no error, which lets the merge
  // take the edition from another source.
  EXPECT_EQ(EditionNameFromProductType(5), L"");
}

TEST(OsVersionTables, SpaceOutEditionIdAndArchitectureText) {
  EXPECT_EQ(SpaceOutEditionId(L"ServerStandard"), L"Server Standard");
  // A space goes before each capital after the first letter, without regard to abbreviations:
  // "IoTEnterprise" is cut before T and again before E.
  EXPECT_EQ(SpaceOutEditionId(L"IoTEnterprise"), L"Io T Enterprise");
  EXPECT_EQ(SpaceOutEditionId(L"Professional"), L"Professional");
  EXPECT_EQ(SpaceOutEditionId(L""), L"");
  EXPECT_EQ(ArchitectureText(1), L"32-bit");
  EXPECT_EQ(ArchitectureText(3), L"arm64");
  // 64-bit is the fallback, so 0 and the unlisted 7 get it too; just 1 and 3 have texts of their
  // own.
  EXPECT_EQ(ArchitectureText(0), L"64-bit");
  EXPECT_EQ(ArchitectureText(7), L"64-bit");
}

// The name is cleaned first, then the edition is added if it is not there yet, then the release or
// build and the architecture. "Microsoft Hyper-V Server 2019" with edition "Server Datacenter"
// loses "Microsoft" and gains only "Datacenter", as "Server" is already present. "Professional"
// becomes "Pro", and "(R)", "x64" and "Edition" disappear. Without a name the text starts at the
// bracket.
TEST(OsDisplayNameTest, Goldens) {
  struct Case {
    // An empty edition_a does not hide edition: the Hyper-V row gets its "Datacenter" from the
    // latter. If releaseid is absent, buildnumber is shown as "build".
    OsFieldMap fields;
    // True leaves the leading "Microsoft" in place, as in the Windows 11 row.
    bool keep;
    std::uint32_t arch;
    const wchar_t* expected;
  } cases[] = {
      {{{L"name", L"Windows 10 Pro"}, {L"edition_a", L"Professional"}, {L"releaseid", L"2009"}}, false, 2,
       L"Windows 10 Pro (version 2009) - 64-bit"},
      {{{L"name", L"Microsoft Windows 11 Pro"}, {L"buildnumber", L"22631"}}, true, 2,
       L"Microsoft Windows 11 Pro (build 22631) - 64-bit"},
      {{{L"name", L"Windows XP Professional x64 Edition"}, {L"buildnumber", L"3790"}}, false, 2,
       L"Windows XP Pro (build 3790) - 64-bit"},
      {{{L"buildnumber", L"7601"}}, false, 1, L"(build 7601) - 32-bit"},
      {{{L"name", L"Microsoft(R) Windows(R) Server 2003, Standard Edition"}, {L"edition", L"Standard"},
        {L"buildnumber", L"3790"}}, false, 0, L"Windows Server 2003, Standard (build 3790) - 64-bit"},
      {{{L"name", L"Microsoft Hyper-V Server 2019"}, {L"edition_a", L""}, {L"edition", L"Server Datacenter"},
        {L"buildnumber", L"17763"}}, false, 2, L"Hyper-V Server 2019 Datacenter (build 17763) - 64-bit"},
  };
  for (const Case& c : cases) {
    OsIdentity identity;
    // The display name needs the field map alone; the version code and workstation mark stay at
    // their defaults.
    identity.fields = c.fields;
    EXPECT_EQ(OsDisplayName(identity, c.keep, c.arch), c.expected);
  }
}

TEST(OsFieldMerge, EmptyValuesNeverBlockLaterSources) {
  OsFieldMap registry = {{L"name", L""}, {L"edition", L"Professional"}, {L"releaseid", L""}};
  OsFieldMap wmi = {{L"name", L"Microsoft Windows 10 Pro"}, {L"version", L"10.0.19045"}};
  OsFieldMap version = {{L"name", L"Windows 10"}, {L"edition_a", L""}};
  // The order of the list is the priority. The registry's empty name gives way to the WMI one,
  // which then holds against "Windows 10" from the last map.
  OsFieldMap merged = MergeOsFields({registry, wmi, version});
  EXPECT_EQ(merged[L"name"], L"Microsoft Windows 10 Pro");
  EXPECT_EQ(merged[L"edition"], L"Professional");
  // An empty value with no later replacement is removed altogether. count is used because
  // operator[] would create the key it looks for.
  EXPECT_EQ(merged.count(L"releaseid"), 0u);
  // The last map's empty values for new keys stay.
  EXPECT_EQ(merged.count(L"edition_a"), 1u);
}

// A Windows 11 machine whose registry still says "Windows 10 Pro", so the sources disagree about
// the name. The WMI name carries the Windows folder and partition after bars, as the real class
// reports it. The query key has to keep its uneven spacing, since it stands for the text of the
// query being answered.
const char kWindows11[] = R"({
  "os": {"major": 10, "minor": 0, "build": 22631, "product_type": 1, "product_info": 48},
  "registry": {"32": {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {
      "ProductName": "Windows 10 Pro", "EditionId": "Professional", "CurrentBuildNumber": "22631",
      "ReleaseId": "2009"}}},
  "wmi": {"root\\cimv2": {"queries": {
      "SELECT Name, OperatingSystemSKU,CSDVersion, BuildNumber, Version, OSArchitecture ,ServicePackMajorVersion, ServicePackMinorVersion FROM Win32_OperatingSystem": [
        {"Name": "Microsoft Windows 11 Pro|C:\\WINDOWS|\\Device\\Harddisk0\\Partition3", "OperatingSystemSKU": 48,
         "BuildNumber": "22631", "Version": "10.0.22631", "OSArchitecture": "64-bit", "CSDVersion": null,
         "ServicePackMajorVersion": 0, "ServicePackMinorVersion": 0}]}}}
})";

class DetectOsVersionTest : public SysinfoTest {};

TEST_F(DetectOsVersionTest, Windows11NameComesFromWmiAheadOfTheRegistry) {
  UseProfile(kWindows11);
  std::optional<OsIdentity> identity = DetectOsVersion();
  ASSERT_TRUE(identity);
  // Two rules at work: WMI beats the registry's "Windows 10 Pro", and the name is cut at the first
  // bar.
  EXPECT_EQ(identity->fields.at(L"name"), L"Microsoft Windows 11 Pro");
  EXPECT_EQ(identity->fields.at(L"edition"), L"Professional");
  EXPECT_EQ(identity->fields.at(L"version"), L"10.0.22631");
  EXPECT_EQ(identity->fields.count(L"csdversion"), 1u);  // the null property is left out, the version fills it
  EXPECT_EQ(identity->versionCode, 12);
  EXPECT_TRUE(identity->isWorkstation);
  // Joins two sources: the name from WMI and 2009 from the registry. The build number is known
  // too, but the release takes precedence over it.
  EXPECT_EQ(OsDisplayName(*identity, false, 2), L"Windows 11 Pro (version 2009) - 64-bit");
}

// With WMI failing and an empty ProductName in the registry, the name can only come from the
// version data, where server_r2 adds the "R2" and lifts the code to 4.
TEST_F(DetectOsVersionTest, WmiDownLeavesRegistryAndVersionFields) {
  UseProfile(R"({"os": {"major": 5, "minor": 2, "build": 3790, "csd": "Service Pack 2", "sp_major": 2,
                  "product_type": 3, "server_r2": true},
                 "wmi": {"root\\cimv2": {"connect_error": 2147749902}},
                 "registry": {"32": {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {
                   "ProductName": "", "CSDVersion": "Service Pack 2", "CurrentBuildNumber": "3790"}}}})");
  std::optional<OsIdentity> identity = DetectOsVersion();
  ASSERT_TRUE(identity);
  EXPECT_EQ(OsName(*identity), L"Windows Server 2003 R2");
  EXPECT_EQ(OsCsdVersion(*identity), L"Service Pack 2");
  // No source here holds the full version as text, so it is put together from major, minor and
  // build.
  EXPECT_EQ(OsVersionText(*identity), L"5.2.3790");
  EXPECT_EQ(identity->fields.at(L"edition_a"), L"");  // no GetProductInfo before Vista
  EXPECT_EQ(identity->versionCode, 4);
  EXPECT_FALSE(identity->isWorkstation);
  // The connect_error 2147749902 in the profile is this HRESULT in decimal. The failure is logged
  // although detection succeeds.
  EXPECT_NE(LogText().find("Could not connect to a root\\cimv2 services object. ConnectServer failed with "
                           "HRESULT=0x8004100e.\n"),
            std::string::npos);
}

TEST_F(DetectOsVersionTest, FailingVersionQueryGivesNoIdentity) {
  UseProfile(R"({"os": {"fails": true}})");
  EXPECT_FALSE(DetectOsVersion());
  EXPECT_NE(LogText().find("Cannot get os version err=0x00000057."), std::string::npos);
  // A second, separate line: it ends right after the words, so the line with the error code cannot
  // match it.
  EXPECT_NE(LogText().find("Cannot get os version\r\n"), std::string::npos);
}

}  // namespace
