/*
 * Checks how differences between two system records are reported, both as bits in the returned
 * flags and as lines in the log. Most tests copy a base record, alter the copy and pass both to
 * Compare, which first rewrites the config file so that the last stored GPT checksum is known. The
 * log keeps growing within a test, so line counts also include earlier comparisons. The checksum
 * test replaces the default boot records with ones made from a disk image, and the last test
 * covers the size formatter alone.
 */
#include "agent/sysinfo/change_report.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>

#include "agent/disks/installation_info.h"
#include "agent/sysinfo/tests/sysinfo_fixture.h"
#include "common/config/config_file.h"
#include "testbed/mkmachine/discovery_fixture.h"

namespace {

// The default capacity is 2 to the power of 30 bytes, which the report prints as "1 GiB".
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
    UseProfile("{}");
    bios_ = CBootRecordDumps::Create(disk_manager::InstallationInfo{}, L"Windows", false);
    // Compare dereferences bios_ unless given other dumps. A fatal failure in SetUp keeps the test
    // body from running, so that never happens on an empty optional.
    ASSERT_TRUE(bios_);
    base_.systemName = "host";
    base_.architecture = rezeze::Architecture::X86_64;
    base_.osName = "Windows 10 Pro (version 2009) - 64-bit";
    // The ll suffix makes the shift 64 bits wide; 8 << 30 does not fit in a 32-bit int.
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
    // Two entries are needed so that a case can swap them and show that their order does not
    // count.
    base_.excludedVolumes = {Excl("\\\\?\\Volume{e}", {"E:\\"}), Excl("\\\\?\\Volume{f}", {"F:\\"})};
  }

  // `dumps` stands for the boot records of the collection (by default a BIOS machine's, without CRC).
  SystemChangeFlags Compare(const rezeze::ProtectedSystem& now, const rezeze::ProtectedSystem& old,
                            const std::string& lastGptCrc = "", bool excluded = true,
                            const CBootRecordDumps* dumps = nullptr) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before Load reads it. Truncating removes the checksum of the previous call.
    std::ofstream(log_->folder() / "rezeze.cfg", std::ios::trunc) << "LAST_GPT_CRC=" << lastGptCrc << "\n";
    CConfigFile::GetInstance("default", "rezeze.cfg").Load();
    // Filled by position: only the boot records and the current record matter here, and the other
    // members stay empty.
    SystemInfo info{{}, {}, dumps ? *dumps : *bios_, {}, now, {}, {}, {}, {}, {}};
    return ReportSystemInfoChanges(info, old, excluded);
  }

  std::optional<CBootRecordDumps> bios_;
  rezeze::ProtectedSystem base_;
};

// Equal records must give no flags and also no log line about volumes or changes.
TEST_F(ChangeReportTest, IdenticalRecordsGiveNothing) {
  EXPECT_EQ(Compare(base_, base_), 0);
  const std::string log = LogText();
  EXPECT_EQ(log.find("Volume"), std::string::npos);
  EXPECT_EQ(log.find("changed"), std::string::npos);
}

TEST_F(ChangeReportTest, EachFieldGivesItsLineAndFlag) {
  // Each case makes one change. Most give 0x01 alone; the install directory gives 0x02 alone, and
  // excluded volumes give 0x09, which is 0x08 and 0x01 together. For RAM, going from 8 GiB to 16
  // GiB is logged as 8192 MiB to 16384 MiB.
  struct Case {
    // A plain function pointer, so the lambdas in the table cannot capture anything.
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
    // A fresh copy for each case, so that changes do not add up.
    rezeze::ProtectedSystem now = base_;
    c.change(now);
    EXPECT_EQ(Compare(now, base_), c.flags) << (c.line ? c.line : "(silent)");
    if (c.line) {
      // Exactly one match in the log of the whole test, so no earlier case may have written the
      // same line.
      EXPECT_EQ(log_->Count(c.line), 1u) << c.line;
    }
  }
}

TEST_F(ChangeReportTest, OldRecordGapsStaySilentOrUnchecked) {
  rezeze::ProtectedSystem old = base_;
  // An empty old version still counts as a change and sets 0x01, but no line is written for it.
  old.agentVersion = "";
  EXPECT_EQ(Compare(base_, old), 0x01);
  EXPECT_EQ(LogText().find("Agent version"), std::string::npos);
  old = base_;
  // The two paths differ, yet nothing is reported, because the old record does not mark the field
  // as present.
  old.__isset.regDataLocation = false;
  old.regDataLocation = "elsewhere";
  EXPECT_EQ(Compare(base_, old), 0x00);
  rezeze::ProtectedSystem now = base_;
  // Removing excluded volumes would give 0x09 if they were compared, as the table above shows for
  // one of them; with the check turned off it gives 0.
  now.excludedVolumes.clear();
  EXPECT_EQ(Compare(now, base_, "", /*excluded=*/false), 0x00);
}

TEST_F(ChangeReportTest, VolumeDifferences) {
  struct Case {
    std::vector<rezeze::Volume> now;
    SystemChangeFlags flags;
    std::vector<const char*> lines;
  };
  rezeze::Volume gained = Vol("\\\\?\\Volume{c}", {"C:\\", "E:\\"});
  rezeze::Volume csv = Vol("\\\\?\\Volume{c}", {"C:\\"});
  // The UUID stays the same, but a new csvId makes the report treat the volume as one that has
  // gone and another that has arrived, with flags 0x05.
  csv.csvId = "csv-1";
  rezeze::Volume moved = Vol("\\\\?\\Volume{c}", {"C:\\"});
  // A moved start offset gives 0x02 rather than the 0x01 of a mount point change.
  moved.volumeStartOffset = 1048576;
  rezeze::Volume protectedOnly = Vol("\\\\?\\Volume{c}", {"C:\\"});
  // A change of protection is logged but sets no flag.
  protectedOnly.isProtected = true;
  // In this case the log names the volume by its UUID, as it has no mount point left to show.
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
    // The first line labels a failure, so each case needs at least one line.
    EXPECT_EQ(Compare(now, base_), c.flags) << c.lines.front();
    // Asks for at least one match, since the log still holds the lines of earlier cases.
    for (const char* line : c.lines) EXPECT_GE(log_->Count(line), 1u) << line;
  }
}

TEST_F(ChangeReportTest, NetworkInterfacesMatchMacIgnoringCase) {
  rezeze::ProtectedSystem now = base_;
  now.networkInterfaces[0].mac = "00:1A:2B:3C:4D:5E";
  EXPECT_EQ(Compare(now, base_), 0x00);
  // The same two addresses in another order count as a change, unlike reordered excluded volumes.
  // The DHCP change is logged on its own line, but both share flag 0x01.
  now.networkInterfaces[0].ipAddress = {"10.0.0.2", "10.0.0.1"};
  now.networkInterfaces[0].isDhcp = true;
  EXPECT_EQ(Compare(now, base_), 0x01);
  EXPECT_EQ(log_->Count("Network interface 00:1A:2B:3C:4D:5E IP address is now assigned by DHCP.\r\n"), 1u);
  EXPECT_EQ(log_->Count("Network interface 00:1A:2B:3C:4D:5E IP address is now 10.0.0.2 and 10.0.0.1. (was 10.0.0.1 "
                        "and 10.0.0.2)\r\n"),
            1u);
  // With another MAC the old interface no longer matches and is reported as gone, spelled as in
  // the old record. The lines above use the new record's spelling.
  now.networkInterfaces[0].mac = "00:00:00:00:00:01";
  EXPECT_EQ(Compare(now, base_), 0x01);
  EXPECT_EQ(log_->Count("Network interface 00:1a:2b:3c:4d:5e is not present anymore. (IP Address was: 10.0.0.1 10.0.0.2) \r\n"), 1u);
}

// The boot records of the UEFI machine, made from its GPT disk: their CRC is that of the disk's primary
// entry array (128 entries of 128 bytes at LBA 2), as zlib's crc32 computes it.
TEST_F(ChangeReportTest, GptCrcAgainstLastGptCrc) {
  // A failed ASSERT inside the helper would only leave the helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(discovery_test::InstallMachine("uefi", root_));
  std::optional<disk_manager::InstallationInfo> installation = disk_manager::GetInstallationInfo(true);
  ASSERT_TRUE(installation) << LogText();
  std::optional<CBootRecordDumps> dumps = CBootRecordDumps::Create(*installation, L"Windows", true);
  ASSERT_TRUE(dumps) << LogText();
  // With 512-byte sectors, LBA 2 starts at byte 1024, and the array is 128 * 128 = 16384 bytes
  // long.
  const std::string entries = testbed::ReadRange(root_.path() / "storage" / "disk0.img", 1024, 128 * 128);
  // Eight hex digits and the terminating null; the padding keeps leading zeros.
  char text[9];
  std::snprintf(text, sizeof text, "%08lx",
                crc32(0L, reinterpret_cast<const Bytef*>(entries.data()), static_cast<uInt>(entries.size())));
  const std::string crc = std::string("0x") + text;
  // An empty stored value counts as changed. Blanks before the number and letters after it are
  // ignored, so the padded checksum still matches. "1a2b" is read as a number without the 0x
  // prefix but differs, "zz" has no hex digit, and "1FFFFFFFF" needs 33 bits.
  struct Case {
    std::string last;
    SystemChangeFlags flags;
  } cases[] = {{"", 0x04}, {crc, 0x00}, {"  " + crc + "zz", 0x00}, {"1a2b", 0x04}, {"zz", 0x04}, {"1FFFFFFFF", 0x04}};
  for (const Case& c : cases) EXPECT_EQ(Compare(base_, base_, c.last, true, &*dumps), c.flags) << c.last;
  EXPECT_EQ(log_->Count("LAST_GPT_CRC \"zz\" is not a 32-bit hexadecimal number"), 1u);
  EXPECT_EQ(log_->Count("LAST_GPT_CRC \"1FFFFFFFF\" is not a 32-bit hexadecimal number"), 1u);
  EXPECT_EQ(Compare(base_, base_, ""), 0x00);  // a BIOS machine's boot record is not compared
}

// The second argument limits how many times the size is divided by 1024: with 2, 16 GiB stops at
// "16384 MiB". Fractions are cut towards zero, so 1536 gives 1 KiB and -1536 gives -1 KiB, not -2.
// INT64_MAX is just under 8 EiB and so prints as 7.
TEST(FormatByteSizeTest, Steps) {
  EXPECT_EQ(FormatByteSize(1023, 8), L"1023 B");
  EXPECT_EQ(FormatByteSize(1536, 8), L"1 KiB");
  EXPECT_EQ(FormatByteSize(-1536, 8), L"-1 KiB");
  EXPECT_EQ(FormatByteSize(16ll << 30, 2), L"16384 MiB");
  EXPECT_EQ(FormatByteSize(INT64_MAX, 9), L"7 EiB");
  EXPECT_EQ(FormatByteSize(0, 8), L"0 B");
}

}  // namespace
