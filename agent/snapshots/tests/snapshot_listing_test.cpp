/*
 * Checks how the text of a shadow copy listing becomes SnapshotInfo records and how details files
 * are matched against such records. The hand-written listing goes through the stream parser once
 * to test the records themselves and once to fill a SnapshotMgr, whose program path names nothing,
 * so the matching works on the parsed text alone. Creation times are local times in the text, so
 * the tests that compare them first set the time zone in the machine profile.
 */
#include "agent/snapshots/snapshot_listing.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agent/snapshots/snapshot_mgr.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/profile/profile.h"

namespace {

// Written by hand, not by the stand-in: each record shows one rule of the reader.
constexpr char kListing[] =
    "Listing of the shadow copies\r\n"
    "   - Shadow copy Set: {ignored-outside-a-record}\r\n"
    "* SNAPSHOT ID = {11111111-0000-0000-0000-000000000001} ...\r\n"
    "   - Shadow copy Set: {aaaaaaaa-0000-0000-0000-000000000001}\r\n"
    "   - Original count of shadow copies = 2\r\n"
    "   - Original Volume name: \\\\?\\Volume{c0000000-0000-4000-8000-000000000001}\\ [C:\\]\r\n"
    "   - Creation Time: 12/21/2024 6:58:04 PM\r\n"
    "   - Shadow copy device name: \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy17\r\n"
    "   - Originating machine: host.example\r\n"
    "   - Service machine: host.example\r\n"
    "   - Not Exposed\r\n"
    "   - Provider id: {B5946137-7B9F-4925-AF80-51ABD60B20D5}\r\n"
    "   - Attributes:  No_Auto_Release Persistent Shiny Differential\r\n"
    "\r\n"
    "* SNAPSHOT ID = {22222222-0000-0000-0000-000000000002}\r\n"  // ends at its brace: empty id
    "   - Shadow copy Set: {aaaaaaaa-0000-0000-0000-000000000001}\r\n"
    "   - Shadow copy device name: \\\\?\\GLOBALROOT\\Device\\CSV{9e5c2bd1-0000-0000-0000-000000000000}\\ShadowCopy3\r\n"
    "   - Exposed locally as: X:\\\r\n"
    "   - Provider id: {400a2ff4-5eb1-44b0-8a05-1fcac0bcf9ff}\r\n"  // no Attributes line
    "* SNAPSHOT ID = {33333333-0000-0000-0000-000000000003} ...\r\n"
    "   - Shadow copy Set: {bbbbbbbb-0000-0000-0000-000000000002}\r\n"
    "   - Original Volume name: \\\\?\\Volume{d0000000-0000-4000-8000-000000000002}\\ [D:\\,C:\\Mnt\\Data\\]\r\n"
    "   - Shadow copy device name: \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy18\r\n"
    "   - Attributes:  Persistent No_Writers Transportable Hardware Plex Imported Client_accessible\r\n"
    "* SNAPSHOT ID = {44444444-0000-0000-0000-000000000004} ...\r\n"  // the text ends mid-record
    "   - Shadow copy Set: {bbbbbbbb-0000-0000-0000-000000000002}\r\n"
    "   - Creation Time: 13/45/2024 6:58:04 PM\r\n";

std::vector<SnapshotInfo> Parse(const std::string& text) {
  std::istringstream in(text);
  std::vector<SnapshotInfo> out;
  ParseSnapshotListing(in, &out);
  return out;
}

class SnapshotListingTest : public ::testing::Test {
 protected:
  // The bias is in minutes and leads from local time to UTC: UTC = local + bias, so zones east of
  // Greenwich are negative. A failed ASSERT leaves only this helper; the calling test goes on.
  void SetBias(int minutes) {
    ASSERT_EQ(winsim::profile::Replace("{\"time_zone_bias\": " + std::to_string(minutes) + "}"), 0u);
  }
  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
};

TEST_F(SnapshotListingTest, RecordsOfAHandWrittenListing) {
  SetBias(0);
  const std::vector<SnapshotInfo> s = Parse(kListing);
  // Four id lines give four records; the set line before the first of them belongs to none and is
  // dropped.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].snapshotId, "{11111111-0000-0000-0000-000000000001}");
  EXPECT_EQ(s[0].shadowCopySetId, "{aaaaaaaa-0000-0000-0000-000000000001}");
  EXPECT_EQ(s[0].setSize, 2);
  EXPECT_EQ(s[0].sourceVolumeName, "\\\\?\\Volume{c0000000-0000-4000-8000-000000000001}\\");
  EXPECT_EQ(s[0].sourceVolumeMountPoints, "C:\\");
  EXPECT_EQ(s[0].shadowCopyDeviceName, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy17");
  EXPECT_EQ(s[0].shadowCopyNumber, 17);
  EXPECT_EQ(s[0].originatingMachine, "host.example");
  EXPECT_EQ(s[0].serviceMachine, "host.example");
  EXPECT_EQ(s[0].exposed, 0u);
  // The listing gives this id in upper case, and the record holds it in lower case. Set ids are
  // treated differently in the matching below: there a difference in case is a mismatch.
  EXPECT_EQ(s[0].providerId, "{b5946137-7b9f-4925-af80-51abd60b20d5}");
  EXPECT_EQ(s[0].attributes, 0x1u | 0x8u | 0x20000u);  // the unknown word is passed over
  // The unit is 100 ns, counted from 1601. With bias 0 the 6:58:04 PM of the listing is 18:58:04
  // UTC.
  EXPECT_EQ(s[0].creationTime, 133792810840000000ull);  // 2024-12-21 18:58:04 UTC

  // The record without an Attributes line ends at the next id line and keeps its own fields.
  EXPECT_EQ(s[1].snapshotId, "");
  // The device name ends in ShadowCopy3, but it is a CSV path and not of the
  // HarddiskVolumeShadowCopy form, so no number is taken and the record has -1.
  EXPECT_EQ(s[1].shadowCopyNumber, -1);
  EXPECT_EQ(s[1].exposed, 1u);
  EXPECT_EQ(s[1].exposedName, "X:\\");
  EXPECT_EQ(s[1].providerId, "{400a2ff4-5eb1-44b0-8a05-1fcac0bcf9ff}");
  EXPECT_EQ(s[1].attributes, 0u);
  EXPECT_EQ(s[2].snapshotId, "{33333333-0000-0000-0000-000000000003}");
  EXPECT_EQ(s[2].shadowCopySetId, "{bbbbbbbb-0000-0000-0000-000000000002}");
  EXPECT_EQ(s[2].sourceVolumeMountPoints, "D:\\,C:\\Mnt\\Data\\");
  EXPECT_EQ(s[2].shadowCopyNumber, 18);
  EXPECT_EQ(s[2].attributes, 0x1u | 0x10u | 0x20u | 0x10000u | 0x40000u | 0x80000u | 0x4u);
  EXPECT_EQ(s[3].snapshotId, "{44444444-0000-0000-0000-000000000004}");
  // Month 13 and day 45 are refused. The record counts all the same, though the text ends without
  // an Attributes line.
  EXPECT_EQ(s[3].creationTime, 0u);  // an unreadable time sets nothing
}

TEST_F(SnapshotListingTest, CreationTimeIsLocalTimeOfTheMachinesZone) {
  const struct {
    int bias;
    const char* text;
    std::uint64_t utc;
  } cases[] = {
      {0, "12/21/2024 6:58:04 PM", 133792810840000000ull},
      {-60, "12/21/2024 7:58:04 PM", 133792810840000000ull},  // UTC+1
      {300, "12/21/2024 1:58:04 PM", 133792810840000000ull},  // UTC-5
      {0, "1/1/2025 12:00:00 AM", 133801632000000000ull},
      {0, "1/1/2025 12:00:00 PM", 133802064000000000ull},
  };
  // The first three rows are one moment in three zones: 7:58:04 PM at -60 and 1:58:04 PM at 300
  // both come to 18:58:04 UTC. The last two pin down the 12-hour clock, where 12 AM is hour 0 and
  // 12 PM is hour 12; they lie 432000000000 units, or 12 hours, apart.
  for (const auto& c : cases) {
    SetBias(c.bias);
    std::uint64_t t = 0;
    ASSERT_TRUE(ParseListingTime(c.text, &t)) << c.text;
    EXPECT_EQ(t, c.utc) << c.text << " bias " << c.bias;
  }
  std::uint64_t t = 0;
  for (const char* bad : {"", "12/21/2024", "13/1/2024 1:00:00 AM", "1/1/2024 13:00:00 PM", "1/1/2024 1:00:00 XM"})
    EXPECT_FALSE(ParseListingTime(bad, &t)) << bad;
}

TEST_F(SnapshotListingTest, DetailsFilesMatchedWithTheListing) {
  SnapshotMgr mgr(root_.path().wstring() + L"/", L"/nonexistent/drevik.exe");
  mgr.listing() = Parse(kListing);
  const std::string set1 = "SET SHADOW_SET_ID={aaaaaaaa-0000-0000-0000-000000000001}\r\n";
  const std::string set2 = "SET SHADOW_SET_ID={bbbbbbbb-0000-0000-0000-000000000002}\r\n";
  // Each device line asks for one snapshot, and its value is not compared: x names nothing in the
  // listing. Both sets have two records there, so two lines pass and the three lines of the set2
  // row fail.
  const std::string device = "SET SHADOW_DEVICE_1=x\r\n";
  const struct {
    std::string text;
    bool ok;
    // The space after 2 does no harm; x and 99999999999, which is past the int32 range, leave the
    // level at -1 without failing the file.
    std::int32_t level;
    std::size_t count;
    std::string error;
  } cases[] = {
      {"@echo.\r\n" + set1 + device + device + "SET SNAPSHOT_LEVEL=2 \r\n", true, 2, 2, ""},
      {set1 + device + device + "SET SNAPSHOT_LEVEL=x\r\n", true, -1, 2, ""},
      {set1 + device + device + "SET SNAPSHOT_LEVEL=99999999999\r\n", true, -1, 2, ""},
      {set2 + device + device + device, false, -1, 0, "Not all required snapshots present in system"},
      {"SET SHADOW_SET_ID={AAAAAAAA-0000-0000-0000-000000000001}\r\n" + device + device, false, -1, 0,
       "Not all required snapshots present in system"},  // set ids match exactly
      {"@echo.\r\n" + device, false, -1, 0, "Target snapshot wasn't found"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::filesystem::path file = root_.path() / ("details" + std::to_string(++n) + ".txt");
    testbed::WriteAll(file, c.text);
    SnapshotSetInfo set;
    EXPECT_EQ(mgr.ParseSnapshotDetailsFile(set, file.wstring()), c.ok) << c.text;
    EXPECT_EQ(set.snapshotLevel, c.level) << c.text;
    EXPECT_EQ(set.snapshots.size(), c.count) << c.text;
    if (!c.ok) {
      EXPECT_EQ(mgr.lastError(), c.error) << c.text;
    }
  }
  SnapshotSetInfo set;
  testbed::WriteAll(root_.path() / "d.txt", set1 + device + device);
  ASSERT_TRUE(mgr.ParseSnapshotDetailsFile(set, (root_.path() / "d.txt").wstring()));
  // The set holds the shadow copies numbered 17 and -1, the latter from the CSV device, and -1
  // takes part in the minimum.
  EXPECT_EQ(set.lowestShadowCopyNumber, -1);
  EXPECT_EQ(set.highestShadowCopyNumber, 17);
  EXPECT_FALSE(mgr.ParseSnapshotDetailsFile(set, (root_.path() / "missing.txt").wstring()));
  // A file that does not exist gives the same error as a file without a set id.
  EXPECT_EQ(mgr.lastError(), "Target snapshot wasn't found");
}

}  // namespace
