/*
 * Starts the tray in a fixed order: the log, the configuration, the toolkit, then the dialog and
 * its monitor.
 */
#include "tray/src/dezudov_app.h"

#include <optional>
#include <string>

#include "tray/src/agent_dialog.h"
#include "tray/src/systray_config.h"
#include "tray/src/systray_log.h"
#include "tray/src/tray_helpers.h"

namespace {

constexpr std::size_t kMaxLogFileSize = 10485760;

}  // namespace

bool DezudovApp::OnInit() {
  const std::filesystem::path logFolder = GetLogFolder();
  const std::filesystem::path exeDir = GetExeDir();
  // Set up before the configuration is read, so that a refusal to start can be logged. The level
  // stays at trace unless the configuration names another.
  SystrayLog::Init(spdlog::level::trace, logFolder / "systray.log", kMaxLogFileSize);
  const SystrayConfig config(exeDir);
  if (!config.IsEnabled()) {
    SystrayLog::LogMessageHolder(spdlog::level::err) << "Systray not enabled";
    return false;
  }
  if (const std::optional<std::string> level = config.GetLogLevel()) SystrayLog::SetLevel(*level);
  if (!wxApp::OnInit()) return false;
  dialog_ = new AgentDialog(wxEmptyString, exeDir);
  dialog_->StartMonitor();
  return true;
}

wxAppConsole* CreateDezudovApp() {
  // Compares the toolkit build options this program was compiled with against those of the library
  // it runs on.
  wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "Dezudov");
  return new DezudovApp;
}
