/*
 * Checks how volumes get lasting ids from small marker files, and what happens when two volumes
 * claim one id. A test puts marker text on the simulated volumes, lets VolumeMarker::Create settle
 * the ids of a list of volumes, then compares GetId, GetConflictingIds, the log and the marker
 * files. The fixture's marker helpers use the same system id as Create, since the marker's path
 * depends on it.
 */
#include "agent/volumes/volume_marker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/volume_model/volume_records.h"
#include "common/text/text_convert.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "winsim/storage/file_attributes.h"
#include "winsim/storage/storage_handle.h"
#include "winsim/storage/volume_queries.h"

namespace {

constexpr const char* kSystem = "5f0c6a3e-1111-2222-3333-444455556666";

std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

TEST(VolumeIdDerivation, NextIdVectors) {
  struct Case {
    const char* id;
    const char* next;  // empty: no next id
  };
  // The first byte is the one that counts up: 0a becomes 0b, and ff becomes 00 with a carry into
  // the byte to its right, so 1b becomes 1c. When all four bytes of the first group overflow, the
  // groups 9999 and 4000 become 0100 and 0000. Upper-case digits or missing groups give no next
  // id.
  for (const Case& c : {
           Case{"\\\\?\\Volume{0a1b2c3d-0000-4000-8000-000000000001}\\",
                "\\\\?\\Volume{0b1b2c3d-0000-4000-8000-000000000001}\\"},
           Case{"\\\\?\\Volume{ff1b2c3d-0000-4000-8000-000000000001}\\",
                "\\\\?\\Volume{001c2c3d-0000-4000-8000-000000000001}\\"},
           Case{"\\\\?\\Volume{ffffffff-9999-4000-8000-000000000001}\\",
                "\\\\?\\Volume{00000000-0100-0000-8000-000000000001}\\"},
           Case{"\\\\?\\Volume{0A1B2C3D-0000-4000-8000-000000000001}\\", ""},
           Case{"\\\\?\\Volume{0a1b2c3d}\\", ""},
           Case{"no braces", ""},
       }) {
    std::optional<std::string> next = NextVolumeId(c.id);
    EXPECT_EQ(next.value_or(""), c.next) << c.id;
  }
  // The shape check is wider than NextVolumeId: it takes upper-case digits, and the closing
  // backslash may be absent. Two closing backslashes, a missing prefix, a digit outside hex and
  // path parts inside the braces are refused.
  EXPECT_TRUE(IsVolumeIdShape("\\\\?\\Volume{0A1B2C3D-0000-4000-8000-00000000000f}"));
  EXPECT_TRUE(IsVolumeIdShape("\\\\?\\Volume{0a1b2c3d-0000-4000-8000-00000000000f}\\"));
  for (const char* bad : {"\\\\?\\Volume{..\\..\\x}\\", "\\\\?\\Volume{0a1b2c3d-0000-4000-8000-00000000000f}\\\\",
                          "Volume{0a1b2c3d-0000-4000-8000-00000000000f}", "\\\\?\\Volume{0a1b2c3d-0000-4000-8000-00000000000g}",
                          ""}) {
    EXPECT_FALSE(IsVolumeIdShape(bad)) << bad;
  }
}

// The ready machine "uefi": its two data volumes C: and D: with files roots.
class VolumeMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::InstallReadyMachine("uefi", root_.path());
    // The volume names can be asked for only once the machine is installed. They end in a
    // backslash, and the tests compare marker text with them in that form.
    ASSERT_EQ(winsim::GetVolumeNameForVolumeMountPointW(L"C:\\", &c_), 0u);
    ASSERT_EQ(winsim::GetVolumeNameForVolumeMountPointW(L"D:\\", &d_), 0u);
  }
  void WriteMarker(const std::wstring& volume, const std::string& text) {
    winsim::StorageHandle file;
    // Create-always empties a marker left by an earlier case, so each case starts from exactly its
    // own text.
    ASSERT_EQ(winsim::CreateFileW(MarkerPath(volume, kSystem), winsim::kGenericWrite, 0, winsim::kCreateAlways, 0,
                                  &file),
              winsim::kErrorSuccess);
    std::uint32_t done = 0;
    ASSERT_EQ(winsim::WriteFile(file, text.data(), static_cast<std::uint32_t>(text.size()), &done), 0u);
    winsim::CloseHandle(file);
  }
  std::string ReadMarker(const std::wstring& volume) {
    winsim::StorageHandle file;
    if (winsim::CreateFileW(MarkerPath(volume, kSystem), winsim::kGenericRead, 0, winsim::kOpenExisting, 0, &file) !=
        0)
      return "<none>";
    std::string text(4096, '\0');
    std::uint32_t done = 0;
    winsim::ReadFile(file, text.data(), static_cast<std::uint32_t>(text.size()), &done);
    winsim::CloseHandle(file);
    // Cuts the buffer to the bytes really read, otherwise the padding zeros would break the
    // comparisons. Text beyond 4096 bytes would not be seen.
    text.resize(done);
    return text;
  }
  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
  std::wstring c_;
  std::wstring d_;
};

TEST_F(VolumeMarkerTest, AFirstRunWritesHiddenSystemMarkersWithTheVolumesOwnPaths) {
  EXPECT_FALSE(MarkerExists(c_, kSystem));
  std::optional<VolumeMarker> marker = VolumeMarker::Create({c_, d_}, kSystem, true);
  ASSERT_TRUE(marker);
  EXPECT_EQ(ReadMarker(c_), "[Config]\r\nVOLID=" + Narrow(c_) + "\r\n");
  // 6 is hidden (2) plus system (4).
  EXPECT_EQ(winsim::GetFileAttributesW(MarkerPath(c_, kSystem)), 6u);
  EXPECT_TRUE(MarkerExists(c_, kSystem));
  EXPECT_FALSE(MarkerExists(c_, "another-system"));
  auto id = marker->GetId(c_);
  ASSERT_TRUE(id);
  VolumeEx record = volume_ex::MakeVolumeEx(*id);
  // The record keeps its uuid without the closing backslash that the marker text has.
  EXPECT_EQ(record.volume.uuid + "\\", Narrow(c_));
  EXPECT_TRUE(marker->GetConflictingIds().empty());
  // A second run reads what the first wrote.
  std::optional<VolumeMarker> again = VolumeMarker::Create({d_, c_}, kSystem, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetId(d_)->second, Narrow(d_));
}

TEST_F(VolumeMarkerTest, ConflictsLeaveOutTheVolumesThatDoNotOwnTheId) {
  const std::string foreign = "\\\\?\\Volume{12345678-0000-4000-8000-000000000009}\\";
  struct Case {
    std::string idOnC;
    std::string idOnD;
    bool update;
    bool cProtected;
    bool dProtected;
    std::vector<std::string> conflicting;
    std::size_t lines;
  };
  // In the first case the id is C's own path, so C keeps it and only D is left out, with one log
  // line. In the other two the id belongs to neither volume, so both lose it. The shared id is
  // reported once, not once per volume, and with update off the result is the same but nothing is
  // logged.
  const std::vector<Case> cases = {
      {Narrow(c_), Narrow(c_), true, true, false, {Narrow(c_)}, 1},
      {foreign, foreign, true, false, false, {foreign}, 2},
      {foreign, foreign, false, false, false, {foreign}, 0},
  };
  for (const Case& c : cases) {
    // The log keeps growing over the cases, so only the difference from this count belongs to the
    // current one.
    const std::size_t before = log_.Count("is present in another volume.");
    WriteMarker(c_, "[Config]\r\nVOLID=" + c.idOnC + "\r\n");
    WriteMarker(d_, "[Config]\r\nVOLID=" + c.idOnD + "\r\n");
    std::optional<VolumeMarker> marker = VolumeMarker::Create({c_, d_}, kSystem, c.update);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->GetId(c_).has_value(), c.cProtected) << c.idOnC;
    EXPECT_EQ(marker->GetId(d_).has_value(), c.dProtected) << c.idOnD;
    EXPECT_EQ(marker->GetConflictingIds(), c.conflicting);
    EXPECT_EQ(log_.Count("is present in another volume.") - before, c.lines);
    EXPECT_EQ(ReadMarker(d_), "[Config]\r\nVOLID=" + c.idOnD + "\r\n");  // never rewritten
  }
}

TEST_F(VolumeMarkerTest, MarkersAreReadLeniencyAndForgedIdsAreReplaced) {
  const std::string other = "\\\\?\\Volume{0A1B2C3D-0000-4000-8000-000000000009}";
  struct Case {
    std::string text;
    std::string id;  // empty: a new id, rewritten
  };
  // Blanks around the line are dropped, and a well-formed id is kept as written, upper case and
  // all, with the file left alone. The last case shows that the first VOLID line decides: it is
  // empty, so the good one after it is not used.
  for (const Case& c : {Case{"[Config]\r\n  \tVOLID=" + other + "  \r\n", other},
                        Case{"[Config]\r\n", ""},
                        Case{"[Config]\r\nVOLID=\\\\?\\Volume{..\\..\\x}\r\n", ""},
                        Case{"[Config]\r\nVOLID=\r\nVOLID=" + other + "\r\n", ""}}) {
    WriteMarker(c_, c.text);
    std::optional<VolumeMarker> marker = VolumeMarker::Create({c_}, kSystem, true);
    ASSERT_TRUE(marker);
    // A replaced id is the volume's own path, which is free here because no other volume is in the
    // list.
    const std::string expected = c.id.empty() ? Narrow(c_) : c.id;
    EXPECT_EQ(marker->GetId(c_)->second, expected) << c.text;
    EXPECT_EQ(ReadMarker(c_), c.id.empty() ? "[Config]\r\nVOLID=" + expected + "\r\n" : c.text);
  }
}

TEST_F(VolumeMarkerTest, NewIdsOfOneBuildNeverCollide) {
  // D's marker carries C's path, so C receives the derived id, which is also the path of the third,
  // new volume: that one must go on to the next id.
  WriteMarker(d_, "[Config]\r\nVOLID=" + Narrow(c_) + "\r\n");
  const std::string derived = NextVolumeId(Narrow(c_)).value();
  const std::wstring third = Utf8ToWide(derived);
  std::optional<VolumeMarker> marker = VolumeMarker::Create({d_, c_, third}, kSystem, false);
  ASSERT_TRUE(marker);
  // D keeps C's path without a conflict, because C has no marker that claims it too.
  EXPECT_EQ(marker->GetId(d_)->second, Narrow(c_));
  EXPECT_EQ(marker->GetId(c_)->second, derived);
  EXPECT_EQ(marker->GetId(third)->second, NextVolumeId(derived).value());
  EXPECT_EQ(ReadMarker(c_), "<none>");  // update off

  // The same volume named twice makes the whole Create fail, so no ids are given even for D.
  EXPECT_FALSE(VolumeMarker::Create({c_, d_, c_}, kSystem, false));
  EXPECT_EQ(log_.Count("matches another volume."), 1u);
}

}  // namespace
