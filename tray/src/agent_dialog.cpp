/*
 * Keeps a tray icon and its popup in step with the agent's status, which a background thread
 * watches. That thread runs RunMonitor on status_, and RefreshUi queues a copy to the GUI thread,
 * where the icon and the popup take it over. Since the thread's callback reaches the icon through
 * the dialog, it is stopped and joined before the icon is destroyed.
 */
#include "tray/src/agent_dialog.h"

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/utils.h>

#include <string>
#include <utility>

#include "common/status/service_status_file.h"
#include "tray/src/agent_popup.h"
#include "tray/src/logo_resources.h"
#include "tray/src/status_monitor.h"
#include "tray/src/systray_log.h"
#include "winsim/clock/clock.h"

AgentTaskBarIcon::AgentTaskBarIcon(AgentDialog* dialog) {
  if (!SetLogo(LogoResourceName(TrayLogo::Default)))
    SystrayLog::LogMessageHolder(spdlog::level::err) << "Unable to set default icon";
  // The menu's events arrive at the icon, so the binding is made here, with the dialog as the
  // receiver.
  Bind(wxEVT_MENU, &AgentDialog::OnQuit, dialog, kQuitMenuId);
  Bind(wxEVT_TASKBAR_LEFT_DOWN, &AgentTaskBarIcon::OnLeftButtonDown, this);
  popup_ = new AgentPopup(dialog);
}

AgentTaskBarIcon::~AgentTaskBarIcon() = default;

// Returns before SetIcon when the resource is missing or does not decode, so the icon shown until
// then stays.
bool AgentTaskBarIcon::SetLogo(std::string_view name) {
  const auto bytes = FindEmbeddedResource(name);
  if (!bytes) return false;
  const wxBitmap bitmap = wxBitmap::NewFromPNGData(bytes->data(), bytes->size());
  if (!bitmap.IsOk()) return false;
  wxIcon icon;
  icon.CopyFromBitmap(bitmap);
  return SetIcon(icon, wxEmptyString);
}

// wxTaskBarIcon deletes the menu after showing it, so each call has to return a new one.
wxMenu* AgentTaskBarIcon::CreatePopupMenu() {
  auto* menu = new wxMenu;
  menu->Append(kQuitMenuId, "Quit", wxEmptyString, wxITEM_NORMAL);
  return menu;
}

void AgentTaskBarIcon::OnLeftButtonDown(wxTaskBarIconEvent&) {
  // Scaling changes the fonts and so the size, which the placing below depends on.
  popup_->ScaleToDisplay();
  const wxPoint pointer = wxGetMousePosition();
  popup_->Position(pointer, popup_->GetSize());
  popup_->Popup();
  // Showing re-fits the popup to its rows, which can change its size: place it again for that size.
  popup_->Position(pointer, popup_->GetSize());
}

AgentDialog::AgentDialog(const wxString& title, const std::filesystem::path& exeDir)
    : wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialog"),
      statusPath_(exeDir / kServiceStatusFileName) {
  wxInitAllImageHandlers();
  trayIcon_ = std::make_unique<AgentTaskBarIcon>(this);
  Bind(wxEVT_CLOSE_WINDOW, &AgentDialog::OnClose, this);
  Hide();
}

AgentDialog::~AgentDialog() {
  StopMonitor();
  trayIcon_.reset();
}

void AgentDialog::StartMonitor() {
  StopMonitor();
  // A promise can be fulfilled, and its future taken, only once, so each thread gets a new one.
  // The stop above also matters because assigning to a joinable std::thread ends the program.
  stopPromise_ = std::promise<void>();
  monitorThread_ = std::thread(&AgentDialog::MonitorStatus, this, statusPath_, stopPromise_.get_future());
}

void AgentDialog::StopMonitor() {
  // Makes repeated stops harmless: the destructor stops again after OnQuit has, and a second
  // set_value would throw.
  if (!monitorThread_.joinable()) return;
  stopPromise_.set_value();
  monitorThread_.join();
}

void AgentDialog::MonitorStatus(std::filesystem::path statusPath, std::future<void> stop) {
  StatusFileOnDisk file(std::move(statusPath));
  // A time scale of 10 makes the period a tenth as long.
  const std::chrono::milliseconds period = kMonitorPeriod / winsim::TimeScale();
  RunMonitor(IsAgentServiceRunning, file, status_, period, stop, [this] { RefreshUi(); });
}

void AgentDialog::RefreshUi() {
  const TrayLogo logo = status_.SelectLogo();
  // Runs on the monitor thread, the one writer of status_, so copying here needs no lock; the GUI
  // thread then works on the copy alone.
  CallAfter([this, logo, copy = status_] {
    if (!trayIcon_->SetLogo(LogoResourceName(logo)))
      SystrayLog::LogMessageHolder(spdlog::level::err) << "Unable to set icon";
    trayIcon_->popup()->UpdateStatus(copy);
  });
}

void AgentDialog::OnQuit(wxCommandEvent&) {
  trayIcon_->RemoveIcon();
  // Has to come before the pending events are deleted, because a running monitor could queue
  // another refresh.
  StopMonitor();
  DeletePendingEvents();  // a refresh queued before the stop would put the icon back
  Close(true);
}

void AgentDialog::OnClose(wxCloseEvent&) { Destroy(); }
