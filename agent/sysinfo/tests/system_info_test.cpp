/*
 * Runs the system information collectors against machines described in JSON profiles, or installed
 * from disk images, and compares both the returned records and the log text. A test installs its
 * machine and writes rezeze.cfg where it needs one, and then calls CollectSystemInfo,
 * LoadVolumeSelection or CollectNetworkInterfaces, because the collectors read that state when
 * they are called. The log is checked next to the result, since the failure tests expect an empty
 * result and the log line is what names the cause.
 */
#include "agent/sysinfo/system_info.h"

#include <cstring>
#include <fstream>

#include "agent/sysinfo/change_report.h"
#include "agent/sysinfo/tests/profiles.h"
#include "agent/sysinfo/tests/sysinfo_fixture.h"
#include "agent/volumes/backup_volumes.h"
#include "agent/volumes/volume_discovery.h"
#include "common/config/config_file.h"
#include "testbed/mkmachine/discovery_fixture.h"

namespace {

class SystemInfoTest : public SysinfoTest {};

// Puts name and value into one text per flag, so a single vector comparison covers content, number
// and order of the flags. The data type is not part of the text.
std::vector<std::string> FlagTexts(const rezeze::ProtectedSystem& ps) {
  std::vector<std::string> out;
  for (const auto& f : ps.telemetryFlags) out.push_back(f.fieldName + "=" + f.value);
  return out;
}

TEST_F(SystemInfoTest, DomainControllerRecordFieldsTelemetryAndSummary) {
  UseProfile(kServer2019DomainController);
  // The config must be on disk before CollectSystemInfo runs. BACKUP_VOLUMES=C is why just one
  // volume is expected in the record below.
  std::ofstream(log_->folder() / "rezeze.cfg") << "USE_ZIROVAD=true\nUEFI_TRANSFER_DUMPS=False\nBACKUP_VOLUMES=C\n";
  std::optional<SystemInfo> info = CollectSystemInfo("machine-1", {.stripMicrosoftFromOs = true, .bootVmCheck = true});
  ASSERT_TRUE(info);
  const rezeze::ProtectedSystem& ps = info->protectedSystem;
  EXPECT_EQ(ps.uuid, "machine-1");
  EXPECT_EQ(ps.systemName, "dc01.corp.example");
  EXPECT_EQ(ps.architecture, rezeze::Architecture::X86_64);
  EXPECT_EQ(ps.osName, "Windows Server 2019 Standard (version 1809) - 64-bit");
  EXPECT_EQ(ps.version, "10.0.17763");
  EXPECT_EQ(ps.servicePack, "");
  // 16 GiB in bytes: 16 * 1073741824 = 17179869184, a value that needs more than 32 bits.
  EXPECT_EQ(ps.ramCapacity, 17179869184);
  ASSERT_EQ(ps.volumes.size(), 1u);
  EXPECT_EQ(ps.volumes[0].mountPointNames, std::vector<std::string>{"C:\\"});
  ASSERT_EQ(ps.networkInterfaces.size(), 1u);
  EXPECT_EQ(ps.networkInterfaces[0].mac, "00:1a:2b:3c:4d:5e");
  EXPECT_FALSE(ps.networkInterfaces[0].isDhcp);
  EXPECT_EQ(ps.networkInterfaces[0].ipAddress, (std::vector<std::string>{"10.0.0.10", "10.0.0.11"}));
  EXPECT_TRUE(ps.isUefi);
  EXPECT_EQ(ps.agentVersion, "2.44.2034");
  EXPECT_TRUE(ps.configZirovadOn);
  EXPECT_TRUE(ps.bootVMCheck);
  // The config above says UEFI_TRANSFER_DUMPS=False and the record is still expected to report
  // true, so a change that makes this field copy the key fails here.
  EXPECT_TRUE(ps.configTransferDumps);
  EXPECT_EQ(ps.agentLocation, log_->folder().string() + "/");
  EXPECT_EQ(ps.regDataLocation, "C:\\Windows\\system32\\Config");
  EXPECT_FALSE(ps.isVm);
  EXPECT_EQ(ps.vmType, "");
  EXPECT_EQ(ps.numCpuCores, 8);
  EXPECT_EQ(ps.timeZoneName, "W. Europe Standard Time");
  // Windows counts the bias as UTC minus local time, so a zone one hour ahead of UTC has -60.
  EXPECT_EQ(ps.timeZoneBiasMinutes, -60);
  EXPECT_EQ(ps.os_type, rezeze::OsType::Windows);
  EXPECT_EQ(ps.rozaEndpointId, "ep-public");
  EXPECT_EQ(ps.language, "de-DE");
  EXPECT_TRUE(ps.isSqlServer);
  EXPECT_EQ(ps.sqlServerVersion, "15.0.2000.5");
  EXPECT_FALSE(ps.isExchangeServer);
  // The order is part of the check. NTFS, FAT and exFAT are present on the machine, but C is the
  // one configured volume and it is NTFS, so ntfsIsBackupVolume is the single backup flag that is
  // true.
  EXPECT_EQ(FlagTexts(ps), (std::vector<std::string>{
                               "installedAV=Sophos", "ntfsIsPresent=true", "refsIsPresent=false",
                               "fatIsPresent=true", "exfatIsPresent=true", "ntfsIsBackupVolume=true",
                               "refsIsBackupVolume=false", "fatIsBackupVolume=false", "exfatIsBackupVolume=false",
                               "osVolumeFs=NTFS", "isHyperVHost=false", "isRDPServer=true",
                               "isDomainController=true", "rozaPublicEndpointId=ep-public",
                               "rozaPrivateEndpointId=ep-private"}));
  const std::string summary = LogText();
  // These texts must appear in the log in this order, though other lines may stand between them.
  // The two start offsets are 1 MiB (1048576) and 101 MiB (105906176).
  const char* lines[] = {
      "AgentVersion 2.44.2034\r\n", "SystemName dc01.corp.example\r\n", "Is this UEFI system? true \r\n",
      "Architecture 64bit\r\n", "Detected 8 cpu core(s)\r\n", "RAM 17179869184\r\n", "VM is detected: None \r\n",
      "Hyper-V is installed: false\r\n", "RDP (RDS) is installed: true\r\n",
      "OSName Windows Server 2019 Standard (version 1809) - 64-bit\r\n", "OSVersion 10.0.17763\r\n",
      "ServicePack \r\n", "Detected time zone bias in minutes: -60.\r\n",
      "Detected time zone name: W. Europe Standard Time.\r\n", "Roza endpoint ID: ep-public.\r\n",
      "SQL Server detected. Version: 15.0.2000.5.\r\n", "Microsoft Exchange Server was not detected.\r\n",
      "Detected installed antivirus product: Sophos\r\n", "Is this a Domain Controller? true \r\n",
      "Two partition install \r\n", "Boot volume: \\\\?\\Volume{b} (device:\\Device\\HarddiskVolume3) disk_id: 0, "
      "startOffset: 1048576 \r\n",
      "System volume: \\\\?\\Volume{s} (device:\\Device\\HarddiskVolume1) disk_id: 0, startOffset: 105906176 \r\n"};
  std::string::size_type at = 0;
  for (const char* line : lines) {
    std::string::size_type found = summary.find(line, at);
    // The assertion ends the test at the first gap, because npos would leave no position from
    // which to look for the next text.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
    // The next search starts at the match itself, which is enough to prove the order as long as no
    // two neighbouring texts are equal.
    at = found;
  }
}

// Follows configured letters that cannot be backed up, and failed or conflicting volumes, into the
// excluded list, where each gets its own reason. The profile offers C as selected, D as excluded,
// F as failed and K as conflicting.
TEST_F(SystemInfoTest, AlertsBecomeExcludedVolumes) {
  UseProfile(R"({"volumes": {"\\\\?\\Volume{dddd}\\": ["D:\\"]},
    "volume_selection": {"selected": [{"uuid": "\\\\?\\Volume{cccc}", "mountPointNames": ["C:\\"]}],
      "excluded": [{"uuid": "\\\\?\\Volume{dddd}", "mountPointNames": ["D:\\"], "reason": 4}],
      "failed": ["F"], "conflicting": ["K"]}})");
  // Lower case letters and both separators are accepted: "c;d,x" is read as C, D and X. C is
  // selected, which leaves D and X missing, although D exists on the machine.
  std::ofstream(log_->folder() / "rezeze.cfg") << "BACKUP_VOLUMES=c;d,x\n";
  VolumeSelection selection = LoadVolumeSelection("m", false);
  EXPECT_EQ(selection.missing, (std::vector<std::string>{"D", "X"}));
  ASSERT_EQ(selection.excluded.size(), 4u);  // D is known already; X, F and K are added
  // Index 0 is D from the profile, so the added entries begin at 1 in the order X, F, K.
  const rezeze::ExcludedVolume& x = selection.excluded[1].volume;
  // No volume is known for the letter X, so the entry has an all-zero GUID in its path and a mount
  // point built from the letter.
  EXPECT_EQ(x.uuid, "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(x.reason, rezeze::ExclusionReason::Missing);
  EXPECT_EQ(x.mountPointNames, std::vector<std::string>{"X:\\"});
  EXPECT_EQ(selection.excluded[2].volume.reason, rezeze::ExclusionReason::Failed);
  EXPECT_TRUE(selection.excluded[2].volume.mountPointNames.empty());
  EXPECT_EQ(selection.excluded[3].volume.reason, rezeze::ExclusionReason::Conflicting);
  EXPECT_NE(LogText().find("Configured volumes D and X will not be included in the backup. \r\n"), std::string::npos);

  // With every configured volume present, failed volumes raise no alert.
  CDeletableSingleton<CBackupVolumes>::DeleteInstance();
  std::ofstream(log_->folder() / "rezeze.cfg", std::ios::trunc) << "BACKUP_VOLUMES=C\n";
  CConfigFile::GetInstance("default", "rezeze.cfg").Load();
  selection = LoadVolumeSelection("m", false);
  EXPECT_TRUE(selection.failed.empty());
  // Of the four earlier entries, X is no longer configured and F raises no alert, which leaves D
  // and K.
  EXPECT_EQ(selection.excluded.size(), 2u);
}

// Of the interface types 6, 24, 131 and 71, the first and the last are kept. IPv6 addresses are
// dropped from a kept adapter, but an adapter is not dropped for having no IPv4 address or no MAC.
TEST_F(SystemInfoTest, AdaptersKeepEthernetAndWirelessWithTheirIpv4Addresses) {
  UseProfile(R"({"network": {"adapters": [
    {"if_type": 6, "mac": "00:1A:2B:3C:4D:5E", "dhcp": true, "addresses": ["192.168.1.5", "fe80::1", "192.168.1.6"]},
    {"if_type": 24, "mac": "", "addresses": ["127.0.0.1"]},
    {"if_type": 131, "mac": "00:00:00:00:00:e0", "addresses": ["10.8.0.1"]},
    {"if_type": 71, "addresses": ["fe80::2"]}]}})");
  std::vector<rezeze::NetworkInterface> list;
  ASSERT_TRUE(CollectNetworkInterfaces(list));
  ASSERT_EQ(list.size(), 2u);
  // The profile gives the MAC in upper case; the record and the log both have it in lower case.
  EXPECT_EQ(list[0].mac, "00:1a:2b:3c:4d:5e");
  EXPECT_TRUE(list[0].isDhcp);
  EXPECT_EQ(list[0].ipAddress, (std::vector<std::string>{"192.168.1.5", "192.168.1.6"}));
  EXPECT_EQ(list[1].mac, "");
  // The only address of this adapter is fe80::2, so nothing is left after the IPv4 filter, and the
  // adapter stays in the list.
  EXPECT_TRUE(list[1].ipAddress.empty());
  EXPECT_NE(LogText().find("Physical address: 00:1a:2b:3c:4d:5e \r\n"), std::string::npos);

  // A query that ends with 232 counts as a machine without adapters: the call succeeds with an
  // empty list. The failing allocation in the test below is an error instead.
  UseProfile(R"({"network": {"query_error": 232}})");
  list.clear();
  EXPECT_TRUE(CollectNetworkInterfaces(list));
  EXPECT_TRUE(list.empty());
}

TEST_F(SystemInfoTest, FailuresThatEmptyTheResult) {
  // Each case pairs a profile with the log line that must name its cause. In the first the disk's
  // opening 512 bytes cannot be read, in the second the adapter query gets no memory.
  struct Case {
    const char* profile;
    const char* line;
  } cases[] = {
      {R"({"storage": {"volumes": [], "disks": [{"number": 0, "image": "os.img",
          "faults": {"bad_ranges": [{"offset": 0, "length": 512, "error": 23}]}}]}})",
       "Cannot create mbr patcher.\r\n"},
      {R"({"network": {"allocation_fails": true}})", "Loading network Interfaces failed \r\n"},
  };
  // The image must exist and have a size, so that the first case fails on its bad range and not on
  // a missing file. Creating it empty and resizing it gives 1 << 20 = 1048576 zero bytes.
  std::ofstream(root_.path() / "os.img").close();
  std::filesystem::resize_file(root_.path() / "os.img", 1 << 20);
  for (const Case& c : cases) {
    UseProfile(c.profile);
    EXPECT_FALSE(CollectSystemInfo("m", {})) << c.profile;
    EXPECT_NE(LogText().find(c.line), std::string::npos) << c.line;
  }
}

// On the UEFI machine, discovered as it is, the boot records come from its GPT disk: the dumps of its
// head and tail, and the CRC its primary header stores for the entry array. A system disk that
// cannot be opened leaves no system information.
TEST_F(SystemInfoTest, UefiMachineBootRecordsComeFromItsGptDisk) {
  volume_loader::SetVolumeLoader(volume_loader::MakeDiscoveryVolumeLoader());
  // A fatal assertion inside a helper only returns from that helper; the wrapper makes it end this
  // test as well.
  ASSERT_NO_FATAL_FAILURE(discovery_test::InstallMachine("uefi", root_));
  std::optional<SystemInfo> info = CollectSystemInfo("m", {.transferDumps = true});
  ASSERT_TRUE(info) << LogText();
  EXPECT_TRUE(info->installation.systemOnGpt);
  EXPECT_EQ(info->installation.boot.offset, 100 << 20);
  EXPECT_EQ(info->bootRecordDumps.dumps().size(), 2u);
  EXPECT_TRUE(info->bootRecordDumps.transfer());
  std::uint32_t stored = 0;
  // With 512-byte sectors the primary GPT header is at byte 512. Its last field, four bytes at
  // offset 88, holds the CRC of the entry array, so reading 88 + 4 = 92 bytes is just enough.
  const std::string header = testbed::ReadRange(root_.path() / "storage" / "disk0.img", 512, 92);
  std::memcpy(&stored, header.data() + 88, 4);
  EXPECT_EQ(info->bootRecordDumps.GetGptArrayCrc(), stored);

  ASSERT_NO_FATAL_FAILURE(discovery_test::EditProfile([](picojson::object& profile) {
    // These are references into the profile, so the fault added below changes the installed
    // machine and not a copy.
    picojson::object& disk =
        profile["storage"].get<picojson::object>()["disks"].get<picojson::array>()[0].get<picojson::object>();
    picojson::object faults;
    // picojson keeps numbers as double, hence 19.0 for an error code.
    faults["writable"] = picojson::value(19.0);
    disk["faults"] = picojson::value(faults);
  }));
  EXPECT_FALSE(CollectSystemInfo("m", {.transferDumps = true}));
  // The failure is expected once for the disk and once for the dumps built from it, which also
  // shows that the open is not logged again on a second try.
  EXPECT_EQ(log_->Count("Can't open disk #0"), 1u) << LogText();
  EXPECT_EQ(log_->Count("Cannot create dumps info.\r\n"), 1u);
}

// Neither an unreadable OS identity nor missing volume information empties the result: the OS
// fields stay blank, the dumps fall back to the name "Windows", and the volume failure is just
// logged.
TEST_F(SystemInfoTest, WithoutOsIdentityTheOsFieldsStayEmpty) {
  UseProfile(R"({"os": {"fails": true}, "cpu": {"native_machine": 332, "processor_architecture": 0}})");
  std::optional<SystemInfo> info = CollectSystemInfo("m", {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protectedSystem.osName, "");
  EXPECT_EQ(info->protectedSystem.version, "");
  EXPECT_EQ(info->bootRecordDumps.osName(), L"Windows");
  EXPECT_NE(LogText().find("Installed antivirus product is detected: None\r\n"), std::string::npos);
  EXPECT_NE(LogText().find("Architecture 32bit\r\n"), std::string::npos);
  EXPECT_NE(LogText().find("Loading Volume information failed. Check BACKUP_VOLUMES setting"), std::string::npos);
}

}  // namespace
