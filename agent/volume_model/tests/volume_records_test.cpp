/*
 * Checks how volume records are filled and what they look like once serialized. The setters and
 * the two Make functions are compared directly with expected strings. The record meant for the
 * appliance is instead written with Thrift's binary protocol to a temporary file and read back by
 * a Python script, so the bytes are judged by a second implementation and not by the C++ code that
 * wrote them.
 */
#include "agent/volume_model/volume_records.h"

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "testbed/files/whole_file.h"
#include "testbed/temp_dir/temp_dir.h"

namespace {

TEST(VolumeRecords, SettersDropOneTrailingBackslash) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Exactly one backslash goes: "x" with two keeps one, while an empty string or a name without
  // one stays as it is.
  for (const Case& c : {Case{"\\\\?\\Volume{G}\\", "\\\\?\\Volume{G}"}, Case{"x\\\\", "x\\"}, Case{"", ""},
                        Case{"\\\\?\\Volume{G}", "\\\\?\\Volume{G}"}}) {
    VolumeEx protectedVolume;
    volume_ex::SetUuid(protectedVolume, c.in);
    EXPECT_EQ(protectedVolume.volume.uuid, c.out) << c.in;
    VolumeExcluded excluded;
    volume_ex::SetUuid(excluded, c.in);
    EXPECT_EQ(excluded.volume.uuid, c.out) << c.in;
    volume_ex::SetObjectName(protectedVolume, std::wstring(c.in.begin(), c.in.end()));
    EXPECT_EQ(protectedVolume.objectName, std::wstring(c.out.begin(), c.out.end())) << c.in;
  }
  // The first half of the pair becomes the object name and the second the uuid; different letters
  // show up a swap.
  const std::pair<std::wstring, std::string> pair{L"\\\\?\\Volume{a}\\", "\\\\?\\Volume{b}\\"};
  VolumeEx made = volume_ex::MakeVolumeEx(pair);
  EXPECT_EQ(made.objectName, L"\\\\?\\Volume{a}");
  EXPECT_EQ(made.volume.uuid, "\\\\?\\Volume{b}");
  VolumeExcluded left = volume_ex::MakeVolumeExcluded(pair);
  EXPECT_EQ(left.objectName, L"\\\\?\\Volume{a}");
  EXPECT_EQ(left.volume.uuid, "\\\\?\\Volume{b}");
  EXPECT_EQ(left.volume.reason, 0);
}

std::string Decode(const std::string& file) {
  // Debian's interpreter, which has python3-thrift.
  const std::string command = std::string("/usr/bin/python3 '") + PYTHON_DECODER + "' '" + file + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string output;
  std::array<char, 4096> chunk;
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  // pclose gives 0 only if the script ended normally with exit code 0. Otherwise the output, which
  // includes stderr, is returned behind a prefix and shows in the failed comparison.
  return pclose(pipe) == 0 ? output : "decoder failed: " + output;
}

// What reaches the appliance is the generated record alone: fields 1 to 15, the unset ones at their
// defaults, and no trace of the object name.
TEST(VolumeRecords, TheApplianceListCarriesFieldsOneToFifteenOnly) {
  // The object name differs from the uuid, so it would be noticed if it slipped into the output.
  VolumeEx record = volume_ex::MakeVolumeEx({L"\\\\?\\Volume{objectname}\\", "\\\\?\\Volume{id}\\"});
  record.volume.label = "Data";
  record.volume.capacity = 1024;
  record.volume.fileSystemName = "NTFS";
  record.volume.isCompressed = true;
  record.volume.mountPointNames = {"D:\\"};
  record.volume.isBootable = true;
  record.volume.volumeStartOffset = 1048576;
  record.volume.freeSpace = 512;
  record.volume.csvId = "r:7";
  const std::vector<rezeze::Volume> list = volume_ex::ToApplianceVolumes({record, record});
  ASSERT_EQ(list.size(), 2u);
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  // The second element is written, to show that conversion works past the first.
  list[1].write(&protocol);
  testbed::TempDir dir("volume-records");
  const std::string file = (dir.path() / "volume.bin").string();
  testbed::WriteAll(file, buffer->getBufferAsString());
  // Each entry is field number, Thrift type and value: "3:10=1024" is field 3 as a 64-bit integer,
  // and type 11 is a string, 2 a bool, 15 a list. Fields 6, 8, 12, 13 and 15 were not set above
  // and still appear.
  EXPECT_EQ(Decode(file),
            "1:11=\\\\?\\Volume{id}\n2:11=Data\n3:10=1024\n4:11=NTFS\n5:2=1\n6:2=0\n7:15<11>#1\n7[0]:11=D:\\\n"
            "8:2=0\n9:2=1\n10:10=1048576\n11:10=512\n12:11=\n13:10=0\n14:11=r:7\n15:10=0\n");
}

}  // namespace
