/*
 * Watches the agent service and its status file, and asks for a refresh when a pass calls for one.
 * RunMonitor repeats MonitorPass, which asks for the service first, then for the file's write
 * time, and reads and parses the file only when that time differs from the last one accepted. That
 * time lives in the loop and is handed to each pass by reference.
 */
#include "tray/src/status_monitor.h"

#include <json/reader.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "tray/src/systray_log.h"
#include "winsim/json/json_parse.h"

namespace {

// Far above any status file the agent writes.
constexpr std::size_t kMaxStatusBytes = 1024 * 1024;
constexpr std::size_t kMaxStatusDepth = 16;

}  // namespace

std::optional<StatusFileView::Time> StatusFileOnDisk::WriteTime() {
  std::error_code error;
  const Time time = std::filesystem::last_write_time(path_, error);
  if (error) return std::nullopt;
  return time;
}

std::optional<std::string> StatusFileOnDisk::Read() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[8192];
  // The last, short block makes read() fail although it delivered bytes, so gcount() decides
  // whether there is more to append: 10000 bytes arrive as 8192 and then 1808.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after each block, so a huge or still growing file costs at most one buffer beyond
    // the limit.
    if (text.size() > kMaxStatusBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

bool ParseStatusDocument(std::string_view text, Json::Value* document) {
  if (!winsim::json::CheckBounds(text, {kMaxStatusBytes, kMaxStatusDepth}).empty()) return false;
  try {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    // 17, one above the depth given to CheckBounds. The reader throws when its limit is passed,
    // one reason for the handler below.
    builder["stackLimit"] = static_cast<int>(kMaxStatusDepth) + 1;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), document, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

bool MonitorPass(const ServiceQuery& isRunning, StatusFileView& file, AgentStatus& status,
                 StatusFileView::Time& lastWriteTime) {
  using Log = SystrayLog::LogMessageHolder;
  if (!isRunning()) {
    Log(spdlog::level::err) << "Service is not running";
    status.serviceState = TrayServiceState::NotRunning;
    status.Reset();
    return true;
  }
  status.serviceState = TrayServiceState::Running;
  const std::optional<StatusFileView::Time> writeTime = file.WriteTime();
  if (!writeTime) {
    Log(spdlog::level::err) << "JSON file not found";
    status.Reset();
    return true;
  }
  if (*writeTime == lastWriteTime) return false;
  const std::optional<std::string> text = file.Read();
  Json::Value document;
  // Each step runs only if the one before it succeeded.
  if (!text || !ParseStatusDocument(*text, &document) || !status.UpdateFromJson(document)) {
    Log(spdlog::level::warn) << "Parsing JSON file failed";
    return false;
  }
  lastWriteTime = *writeTime;
  return true;
}

void RunMonitor(const ServiceQuery& isRunning, StatusFileView& file, AgentStatus& status,
                std::chrono::milliseconds period, std::future<void>& stop, const std::function<void()>& refresh) {
  // The earliest possible time, so that an existing file differs from it and is read on the first
  // pass.
  StatusFileView::Time lastWriteTime = StatusFileView::Time::min();
  for (;;) {
    // An exception from the pass or from the refresh costs that round only; the loop waits and
    // tries again.
    try {
      if (MonitorPass(isRunning, file, status, lastWriteTime)) refresh();
    } catch (const std::exception& e) {
      SystrayLog::LogMessageHolder(spdlog::level::err) << "Status monitor pass failed: " << e.what();
    }
    // Serves as both the pause and the stop check: the signal ends the wait early. A first pass
    // runs even when the stop is already set.
    if (stop.wait_for(period) == std::future_status::ready) return;
  }
}
