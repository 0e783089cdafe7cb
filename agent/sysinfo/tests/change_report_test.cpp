#include "agent/sysinfo/change_report.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>

#include "agent/sysinfo/tests/sysinfo_fixture.h"
#include "common/config/config_file.h"

namespace {

rezeze::Volume Vol(const std::string& uuid, std::vector<std::string> mounts, std::int64_t capacity = 1 << 30) {
  rezeze::Volume v;
  v.uuid = uuid;
  v.mountPointNames = std::move(mounts);
  v.capacity = capacity;
  v.fileSystemName = "NTFS";
  return v;
}

rezeze::ExcludedVolume Excl(const std::string& uuid, std::vector<std::string> mounts) {
  rezeze::ExcludedVolume v;
  v.uuid = uuid;
  v.mountPointNames = std::move(mounts);
  return v;
}

class ChangeReportTest : public SysinfoTest {
 protected:
  void SetUp() override {
    SysinfoTest::SetUp();
    base_.systemName = "host";
    base_.architecture = rezeze::Architecture::X86_64;
    base_.osName = "Windows 10 Pro (version 2009) - 64-bit";
    base_.ramCapacity = 8ll << 30;
    base_.volumes = {Vol("\\\\?\\Volume{c}", {"C:\\"})};
    rezeze::NetworkInterface nic;
    nic.mac = "00:1a:2b:3c:4d:5e";
    nic.ipAddress = {"10.0.0.1", "10.0.0.2"};
    base_.networkInterfaces = {nic};
    base_.agentVersion = "2.44.2034";
    base_.agentLocation = "C:\\Program Files\\Voduzo\\";
    base_.regDataLocation = "C:\\Windows\\system32\\Config";
    base_.__isset.regDataLocation = true;  // as read from an appliance that knows the field
    base_.excludedVolumes = {Excl("\\\\?\\Volume{e}", {"E:\\"}), Excl("\\\\?\\Volume{f}", {"F:\\"})};
  }

  // `gptCrc` is the CRC the boot disk's image gives (written as LAST_GPT_CRC), or none for an MBR disk.
  SystemChangeFlags Compare(const rezeze::ProtectedSystem& now, const rezeze::ProtectedSystem& old,
                            const std::string& lastGptCrc = "", bool gpt = false, bool excluded = true) {
    if (gpt) WriteGptImage();
    UseProfile(gpt ? R"({"boot_disk": {"image": "disk.img"}})" : "{}");
    std::ofstream(log_->folder() / "rezeze.cfg", std::ios::trunc) << "LAST_GPT_CRC=" << lastGptCrc << "\n";
    CConfigFile::GetInstance("default", "rezeze.cfg").Load();
    SystemInfo info{{}, *CBootRecordDumps::Create(InstallationLayout{}, L"Windows", false), {}, now, {}, {}, {}, {}, {}};
    return ReportSystemInfoChanges(info, old, excluded);
  }

  // A GPT header at LBA 1 whose one 128-byte entry at LBA 2 is all 0xAB.
  void WriteGptImage() {
    std::string image(512 * 3, '\0');
    image.replace(512, 8, "EFI PART");
    const std::uint64_t lba = 2;
    const std::uint32_t count = 1, size = 128;
    image.replace(512 + 72, 8, reinterpret_cast<const char*>(&lba), 8);
    image.replace(512 + 80, 4, reinterpret_cast<const char*>(&count), 4);
    image.replace(512 + 84, 4, reinterpret_cast<const char*>(&size), 4);
    image.replace(1024, 128, std::string(128, '\xAB'));
    std::ofstream(root_.path() / "disk.img", std::ios::binary) << image;
  }

  rezeze::ProtectedSystem base_;
};

TEST_F(ChangeReportTest, IdenticalRecordsGiveNothing) {
  EXPECT_EQ(Compare(base_, base_), 0);
  const std::string log = LogText();
  EXPECT_EQ(log.find("Volume"), std::string::npos);
  EXPECT_EQ(log.find("changed"), std::string::npos);
}

TEST_F(ChangeReportTest, EachFieldGivesItsLineAndFlag) {
  struct Case {
    void (*change)(rezeze::ProtectedSystem&);
    SystemChangeFlags flags;
    const char* line;  // nullptr: no line expected
  } cases[] = {
      {[](auto& p) { p.systemName = "other"; }, 0x01, "The system name has changed from host to other\r\n"},
      {[](auto& p) { p.architecture = rezeze::Architecture::X86; }, 0x01,
       "The system architecture has changed from x64 to x86. \r\n"},
      {[](auto& p) { p.version = "10.0.2"; }, 0x01, "Reported OS version changed to 10.0.2. \r\n"},
      {[](auto& p) { p.rozaEndpointId = "ep"; }, 0x01, "Reported new Roza Endpoint ID ep\r\n"},
      {[](auto& p) { p.ramCapacity = 16ll << 30; }, 0x01,
       "The ram capacity has changed from 8192 MiB to 16384 MiB. (difference: 8192 MiB)\r\n"},
      {[](auto& p) { p.isUefi = true; }, 0x01, "The UEFI virtualization flag is now set. \r\n"},
      {[](auto& p) { p.agentVersion = "2.45.1"; }, 0x01, "Agent version shown on appliance is going to be updated.\r\n"},
      {[](auto& p) { p.configZirovadOn = true; }, 0x01,
       "Zirovad setting shown on appliance is going to be changed. (Setting is: on)\r\n"},
      {[](auto& p) { p.configTransferDumps = true; }, 0x01, nullptr},
      {[](auto& p) { p.agentLocation = "D:\\Agent\\"; }, 0x02,
       "Agent install directory was changed. (From \"C:\\Program Files\\Voduzo\\\" to \"D:\\Agent\\\")"},
      {[](auto& p) { p.regDataLocation = "D:\\Windows\\system32\\Config"; }, 0x01,
       "Registry data directory was changed. (From \"C:\\Windows\\system32\\Config\" to \"D:\\Windows\\system32\\Config\")"},
      {[](auto& p) { p.excludedVolumes[0].mountPointNames.push_back("G:\\"); }, 0x09,
       "Excluded volumes mount points changed.\r\n"},
      {[](auto& p) { p.excludedVolumes.pop_back(); }, 0x09, "Excluded volumes changed.\r\n"},
      {[](auto& p) { std::swap(p.excludedVolumes[0], p.excludedVolumes[1]); }, 0x00, nullptr},
  };
  for (const Case& c : cases) {
    rezeze::ProtectedSystem now = base_;
    c.change(now);
    EXPECT_EQ(Compare(now, base_), c.flags) << (c.line ? c.line : "(silent)");
    if (c.line) {
      EXPECT_EQ(log_->Count(c.line), 1u) << c.line;
    }
  }
}

TEST_F(ChangeReportTest, OldRecordGapsStaySilentOrUnchecked) {
  rezeze::ProtectedSystem old = base_;
  old.agentVersion = "";
  EXPECT_EQ(Compare(base_, old), 0x01);
  EXPECT_EQ(LogText().find("Agent version"), std::string::npos);
  old = base_;
  old.__isset.regDataLocation = false;
  old.regDataLocation = "elsewhere";
  EXPECT_EQ(Compare(base_, old), 0x00);
  rezeze::ProtectedSystem now = base_;
  now.excludedVolumes.clear();
  EXPECT_EQ(Compare(now, base_, "", false, /*excluded=*/false), 0x00);
}

TEST_F(ChangeReportTest, VolumeDifferences) {
  struct Case {
    std::vector<rezeze::Volume> now;
    SystemChangeFlags flags;
    std::vector<const char*> lines;
  };
  rezeze::Volume gained = Vol("\\\\?\\Volume{c}", {"C:\\", "E:\\"});
  rezeze::Volume csv = Vol("\\\\?\\Volume{c}", {"C:\\"});
  csv.csvId = "csv-1";
  rezeze::Volume moved = Vol("\\\\?\\Volume{c}", {"C:\\"});
  moved.volumeStartOffset = 1048576;
  rezeze::Volume protectedOnly = Vol("\\\\?\\Volume{c}", {"C:\\"});
  protectedOnly.isProtected = true;
  rezeze::Volume unmounted = Vol("\\\\?\\Volume{c}", {});
  const Case cases[] = {
      {{gained}, 0x01, {"Volume [C:\\] now has mount point name [E:\\]. \r\n"}},
      {{unmounted}, 0x01, {"Volume \\\\?\\Volume{c} does not have mount point name [C:\\] anymore. \r\n"}},
      {{csv}, 0x05,
       {"Volume [C:\\] is not present anymore. (Capacity was: 1 GiB) \r\n",
        "Volume [C:\\] is a new volume. (Capacity is: 1 GiB) \r\n", "Volume [C:\\] is Windows volume. \r\n"}},
      {{moved}, 0x02, {"Volume [C:\\] changed its starting offset. (0 to 1048576) \r\n"}},
      {{protectedOnly}, 0x00, {"Volume [C:\\] changed its protection (is now protected.) \r\n"}},
      {{base_.volumes[0], Vol("\\\\?\\Volume{d}", {"D:\\"}, 1536)}, 0x01,
       {"The number of volumes has changed from 1 to 2 \r\n", "Volume [D:\\] is a new volume. (Capacity is: 1 KiB) \r\n"}},
  };
  for (const Case& c : cases) {
    rezeze::ProtectedSystem now = base_;
    now.volumes = c.now;
    EXPECT_EQ(Compare(now, base_), c.flags) << c.lines.front();
    for (const char* line : c.lines) EXPECT_GE(log_->Count(line), 1u) << line;
  }
}

TEST_F(ChangeReportTest, NetworkInterfacesMatchMacIgnoringCase) {
  rezeze::ProtectedSystem now = base_;
  now.networkInterfaces[0].mac = "00:1A:2B:3C:4D:5E";
  EXPECT_EQ(Compare(now, base_), 0x00);
  now.networkInterfaces[0].ipAddress = {"10.0.0.2", "10.0.0.1"};
  now.networkInterfaces[0].isDhcp = true;
  EXPECT_EQ(Compare(now, base_), 0x01);
  EXPECT_EQ(log_->Count("Network interface 00:1A:2B:3C:4D:5E IP address is now assigned by DHCP.\r\n"), 1u);
  EXPECT_EQ(log_->Count("Network interface 00:1A:2B:3C:4D:5E IP address is now 10.0.0.2 and 10.0.0.1. (was 10.0.0.1 "
                        "and 10.0.0.2)\r\n"),
            1u);
  now.networkInterfaces[0].mac = "00:00:00:00:00:01";
  EXPECT_EQ(Compare(now, base_), 0x01);
  EXPECT_EQ(log_->Count("Network interface 00:1a:2b:3c:4d:5e is not present anymore. (IP Address was: 10.0.0.1 10.0.0.2) \r\n"), 1u);
}

TEST_F(ChangeReportTest, GptCrcAgainstLastGptCrc) {
  // CRC-32 of 128 bytes of 0xAB, as zlib's crc32 gives it and the GPT header would record it.
  const std::string crc = "0x" + [] {
    char text[9];
    std::string data(128, '\xAB');
    std::snprintf(text, sizeof text, "%08lx",
                  crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return std::string(text);
  }();
  struct Case {
    std::string last;
    SystemChangeFlags flags;
  } cases[] = {{"", 0x04}, {crc, 0x00}, {"  " + crc + "zz", 0x00}, {"1a2b", 0x04}, {"zz", 0x04}, {"1FFFFFFFF", 0x04}};
  for (const Case& c : cases) EXPECT_EQ(Compare(base_, base_, c.last, /*gpt=*/true), c.flags) << c.last;
  EXPECT_EQ(log_->Count("LAST_GPT_CRC \"zz\" is not a 32-bit hexadecimal number"), 1u);
  EXPECT_EQ(log_->Count("LAST_GPT_CRC \"1FFFFFFFF\" is not a 32-bit hexadecimal number"), 1u);
  EXPECT_EQ(Compare(base_, base_, "", /*gpt=*/false), 0x00);  // an MBR boot disk is not compared
}

TEST(FormatByteSizeTest, Steps) {
  EXPECT_EQ(FormatByteSize(1023, 8), L"1023 B");
  EXPECT_EQ(FormatByteSize(1536, 8), L"1 KiB");
  EXPECT_EQ(FormatByteSize(-1536, 8), L"-1 KiB");
  EXPECT_EQ(FormatByteSize(16ll << 30, 2), L"16384 MiB");
  EXPECT_EQ(FormatByteSize(INT64_MAX, 9), L"7 EiB");
  EXPECT_EQ(FormatByteSize(0, 8), L"0 B");
}

}  // namespace
