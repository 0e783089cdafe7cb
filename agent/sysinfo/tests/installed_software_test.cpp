/*
 * Checks how installed products are found and reported: antivirus vendors, the domain controller
 * role, SQL Server and Exchange. Antivirus names pass through three stages tested separately:
 * gathering candidates from the uninstall keys or the Security Center, reducing them to known
 * vendors, and turning those into flags. The other detectors read the registry, WMI or a JSON file
 * beside the log, and the tests pin what each gives when its source is absent, partial or
 * malformed.
 */
#include "agent/sysinfo/installed_software.h"

#include <fstream>

#include "agent/sysinfo/tests/sysinfo_fixture.h"
#include "testbed/json/hostile_json.h"

namespace {

// A plain pass-through, so the expectations below apply to KeepKnownAntivirusVendors itself.
std::vector<std::string> Vendors(const std::vector<AntivirusCandidate>& candidates) {
  return KeepKnownAntivirusVendors(candidates);
}

// A candidate is a display name with an optional uninstall command, and either text can supply the
// vendor. Each candidate gives at most one vendor, and a vendor found again is not repeated.
TEST(AntivirusVendors, WholeWordsInEachTextPickTheFirstListedVendor) {
  using V = std::vector<std::string>;
  // Three candidates become two vendors, in order of first appearance.
  EXPECT_EQ(Vendors({{"Sophos Endpoint Agent"}, {"Sophos Intercept X"}, {"ESET Security"}}), (V{"Sophos", "ESET"}));
  // Both Avast and AVG occur as whole words; the order of the vendor list settles it, and the
  // second name is not reported.
  EXPECT_EQ(Vendors({{"Avast AVG Bundle"}}), V{"Avast"});
  EXPECT_EQ(Vendors({{"Bitdefender Antivirus Free"}}), V{"Bitdefender"});
  EXPECT_EQ(Vendors({{"Sophos Endpoint", "C:\\Program Files\\Sophos\\uninstall.exe"}}), V{"Sophos"});
  // An empty display name does not exclude a candidate: the two-word vendor is found in the quoted
  // path.
  EXPECT_EQ(Vendors({{"", "\"C:\\Program Files\\Trend Micro\\remove.exe\""}}), V{"Trend Micro"});
  // Near misses: vendor names inside other words, or only across the two joined texts.
  EXPECT_EQ(Vendors({{"Password Reset Tool", "C:\\Tools\\ResetTool.exe /uninstall"},
                     {"Dongle driver", "C:\\savgtool\\un.exe"},
                     {"Pandas for Python"},
                     {"Foo Av", "g C:\\x.exe"},
                     {"Notepad++"}}),
            V{});
}

// The first name left becomes installedAV; further names add multipleAV=true and one
// comma-separated additionalAV. For Sophos, ESET, Windows Defender, McAfee, Defender goes first,
// leaving Sophos as installed and "ESET, McAfee" as additional. Defender is kept if nothing else
// is there, and two Defender entries count as one.
TEST(AntivirusFlags, DefenderIsDroppedBesideAnotherProduct) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> flags;  // name=value
  } cases[] = {
      {{"Windows Defender", "Bitdefender"}, {"installedAV=Bitdefender"}},
      {{"Windows Defender"}, {"installedAV=Windows Defender"}},
      {{"Windows Defender", "Windows Defender"}, {"installedAV=Windows Defender"}},
      {{"Sophos", "ESET", "Windows Defender", "McAfee"}, {"installedAV=Sophos", "multipleAV=true", "additionalAV=ESET, McAfee"}},
      {{}, {}},
  };
  for (Case& c : cases) {
    std::vector<std::string> got;
    // Joins name and value so that the order, number and content of the flags are compared in one
    // step.
    for (const auto& f : MakeAntivirusFlags(c.names)) got.push_back(f.fieldName + "=" + f.value);
    EXPECT_EQ(got, c.flags);
  }
}

class InstalledSoftwareTest : public SysinfoTest {};

TEST_F(InstalledSoftwareTest, ServerReadsBothUninstallViewsAndCountsARepeatOnce) {
  // {A} exists in both views and must give one Sophos. {C} exists only in the 32-bit view, and
  // ESET at the end of the result shows that this view is read after the 64-bit one.
  UseProfile(R"({"registry": {
    "64": {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{A}": {"DisplayName": "Sophos Anti-Virus",
             "UninstallString": "C:\\Program Files\\Sophos\\uninst.exe"},
           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{B}": {"DisplayName": "Sentinel LDK Run-time"}},
    "32": {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{A}": {"DisplayName": "Sophos Anti-Virus"},
           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{C}": {"DisplayName": "ESET Server Security"}}}})");
  EXPECT_EQ(DetectAntivirusProducts(false, false), (std::vector<std::string>{"Sophos", "Sentinel", "ESET"}));
}

TEST_F(InstalledSoftwareTest, WorkstationAsksTheSecurityCenterAndAGetFailureDropsAll) {
  // The second argument selects the namespace: false reads SecurityCenter2, true reads
  // SecurityCenter. In the latter, Kaspersky is read successfully before the next row fails, yet
  // the result is empty: a partial list is not returned.
  UseProfile(R"({"wmi": {"ROOT\\SecurityCenter2": {"queries": {"SELECT * FROM AntivirusProduct":
    [{"displayName": "Windows Defender"}, {"displayName": "Bitdefender Antivirus Free"}]}},
    "ROOT\\SecurityCenter": {"queries": {"SELECT * FROM AntivirusProduct":
    [{"displayName": "Kaspersky"}, {"__get_error": 2147749890}]}}}})");
  EXPECT_EQ(DetectAntivirusProducts(true, false), (std::vector<std::string>{"Windows Defender", "Bitdefender"}));
  EXPECT_TRUE(DetectAntivirusProducts(true, true).empty());
}

TEST_F(InstalledSoftwareTest, DomainRoleFlag) {
  // Roles 4 and 5 are the backup and primary domain controller, 3 is a member server. In the last
  // case the first row already decides, so the failure on the second row does not matter, unlike
  // in the antivirus query.
  for (auto [roles, expected] : {std::pair{"[{\"DomainRole\": 3}]", "false"}, std::pair{"[{\"DomainRole\": 5}]", "true"},
                                 std::pair{"[{\"DomainRole\": 4}, {\"__get_error\": 1}]", "true"}}) {
    UseProfile(std::string(R"({"wmi": {"ROOT\\CIMV2": {"queries": {"SELECT DomainRole FROM Win32_ComputerSystem": )") +
               roles + "}}}}");
    EXPECT_EQ(GetDomainControllerFlag().value, expected) << roles;
  }
}

// Three outcomes must stay apart: no value when the instance key is missing, an empty string when
// the key exists but gives no version, and the version text otherwise.
TEST_F(InstalledSoftwareTest, SqlServerInstanceAndVersionFallBackToThe32BitView) {
  UseProfile("{}");
  EXPECT_FALSE(DetectSqlServer());
  UseProfile(R"({"registry": {"64": {"SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL": {}}}})");
  // An empty optional does not compare equal to an empty string, so this also proves that the
  // server counts as present.
  EXPECT_EQ(DetectSqlServer(), std::wstring());
  // The instance is listed in the 64-bit view, but its version key exists only in the 32-bit one.
  // The value name MSSQLSERVER, not its data, forms the version path.
  UseProfile(R"({"registry": {
    "64": {"SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL": {"MSSQLSERVER": "MSSQL15.MSSQLSERVER"}},
    "32": {"SOFTWARE\\Microsoft\\Microsoft SQL Server\\MSSQLSERVER\\MSSQLServer\\CurrentVersion": {"CurrentVersion": "15.0.2000.5"}}}})");
  EXPECT_EQ(DetectSqlServer(), std::wstring(L"15.0.2000.5"));
}

TEST_F(InstalledSoftwareTest, ExchangeFromInstalledWritersFile) {
  // The detector looks in the log folder, so the file has to be written there.
  const std::filesystem::path file = log_->folder() / "installed_writers.json";
  EXPECT_FALSE(DetectExchangeServer());
  // A missing file is the normal state of a machine without Exchange and must not leave a warning.
  EXPECT_EQ(LogText().find("installed_writers"), std::string::npos);
  struct Case {
    const char* content;
    bool expected;
    // Null means that no warning is checked for. The parse failure text stops at an opening quote
    // because the parser's own message follows.
    const char* warning;
  } cases[] = {
      {R"({"exchange": true, "sql": false})", true, nullptr},
      {R"({"exchange": "yes"})", false, "exchange field in installed_writers.json is not a boolean value."},
      {"[true]", false, "installed_writers.json file doesn't contain a valid json object."},
      {"{\"exchange\": ", false, "Failed to parse installed_writers.json file. Error: \""},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the detector reads it.
    std::ofstream(file, std::ios::trunc) << c.content;
    EXPECT_EQ(DetectExchangeServer(), c.expected) << c.content;
    if (c.warning) {
      EXPECT_NE(LogText().find(c.warning), std::string::npos) << c.warning;
    }
  }

  // Deep, huge, out-of-range or invalid text is a parse failure, never a crash; the bound itself passes.
  const std::string valid = R"({"exchange": true})";
  for (const auto& c : testbed::HostileJsonCases(valid, {.maxBytes = 1024 * 1024})) {
    SCOPED_TRACE(c.name);
    // The warning is the same for each hostile text, so only what is logged after this point
    // counts.
    const std::size_t before = LogText().size();
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_FALSE(DetectExchangeServer());
    EXPECT_NE(LogText().find("Failed to parse installed_writers.json file. Error: \"", before), std::string::npos);
    // Also checks the reason, so that a text refused for some other cause does not pass.
    EXPECT_NE(LogText().find(c.refusal, before), std::string::npos);
  }
  std::ofstream(file, std::ios::trunc) << testbed::WithNestedMember(valid, 64);
  EXPECT_TRUE(DetectExchangeServer());
}

}  // namespace
