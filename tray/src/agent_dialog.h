// AgentDialog: the hidden dialog that owns everything Dezudov runs: the tray icon with its menu and
// popup, the status record and the monitor thread that keeps them current. AgentTaskBarIcon is the
// icon. Both live on the GUI thread; the monitor thread touches only the record and hands copies of
// it to the GUI thread through queued calls.
#pragma once

#include <wx/dialog.h>
#include <wx/taskbar.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "tray/src/agent_status.h"

class AgentDialog;
class AgentPopup;

// The tray menu's one item.
inline constexpr int kQuitMenuId = 6000;

class AgentTaskBarIcon : public wxTaskBarIcon {
 public:
  // Shows default_logo and creates the popup as a child of `dialog`.
  explicit AgentTaskBarIcon(AgentDialog* dialog);
  ~AgentTaskBarIcon() override;

  // Sets the embedded image `name` as the icon, with an empty tooltip; false when that fails.
  bool SetLogo(std::string_view name);

  AgentPopup* popup() const { return popup_; }

 protected:
  wxMenu* CreatePopupMenu() override;

 private:
  void OnLeftButtonDown(wxTaskBarIconEvent& event);

  AgentPopup* popup_ = nullptr;  // a child window of the dialog, destroyed with it
};

class AgentDialog : public wxDialog {
 public:
  // `exeDir` is the executable's folder, where the agent keeps its status file.
  AgentDialog(const wxString& title, const std::filesystem::path& exeDir);
  ~AgentDialog() override;

  // Starts the monitor thread (a previous one is stopped and joined first).
  void StartMonitor();

  AgentTaskBarIcon* trayIcon() const { return trayIcon_.get(); }

  void OnQuit(wxCommandEvent& event);

 private:
  void MonitorStatus(std::filesystem::path statusPath, std::future<void> stop);
  void RefreshUi();
  void OnClose(wxCloseEvent& event);
  void StopMonitor();

  std::unique_ptr<AgentTaskBarIcon> trayIcon_;
  AgentStatus status_;  // written by the monitor thread only
  std::filesystem::path statusPath_;
  std::thread monitorThread_;
  std::promise<void> stopPromise_;
};
