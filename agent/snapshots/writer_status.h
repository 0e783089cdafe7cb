// The VSS writer status check: the snapshot tool's "-wsmp" listing read into writer records, healthy
// told from unhealthy, and installed_writers.json written from it. The parser object is shared
// (std::shared_ptr) between the backup cycle and the snapshot manager, used by one at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/processes/run_command.h"

namespace writer_parser {

// One line of the status listing; the ids are stored without braces.
struct WriterStatus {
  std::wstring leading;  // the field after "WRITER", not used
  std::wstring state;
  std::wstring failureCode;
  std::wstring failureText;
  std::wstring writerId;
  std::wstring instanceId;
  std::wstring name;
};

// Failure code exactly "0x00000000", and state exactly "VSS_WS_STABLE" or one containing
// "VSS_WS_WAITING_FOR".
bool IsHealthy(const WriterStatus& writer);

class CWriterStatusParser {
 public:
  // `agentFolder` (with its trailing separator) holds "writerstatus.txt" and "installed_writers.json".
  CWriterStatusParser();
  explicit CWriterStatusParser(std::wstring agentFolder);

  // Runs the tool's status listing into "writerstatus.txt" (1800 s limit) and reads it; false when
  // the run fails. The containers are emptied first.
  bool CheckWriters(const std::wstring& toolPath);
  // Reads the listing's lines; what CheckWriters does after the run.
  void ParseStatusText(const std::string& text);
  // installed_writers.json from the writers read; false on a write failure.
  bool SaveInstalledWriters() const;

  const std::vector<WriterStatus>& writers() const { return writers_; }
  const std::vector<WriterStatus>& unhealthyWriters() const { return unhealthy_; }
  const std::map<std::wstring, std::vector<WriterStatus>>& writersById() const { return byId_; }

 private:
  std::wstring agentFolder_;
  RunCommand runner_;
  std::vector<WriterStatus> writers_;
  std::vector<WriterStatus> unhealthy_;
  std::map<std::wstring, std::vector<WriterStatus>> byId_;
};

}  // namespace writer_parser
