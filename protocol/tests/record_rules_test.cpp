// How records read tolerantly, bound their nesting, and print.
#include <gtest/gtest.h>
#include <thrift/TToString.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/protocol/TProtocolException.h>

#include <functional>
#include <locale>
#include <sstream>

#include "bounded_protocol.h"
#include "record_text.h"
#include "rezeze_types.h"
#include "wire_walk.h"

namespace {

using namespace wiretest;

// Reads hex text through the bounded protocol and returns the number of bytes consumed. The record
// is not cleared first, so a row can see what the read left alone. Each call gets a protocol of
// its own, so no nesting depth carries over.
template <class Record>
uint32_t ReadInto(Record& record, const std::string& hex) {
  auto protocol = rezeze::MakeBoundedBinaryProtocol(BufferWith(Bytes(hex)));
  return record.read(protocol.get());
}

// Each row reads one input into a record prepared by the row and checks what the read left.
struct ToleranceCase {
  const char* what;
  std::function<void()> run;
};

// A field in the hex is one type byte, two id bytes and the value, and a final 00 ends the record.
const ToleranceCase kTolerance[] = {
    {"a known id with another type is skipped, value and flag kept",
     [] {
       rezeze::VolumeFile file;
       file.style = rezeze::VolumeStyle::Striped;
       // Id 5 arrives as the string "A" instead of an enumeration. The skip has to consume its
       // length and its one byte exactly, or the offset of 9 that follows would be misread.
       ReadInto(file, "0B 00 05 00000001 41  0A 00 02 0000000000000009  00");
       EXPECT_EQ(file.style, rezeze::VolumeStyle::Striped);
       EXPECT_FALSE(file.__isset.style);
       EXPECT_EQ(file.offset, 9);
       EXPECT_TRUE(file.__isset.offset);
     }},
    {"stop-only input leaves values and flags and consumes one byte",
     [] {
       rezeze::ProtectedSystem system;
       system.systemName = "host";
       system.__isset.systemName = true;
       rezeze::ProtectedSystem before = system;
       EXPECT_EQ(ReadInto(system, "00"), 1u);
       EXPECT_EQ(system, before);
       EXPECT_TRUE(system.__isset.systemName);
       // Nothing here sets this flag, so it is already true in a newly made record, whereas the
       // one for uuid starts out false.
       EXPECT_TRUE(system.__isset.bootVMCheck);
       EXPECT_FALSE(system.__isset.uuid);
     }},
    {"a list header's element type is not compared",
     [] {
       rezeze::NetworkInterface nic;
       // The header announces two structs (0C), yet the bytes that follow are two strings. They
       // are read as strings because the field's declared type decides.
       ReadInto(nic, "0F 00 03 0C 00000002 00000001 61 00000001 62  00");
       EXPECT_EQ(nic.ipAddress, (std::vector<std::string>{"a", "b"}));
     }},
    {"a map is emptied and a repeated key keeps the last value",
     [] {
       rezeze::WorkMessage message;
       message.params = {{"old", "x"}};
       // Two entries share the key k, with the values 1 and 2 in that order. The result has one
       // entry, k to 2, and the earlier "old" is gone.
       ReadInto(message, "0D 00 02 0B 0B 00000002 00000001 6B 00000001 31 00000001 6B 00000001 32  00");
       EXPECT_EQ(message.params, (std::map<std::string, std::string>{{"k", "2"}}));
     }},
    {"a list is replaced, not appended to",
     [] {
       rezeze::Cluster cluster;
       cluster.disks.resize(3);
       ReadInto(cluster, "0F 00 02 0C 00000001 0B 00 01 00000001 64 00  00");
       // Stops this row before the index below can reach past the end of an empty list. It leaves
       // only the lambda, so the other rows still run.
       ASSERT_EQ(cluster.disks.size(), 1u);
       EXPECT_EQ(cluster.disks[0].id, "d");
     }},
    {"missing fields keep their values; a repeated field gives the later one",
     [] {
       rezeze::Punch punch;
       punch.volumeId = "v";
       punch.offset = 5;
       // Field 3 comes twice, first 1 and then 2, and length ends as 2. Ids 1 and 2 are absent, so
       // the prepared values stay.
       ReadInto(punch, "0A 00 03 0000000000000001  0A 00 03 0000000000000002  00");
       EXPECT_EQ(punch.volumeId, "v");
       EXPECT_EQ(punch.offset, 5);
       EXPECT_EQ(punch.length, 2);
     }},
    {"retired ids are skipped like unknown ones",
     [] {
       rezeze::Data data;
       // Id 2 carries the string "X", which must not turn up in the member data, while id 4 is
       // still read.
       ReadInto(data, "0B 00 02 00000001 58  0A 00 04 0000000000000003  00");
       EXPECT_EQ(data.dataLen, 3);
       EXPECT_TRUE(data.data.empty());
       rezeze::Truncate truncate;
       ReadInto(truncate, "0A 00 02 0000000000000007  0A 00 03 0000000000000004  00");
       EXPECT_EQ(truncate.length, 4);
       rezeze::ProtectedSystem system;
       // Ids 10, 17 and 18 (0A, 11, 12) are passed over, each with a different type and value
       // size. Id 23 (17 in hex) is then read correctly as 4, which shows the skips ended at the
       // right byte.
       ReadInto(system, "0B 00 0A 00000001 58  02 00 11 01  08 00 12 00000005  08 00 17 00000004  00");
       EXPECT_EQ(system.numCpuCores, 4);
       EXPECT_FALSE(system.isUefi);
     }},
    {"an enumeration value without a name is kept, written and printed as its number",
     [] {
       rezeze::ClusterVolume volume;
       // 3 has no name in this enumeration. Keeping the raw number lets a record pass through this
       // code without losing a value that it doesn't know.
       ReadInto(volume, "08 00 04 00000003  00");
       EXPECT_EQ(static_cast<int>(volume.faultState), 3);
       std::string bytes = WriteBinary(volume);
       EXPECT_NE(Hex(bytes).find("08 00 04 00 00 00 03"), std::string::npos);
       EXPECT_NE(apache::thrift::to_string(volume).find("faultState=3,"), std::string::npos);
     }},
};

TEST(RecordRules, ReadsTolerantly) {
  for (const auto& c : kTolerance) {
    SCOPED_TRACE(c.what);
    c.run();
  }
}

// A record nested too deep must fail with DEPTH_LIMIT, and the failure must not leave its depth
// behind in the protocol object.
TEST(RecordRules, DepthLimitFailsTheReadAndResetsTheProtocol) {
  // A Cluster with an unknown field 9 holding structs nested 70 deep.
  std::string deep = "0C 00 09 ";
  // The header above opens the first struct and this loop opens 69 more, 70 in all. The next loop
  // closes them, and one last 00 ends the Cluster, so the input is well formed and depth is the
  // only reason to reject it.
  for (int i = 1; i < 70; ++i) deep += "0C 00 01 ";
  for (int i = 0; i < 70; ++i) deep += "00 ";
  deep += "00";
  auto buffer = BufferWith(Bytes(deep));
  auto protocol = rezeze::MakeBoundedBinaryProtocol(buffer);
  rezeze::Cluster cluster;
  try {
    cluster.read(protocol.get());
    FAIL() << "the read should fail";
  } catch (const apache::thrift::protocol::TProtocolException& e) {
    EXPECT_EQ(e.getType(), apache::thrift::protocol::TProtocolException::DEPTH_LIMIT);
    EXPECT_STREQ(e.what(), "TProtocolException: Exceeded depth limit");
  }
  // The same protocol object reads a record nested 63 deep below it: the depth went back to 0.
  buffer->resetBuffer();
  std::string nested = "0C 00 09 ";
  // One struct from the header and 61 from the loop make 62, or 63 levels with the Cluster itself.
  // If the failed read had left its depth counted, this record would be refused too.
  for (int i = 1; i < 62; ++i) nested += "0C 00 01 ";
  for (int i = 0; i < 62; ++i) nested += "00 ";
  // Field 1 follows the skipped field, so the name "n" is found only if the skip consumed all 62
  // structs and no more.
  nested += "0B 00 01 00000001 6E 00";
  std::string bytes = Bytes(nested);
  buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  cluster.read(protocol.get());
  EXPECT_EQ(cluster.name, "n");
}

// Puts a dot between groups of three digits. The grouping string holds the character with value 3,
// not the digit '3', because numpunct reads each character as a group size.
struct GroupingPunct : std::numpunct<char> {
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(RecordRules, PrintsInTheClassicLocale) {
  // The new locale takes ownership of the facet and deletes it with its last copy, so there is no
  // delete here. The previous global locale is kept for restoring at the end.
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
  std::ostringstream grouped;
  // A stream picks up the global locale when it is constructed, so this one had to be made after
  // the switch for the check below to mean anything.
  grouped << 1234567;
  ASSERT_EQ(grouped.str(), "1.234.567");  // the locale is in force

  rezeze::PunchElement element;
  element.length = 4096;
  rezeze::NetworkInterface nic;
  nic.isDhcp = true;
  nic.ipAddress = {"192.0.2.5", "192.0.2.6"};
  rezeze::ClusterDisk offline, online;
  // 7 has no name in this enumeration and prints as a number, next to ONLINE, which prints by
  // name.
  offline.status = static_cast<rezeze::ClusterDiskStatus::type>(7);
  online.status = rezeze::ClusterDiskStatus::ONLINE;
  rezeze::WorkMessage message;
  message.msgId = rezeze::WorkMessageType::FULL_BACKUP;
  message.params = {{"b", "2"}, {"a", "1"}};
  rezeze::ProtectedSystem system;
  system.ramCapacity = 1234567;
  system.timeZoneBiasMinutes = -60;
  rezeze::SyncedFolder folder;
  rezeze::SyncedShare share;
  folder.path = share.path = "D:\\x";
  rezeze::WORK_ITEM update, unnamed;
  update.job_type = rezeze::WorkItemType::UPDATE_REZEZE_CONFIG;
  update.job_uuid = "u";
  update.params = {{"a", "1"}};
  unnamed.job_type = static_cast<rezeze::WorkItemType::type>(3);
  rezeze::WORK_ITEM_RESULT result;
  result.job_type = rezeze::WorkItemType::RUN_ANALYSIS_TOOL;
  result.job_uuid = "j";
  result.params = {{"--b", "2"}, {"--a", "1"}};
  // Large enough to be grouped: it would print as 1.234.567 if the global locale reached the
  // record's text.
  result.result_code = 1234567;
  result.result_params = {{"k", "v"}};
  result.stream_length = 3;
  result.stream_data = "zip";
  result.report = "r";
  result.info_msg = "i";

  struct Case {
    std::string printed, expected;
  };
  // The two ClusterDisk texts are cut to the length of their expected beginnings, 40 and 45
  // characters, because the words 7 and ONLINE differ by five. Fields that were never assigned are
  // printed too, such as offset=0 and mac=.
  const Case cases[] = {
      {apache::thrift::to_string(element), "PunchElement(offset=0, length=4096)"},
      {apache::thrift::to_string(nic), "NetworkInterface(mac=, isDhcp=1, ipAddress=[192.0.2.5, 192.0.2.6])"},
      {apache::thrift::to_string(message), "WorkMessage(msgId=FULL_BACKUP, params={a: 1, b: 2})"},
      {apache::thrift::to_string(folder), "SyncedFolder(path=D:\\x)"},
      {apache::thrift::to_string(share), "SyncedShare(path=D:\\x)"},
      {apache::thrift::to_string(offline).substr(0, 40), "ClusterDisk(id=, name=, status=7, lastOn"},
      {apache::thrift::to_string(online).substr(0, 45), "ClusterDisk(id=, name=, status=ONLINE, lastOn"},
      {apache::thrift::to_string(update), "WORK_ITEM(job_type=UPDATE_REZEZE_CONFIG, job_uuid=u, params={a: 1})"},
      {apache::thrift::to_string(unnamed), "WORK_ITEM(job_type=3, job_uuid=, params={})"},
      {apache::thrift::to_string(result),
       "WORK_ITEM_RESULT(job_type=RUN_ANALYSIS_TOOL, job_uuid=j, params={--a: 1, --b: 2}, result_code=1234567, "
       "result_params={k: v}, stream_length=3, stream_data=zip, report=r, info_msg=i)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);

  std::ostringstream out;  // a stream made under the grouping locale
  // Covers the other way to print: the stream belongs to the caller and carries the grouping
  // itself, yet the record's numbers must come out plain.
  out << system;
  EXPECT_NE(out.str().find("ramCapacity=1234567,"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("timeZoneBiasMinutes=-60,"), std::string::npos);
  EXPECT_NE(out.str().find("bootVMCheck=0, configTransferDumps=0"), std::string::npos);
  // The global locale belongs to the whole process, so it is put back for the tests that run after
  // this one.
  std::locale::global(previous);
}

// Log texts of the work item records hide the local cache password wherever it is a parameter, and
// a result's archive bytes; everything else reads as the records' own text form.
TEST(RecordRules, WorkItemLogTextsHideThePasswordAndTheArchive) {
  rezeze::WORK_ITEM item;
  item.job_type = rezeze::WorkItemType::UPDATE_REZEZE_CONFIG;
  item.job_uuid = "u";
  item.params = {{"--local-cache-password", "s3cret"}, {"--server", "h"}};
  EXPECT_EQ(rezeze::DescribeWorkItem(item),
            "WORK_ITEM(job_type=UPDATE_REZEZE_CONFIG, job_uuid=u, params={--local-cache-password: redacted, "
            "--server: h})");
  // With no password among the parameters the log text must equal the ordinary one, so the two
  // forms can't drift apart unnoticed.
  item.params = {{"a", "1"}};
  EXPECT_EQ(rezeze::DescribeWorkItem(item), apache::thrift::to_string(item));

  rezeze::WORK_ITEM_RESULT result;
  result.job_type = static_cast<rezeze::WorkItemType::type>(3);
  result.params = {{"--local-cache-password", "s3cret"}};
  result.result_params = {{"--local-cache-password", "s3cret"}, {"x", "y"}};
  result.stream_length = 4;
  // The length is passed because the second pair of bytes starts with a zero; built from the
  // literal alone, the string would end after "PK". The log shows <4 bytes> instead of the
  // content.
  result.stream_data = std::string("PK\0\x03", 4);
  result.report = "A B";
  EXPECT_EQ(rezeze::DescribeWorkItemResult(result),
            "WORK_ITEM_RESULT(job_type=3, job_uuid=, params={--local-cache-password: redacted}, result_code=0, "
            "result_params={--local-cache-password: redacted, x: y}, stream_length=4, stream_data=<4 bytes>, "
            "report=A B, info_msg=)");
}

TEST(RecordRules, InvalidOperationText) {
  rezeze::InvalidOperation error;
  EXPECT_STREQ(error.what(), "TException - service has thrown: InvalidOperation(What=0, Why=)");
  error.What = 12;
  error.Why = "no such system";
  // The text follows the fields as they are now, although what() was already called above with the
  // defaults, so it isn't fixed by the first call.
  EXPECT_STREQ(error.what(), "TException - service has thrown: InvalidOperation(What=12, Why=no such system)");
  rezeze::InvalidOperation copy(error);
  EXPECT_EQ(copy.What, 12);
  EXPECT_STREQ(copy.what(), error.what());
}

TEST(RecordRules, VerificationStatsRoundTripOverJson) {
  rezeze::LocalCacheVerificationStats stats;
  stats.lastVerificationTime = 1700000000;
  stats.status = rezeze::LocalCacheVerificationStatus::Fail;
  // 2 to the power of 40 needs 64 bits, so a narrower number on the JSON path would change it.
  stats.numberOfMissingBytes = 1LL << 40;
  // The quotes and the newline need escaping in JSON, so equality below also covers escaping and
  // its reversal.
  stats.errorMessage = "missing \"chunks\"\n";
  auto buffer = std::make_shared<TMemoryBuffer>();
  apache::thrift::protocol::TJSONProtocol json(buffer);
  stats.write(&json);
  rezeze::LocalCacheVerificationStats back;
  // Reads through the same protocol object and buffer that were just written, so the write must be
  // complete before this line.
  back.read(&json);
  EXPECT_EQ(back, stats);
}

}  // namespace
