// Every record's fields on the wire (id and type, list element and map types) against the
// interface's tables, plus the byte vectors the appliance's peers rely on.
#include <gtest/gtest.h>
#include <thrift/protocol/TJSONProtocol.h>

#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include "rezeze_types.h"
#include "testbed/files/whole_file.h"
#include "wire_walk.h"

namespace {

using namespace wiretest;

// One row of the audit table. The shape is compared as text with what StructShape prints for a
// default-constructed record, so order, ids, types and the single blanks between fields all have
// to match.
struct RecordCase {
  const char* name;
  // 12 is the struct type and occurs here only as a list element, as in 8:15<12>.
  const char* shape;  // id:type in writing order; 11 string, 2 bool, 6 i16, 8 i32, 10 i64, 15 list, 13 map
  std::function<std::string()> writeDefault;
};

// #R turns the type name into the row's name, which the flag test later looks up among the names
// parsed from the generated header, so a row has to use the generated class name itself. The
// record is built only when the lambda runs inside a test.
#define RECORD(R, SHAPE) \
  RecordCase { #R, SHAPE, [] { return WriteBinary(rezeze::R()); } }

// Lists and maps show their element types even though a default record holds none, because the
// binary protocol writes those types in front of a zero count.
const RecordCase kRecords[] = {
    RECORD(VolumeFile, "1:11 2:10 3:10 4:10 5:8 6:8 7:8 8:8 9:8 10:11 11:15<11> 12:2 13:10 14:10 15:11"),
    RECORD(DiskMetadata, "1:11 2:8 3:8 4:8 5:2 6:15<12> 7:6 8:11"),
    RECORD(ClusterVolume, "1:11 2:10 3:8 4:8 5:8 6:11 7:11 8:2 9:10"),
    RECORD(ClusterDisk, "1:11 2:11 3:8 4:10 5:10 6:15<12>"),
    RECORD(Cluster, "1:11 2:15<12>"),
    RECORD(ExcludedVolume, "1:11 2:10 3:10 4:15<11> 5:8"),
    RECORD(Volume, "1:11 2:11 3:10 4:11 5:2 6:2 7:15<11> 8:2 9:2 10:10 11:10 12:11 13:10 14:11 15:10"),
    RECORD(SyncedFolder, "1:11"),
    RECORD(SyncedShare, "1:11"),
    RECORD(NetworkInterface, "1:11 2:2 3:15<11>"),
    RECORD(TelemetryFlags, "1:11 2:11 3:8"),
    RECORD(ProtectedSystem,
           "1:11 2:11 3:8 4:11 5:11 6:11 7:10 8:15<12> 9:15<12> 11:2 12:11 13:2 14:2 15:2 16:11 19:11 "
           "20:2 21:11 22:15<12> 23:8 24:11 25:8 26:8 27:11 28:11 29:15<12> 30:2 31:11 32:2 33:11 "
           "34:15<12> 35:15<12>"),
    RECORD(WorkMessage, "1:8 2:13<11,11>"),
    RECORD(VolumeTransferServer, "1:11 2:8 3:11"),
    RECORD(Data, "1:11 3:11 4:10 5:10 6:11"),
    RECORD(SNAPSHOT_NAME, "1:11 2:11"),
    RECORD(LocalCacheVerificationStats, "1:10 2:10 3:8 4:10 5:10 6:10 7:10 8:10 9:11 10:11"),
    RECORD(Punch, "1:11 2:10 3:10"),
    RECORD(PunchElement, "1:10 2:10"),
    RECORD(PunchMany, "1:11 2:15<12>"),
    RECORD(Truncate, "1:11 3:10"),
    RECORD(Get, "1:11 2:10 3:10"),
    RECORD(WORK_ITEM, "1:8 2:11 3:13<11,11>"),
    RECORD(WORK_ITEM_RESULT, "1:8 2:11 3:13<11,11> 4:8 5:13<11,11> 6:10 7:11 8:11 9:11"),
};

TEST(SchemaAudit, EveryRecordWritesExactlyItsFieldsInIdOrder) {
  size_t fields = 0;
  for (const auto& record : kRecords) {
    SCOPED_TRACE(record.name);
    // The shape comes from the raw bytes and not from the generated reader, so a writer and reader
    // that agree on a wrong id or type still fail here.
    EXPECT_EQ(StructShape(record.writeDefault()), record.shape);
    std::istringstream words(record.shape);
    // No field contains a blank, not even a map such as 2:13<11,11>, so the number of words is the
    // number of fields.
    for (std::string word; words >> word;) ++fields;
  }
  // The wrapper of putMany and putManyCompressed, and the exception's own reader.
  EXPECT_EQ(StructShape(WriteBinary(rezeze::DataList())), "1:15<12>");
  // These two types have no row in kRecords, so they count in neither total below.
  EXPECT_EQ(StructShape(WriteBinary(rezeze::InvalidOperation())), "1:8 2:11");
  // The totals guard the table itself: a deleted row or field would otherwise just be checked no
  // more. An intended schema change has to update them together with its row.
  EXPECT_EQ(std::size(kRecords), 24u);
  EXPECT_EQ(fields, 146u);
  std::cout << "schema audit: " << std::size(kRecords) << " records, " << fields << " fields\n";
}

// The flags a new record starts with, read from the generated flag structs' constructors.
TEST(SchemaAudit, OnlyProtectedSystemStartsWithFlagsSet) {
  // Reading the header as text shows the starting value of each flag by name, without a list of
  // members kept by hand. The parsing below depends on the layout the generator gives these
  // constructors.
  const std::string source = testbed::ReadAll(REZEZE_TYPES_HEADER);
  std::set<std::string> records, setFlags;
  const std::string marker = "__isset() : ";
  for (size_t at = source.find(marker); at != std::string::npos; at = source.find(marker, at + 1)) {
    // The marker begins at the double underscore after the record name. For " _Cluster__isset() :
    // " the search backwards stops at the blank, two characters further on is the C, and the text
    // up to the marker is "Cluster".
    size_t nameStart = source.rfind(' ', at) + 2;  // past " _"
    std::string record = source.substr(nameStart, at - nameStart);
    records.insert(record);
    // The initializer list runs from the end of the marker to the constructor's empty body, and
    // each entry looks like uuid(false).
    size_t listEnd = source.find("{}", at);
    std::istringstream list(source.substr(at + marker.size(), listEnd - at - marker.size()));
    for (std::string entry; std::getline(list, entry, ',');) {
      // Entries after a comma may begin with blanks, which would otherwise become part of the
      // flag's name.
      entry.erase(0, entry.find_first_not_of(' '));
      if (entry.find("(true)") != std::string::npos)
        setFlags.insert(record + "." + entry.substr(0, entry.find('(')));
    }
  }
  // Without this check, a record whose constructor the marker did not match would simply
  // contribute no flags, and the comparison below could pass without having looked at it.
  for (const auto& record : kRecords) EXPECT_TRUE(records.count(record.name)) << record.name;
  EXPECT_EQ(setFlags, (std::set<std::string>{"ProtectedSystem.bootVMCheck", "ProtectedSystem.configTransferDumps"}));

  // A flag records presence, not value: both bools start as false while their flags already say
  // they are set.
  rezeze::ProtectedSystem system;
  EXPECT_TRUE(system.__isset.bootVMCheck);
  EXPECT_TRUE(system.__isset.configTransferDumps);
  EXPECT_FALSE(system.__isset.uuid);
  EXPECT_FALSE(system.bootVMCheck);
  EXPECT_FALSE(system.configTransferDumps);
}

TEST(SchemaAudit, DataCarriesBlockAndDigestAsBinary) {
  // The JSON protocol tells binary from string: it writes binary as base64 (unpadded).
  rezeze::Data data;
  // The same two bytes go into all three fields, so only the declared type can make the output
  // differ. As binary, 61 62 splits into the six-bit groups 24, 22 and 8, giving YWI, while the
  // string field stays ab.
  data.volumeId = "ab";
  data.data = "ab";
  data.dataHash = "ab";
  auto buffer = std::make_shared<TMemoryBuffer>();
  apache::thrift::protocol::TJSONProtocol json(buffer);
  data.write(&json);
  EXPECT_EQ(buffer->getBufferAsString(),
            R"({"1":{"str":"ab"},"3":{"str":"YWI"},"4":{"i64":0},"5":{"i64":0},"6":{"str":"YWI"}})");
}

TEST(SchemaAudit, GoldenRecordBytes) {
  // 0B is type 11, 00 01 the field id, the next four bytes a string length of zero, and the last
  // 00 the stop byte that ends the struct.
  EXPECT_EQ(Hex(WriteBinary(rezeze::SyncedFolder())), "0B 00 01 00 00 00 00 00");
  rezeze::PunchElement element;
  element.offset = 1;
  element.length = 2;
  // Each i64 field takes eleven bytes: type 0A, two for the id and eight for the value, high byte
  // first.
  EXPECT_EQ(Hex(WriteBinary(element)),
            "0A 00 01 00 00 00 00 00 00 00 01 0A 00 02 00 00 00 00 00 00 00 02 00");
  rezeze::SyncedFolder folder;
  rezeze::SyncedShare share;
  folder.path = share.path = "C:\\Data";
  // The binary protocol carries neither struct nor field names, so these two records cannot be
  // told apart by their bytes; a receiver has to know from the call which one it is reading.
  EXPECT_EQ(WriteBinary(folder), WriteBinary(share));
}

// Thrift sends an enumeration as its number, so closing a gap would change the meaning of values
// that peers already exchange. The gaps here are 1 to 9 in the volume style, 3 in the fault state
// and 3 in the work item type.
TEST(SchemaAudit, EnumerationsKeepTheirGaps) {
  struct Case {
    // A reference is enough, since the generated maps are globals that outlive the test.
    const std::map<int, const char*>& names;
    std::vector<int> values;
  };
  const Case cases[] = {
      {rezeze::_VolumeStyle_VALUES_TO_NAMES, {0, 10, 11, 12, 13, 14}},
      {rezeze::_VolumeType_VALUES_TO_NAMES, {0, 1, 2, 3, 4, 5, 6, 7}},
      {rezeze::_PartitionStyle_VALUES_TO_NAMES, {0, 1, 2}},
      {rezeze::_ClusterDiskStatus_VALUES_TO_NAMES, {0, 1, 2, 3}},
      {rezeze::_VolumeFaultState_VALUES_TO_NAMES, {0, 1, 2, 4}},
      {rezeze::_VolumeBackupState_VALUES_TO_NAMES, {0, 1}},
      {rezeze::_ExclusionReason_VALUES_TO_NAMES, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {rezeze::_Architecture_VALUES_TO_NAMES, {0, 1, 2, 3}},
      {rezeze::_OsType_VALUES_TO_NAMES, {0, 1, 2, 3, 4}},
      {rezeze::_TelemetryDataType_VALUES_TO_NAMES, {0, 1, 2, 3, 4}},
      {rezeze::_WorkMessageType_VALUES_TO_NAMES, {0, 1, 2, 3, 4, 5, 6}},
      {rezeze::_WorkItemType_VALUES_TO_NAMES, {0, 1, 2, 4, 5, 6, 7, 8}},
      {rezeze::_ShareType_VALUES_TO_NAMES, {0, 1, 2}},
      {rezeze::_ApplianceFeature_VALUES_TO_NAMES, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {rezeze::_LocalCacheVerificationStatus_VALUES_TO_NAMES, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<int> values;
    // A std::map is walked in ascending key order, so the expected lists have to be sorted too.
    for (const auto& [value, name] : c.names) values.push_back(value);
    EXPECT_EQ(values, c.values);
  }
  // The loop compares numbers only; these samples tie a name to its number next to a gap or at the
  // end of a range.
  EXPECT_STREQ(rezeze::_VolumeStyle_VALUES_TO_NAMES.at(10), "Simple");
  EXPECT_STREQ(rezeze::_ApplianceFeature_VALUES_TO_NAMES.at(8), "EXTENDED_BACKUPCOMPLETECHECK");
  EXPECT_STREQ(rezeze::_WorkItemType_VALUES_TO_NAMES.at(4), "UPDATE_REZEZE_CONFIG");
}

}  // namespace
