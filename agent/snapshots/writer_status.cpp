/*
 * Turns the snapshot tool's status listing into writer records and keeps them three ways: all
 * writers, the unhealthy ones, and a map from writer id to its records. CheckWriters empties these
 * containers, runs the tool and passes the listing's bytes to ParseStatusText, which only appends,
 * so calling that directly adds to the records already held. SaveInstalledWriters uses the names
 * from the last parse and therefore has to follow it.
 */
#include "agent/snapshots/writer_status.h"

#include <algorithm>

#include "agent/constants/agent_constants.h"
#include "agent/snapshots/agent_files.h"
#include "agent/snapshots/installed_writers.h"
#include "agent/snapshots/snapshot_tool.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/util/text_helpers.h"
#include "winsim/storage/file_operations.h"

namespace writer_parser {
namespace {

constexpr wchar_t kStatusFile[] = L"writerstatus.txt";

std::wstring WithoutBraces(std::wstring id) {
  id.erase(std::remove_if(id.begin(), id.end(), [](wchar_t c) { return c == L'{' || c == L'}'; }), id.end());
  return id;
}

}  // namespace

bool IsHealthy(const WriterStatus& writer) { return IsWriterHealthy(writer.failureCode, writer.state); }

CWriterStatusParser::CWriterStatusParser() : CWriterStatusParser(GetModuleDirectory()) {}

CWriterStatusParser::CWriterStatusParser(std::wstring agentFolder) : agentFolder_(std::move(agentFolder)) {}

bool CWriterStatusParser::CheckWriters(const std::wstring& toolPath) {
  CLogManager& log = CLogManager::GetInstance();
  writers_.clear();
  unhealthy_.clear();
  byId_.clear();
  const std::wstring file = agentFolder_ + kStatusFile;
  // Deleting first keeps a listing left by an earlier run from being read as this run's answer.
  winsim::DeleteFileW(file);
  log.LogRaw(kLogToFile, L"Checking VSS writers status (looking for unhealthy writers) \r\n");
  if (RunWriterStatus(runner_, toolPath, agentFolder_) != 0) {
    log.LogError(kLogToFile, L"Failed to check VSS writers status \r\n");
    return false;
  }
  // A listing that cannot be read counts as empty text: no writers are recorded and the result is
  // still true, because only the tool's exit code decides it.
  ParseStatusText(snapshot_files::ReadBytes(file).value_or(""));
  winsim::DeleteFileW(file);
  const auto healthy = std::count_if(writers_.begin(), writers_.end(), IsHealthy);
  log.LogRaw(kLogToFile, L"Checked VSS writers status: %d out of %d writers are healthy\r\n", static_cast<int>(healthy),
             static_cast<int>(writers_.size()));
  return true;
}

void CWriterStatusParser::ParseStatusText(const std::string& text) {
  CLogManager& log = CLogManager::GetInstance();
  snapshot_files::ForEachLine(text, false, [&](const std::string& bytes) {
    const std::wstring line = snapshot_files::WidenToolText(bytes);
    if (line.find(L"WRITER|") == std::wstring::npos) return;
    const std::vector<std::wstring> pieces = SplitAndTrimWide(line, L"|");
    // Piece 0 holds the WRITER marker and seven fields follow, hence eight pieces; further pieces
    // are ignored.
    if (pieces.size() < 8) {
      log.LogRaw(kLogToFile, L"  |-- Skipped parsing of unexpected writer status output: %s \r\n", line);
      return;
    }
    WriterStatus w{pieces[1], pieces[2], pieces[3], pieces[4], WithoutBraces(pieces[5]), WithoutBraces(pieces[6]),
                   pieces[7]};
    if (IsHealthy(w)) {
      log.LogRaw(kLogToFile, L"  |--   HEALTHY VSS writer %s (id=%s, instance=%s): state=%s\r\n", w.name, w.writerId,
                 w.instanceId, w.state);
    } else {
      log.LogRaw(kLogToFile, L"  |-- UNHEALTHY VSS writer %s (id=%s, instance=%s): state=%s, failure code=%s (%s) \r\n",
                 w.name, w.writerId, w.instanceId, w.state, w.failureCode, w.failureText);
      unhealthy_.push_back(w);
    }
    // One writer id can occur with several instances, so the map holds a list. The move into
    // writers_ comes last because the lines before it still read the record.
    byId_[w.writerId].push_back(w);
    writers_.push_back(std::move(w));
  });
}

bool CWriterStatusParser::SaveInstalledWriters() const {
  std::vector<std::wstring> names;
  for (const WriterStatus& w : writers_) names.push_back(w.name);
  return writer_parser::SaveInstalledWriters(names);
}

}  // namespace writer_parser
