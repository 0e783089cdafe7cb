// AgentPopup: the status window that opens beside the pointer on a left click of the tray icon: a
// title, one row per fact of an AgentStatus, a local-cache section shown only when it applies, the
// backup status with a progress bar and the version. A child of the hidden dialog, created hidden;
// used only on the GUI thread.
#pragma once

#include <wx/popupwin.h>

#include <array>

#include "tray/src/agent_status.h"

class wxBoxSizer;
class wxColour;
class wxGauge;
class wxShowEvent;
class wxSizer;
class wxStaticText;

// Each showing fits the window to its rows again (see Refit), so Popup() can change its size: a
// caller that places it by its size places it again once it is shown.
class AgentPopup : public wxPopupTransientWindow {
 public:
  // Rows from top to bottom; the progress row (14) holds the "Progress: " text, the bar and the
  // percentage text instead of one text.
  enum Row {
    kTitle = 1, kAgentService, kBackupService, kTimeFrame, kLastBackup, kLastSuccessfulBackup, kAgentMode,
    kCacheHeading, kCacheState, kCachePath, kCacheStatus, kCacheUtilization, kBackupStatus, kProgress, kVersion
  };

  explicit AgentPopup(wxWindow* parent);
  ~AgentPopup() override;

  // Fonts for the primary display's size, then the window re-fitted.
  void ScaleToDisplay();
  // Copies the record and rewrites every row; the window grows or shrinks with them.
  void UpdateStatus(const AgentStatus& status);

  // What the rows show, for the tray icon and for tests.
  const wxStaticText* RowText(Row row) const { return rows_[row]; }
  const wxStaticText* ProgressLabel() const { return progressLabel_; }
  const wxStaticText* PercentText() const { return percentText_; }
  const wxGauge* ProgressBar() const { return gauge_; }
  bool IsCacheSectionShown() const;

 private:
  void AddLine(wxSizer* sizer, wxStaticText** text, const wxString& label, const wxColour& background,
               const wxColour& foreground);
  void OnShow(wxShowEvent& event);
  void Refit();

  AgentStatus status_;
  wxBoxSizer* mainSizer_ = nullptr;
  wxBoxSizer* cacheSizer_ = nullptr;
  std::array<wxStaticText*, kVersion + 1> rows_{};  // by Row; kProgress stays empty
  wxStaticText* progressLabel_ = nullptr;
  wxGauge* gauge_ = nullptr;
  wxStaticText* percentText_ = nullptr;
};
