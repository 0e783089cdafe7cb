// The monitor's work without the GUI: one pass over the agent service's state and its status file,
// and the loop of passes that ends on a one-shot stop signal. The pass works on the caller's record;
// the loop runs on the monitor thread, the only thread that touches that record while it runs.
#pragma once

#include <json/value.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "tray/src/agent_status.h"

// The status file as the monitor sees it.
class StatusFileView {
 public:
  using Time = std::filesystem::file_time_type;
  virtual ~StatusFileView() = default;
  // The last write time; nullopt when the file does not exist or its attributes cannot be read.
  virtual std::optional<Time> WriteTime() = 0;
  // The whole file; nullopt when it cannot be read (or is far larger than any status file).
  virtual std::optional<std::string> Read() = 0;
};

// The file at a path, read while the agent may be rewriting it.
class StatusFileOnDisk final : public StatusFileView {
 public:
  explicit StatusFileOnDisk(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<Time> WriteTime() override;
  std::optional<std::string> Read() override;

 private:
  std::filesystem::path path_;
};

// The time between passes, before the machine's time scale.
inline constexpr std::chrono::milliseconds kMonitorPeriod{5000};

// Parses a status document (comments allowed) within the tree's JSON bounds; false on any failure.
bool ParseStatusDocument(std::string_view text, Json::Value* document);

// One pass. With the service running: a missing file resets the record; a write time equal to
// `lastWriteTime` changes nothing; otherwise the file is read and, when it parses into the record,
// `lastWriteTime` takes the write time seen before the read, so a later write is read on the next
// pass. A file that does not parse or convert is logged and read again on the next pass. With the
// service stopped the record is reset to Not Running. True when the display must be refreshed.
bool MonitorPass(const ServiceQuery& isRunning, StatusFileView& file, AgentStatus& status,
                 StatusFileView::Time& lastWriteTime);

// Passes, each followed by a wait of `period` on `stop`, until `stop` is ready; `refresh` runs after
// each pass that asks for it. Returns within one pass of the stop signal.
void RunMonitor(const ServiceQuery& isRunning, StatusFileView& file, AgentStatus& status,
                std::chrono::milliseconds period, std::future<void>& stop, const std::function<void()>& refresh);
