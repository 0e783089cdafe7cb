/*
 * Builds the tray popup as a column of coloured rows and fills them from an AgentStatus record.
 * UpdateStatus writes the texts, the progress bar and the visibility of the cache rows, while
 * ScaleToDisplay sets the fonts. Both end in Refit, as does showing the window, because each can
 * change the size the rows need. The constructor builds all the controls before its own call to
 * UpdateStatus, which relies on them.
 */
#include "tray/src/agent_popup.h"

#include <wx/display.h>
#include <wx/event.h>
#include <wx/font.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <string>

#include "tray/src/systray_log.h"

namespace {

const wxColour kGrey(240, 240, 240);
const wxColour kTitleText(102, 111, 122);

// A string_view need not end in a null character, so its length is passed along; the bytes are
// read as UTF-8.
wxString Text(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }

}  // namespace

AgentPopup::AgentPopup(wxWindow* parent) : wxPopupTransientWindow(parent, wxBORDER_SUNKEN) {
  mainSizer_ = new wxBoxSizer(wxVERTICAL);
  // The cache rows get a sizer of their own so that all five can be shown or hidden in one call.
  cacheSizer_ = new wxBoxSizer(wxVERTICAL);
  AddLine(mainSizer_, &rows_[kTitle], "Pellmor", kGrey, kTitleText);
  for (Row row : {kAgentService, kBackupService, kTimeFrame, kLastBackup, kLastSuccessfulBackup, kAgentMode})
    AddLine(mainSizer_, &rows_[row], wxEmptyString, *wxWHITE, *wxBLACK);
  AddLine(cacheSizer_, &rows_[kCacheHeading], "Local Cache:", *wxWHITE, *wxBLACK);
  for (Row row : {kCacheState, kCachePath, kCacheStatus, kCacheUtilization})
    AddLine(cacheSizer_, &rows_[row], wxEmptyString, *wxWHITE, *wxBLACK);
  mainSizer_->Add(cacheSizer_, 0, wxEXPAND, 0);
  AddLine(mainSizer_, &rows_[kBackupStatus], wxEmptyString, kGrey, *wxBLACK);

  auto* progressRow = new wxBoxSizer(wxHORIZONTAL);
  // Built like the rows of AddLine, with a panel directly under the popup and the controls
  // directly under the panel, since Refit looks exactly two levels deep.
  auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL);
  panel->SetBackgroundColour(kGrey);
  auto* inner = new wxBoxSizer(wxHORIZONTAL);
  progressLabel_ = new wxStaticText(panel, wxID_ANY, "Progress: ");
  progressLabel_->SetForegroundColour(*wxBLACK);
  // The range of 100 lets a percentage be used as the gauge's value directly.
  gauge_ = new wxGauge(panel, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
  percentText_ = new wxStaticText(panel, wxID_ANY, wxEmptyString);
  percentText_->SetForegroundColour(*wxBLACK);
  inner->Add(progressLabel_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  inner->Add(gauge_, 1, wxEXPAND | wxALL, 5);
  inner->Add(percentText_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  panel->SetSizer(inner);
  progressRow->Add(panel, 1, wxEXPAND, 0);
  mainSizer_->Add(progressRow, 0, wxEXPAND, 0);

  AddLine(mainSizer_, &rows_[kVersion], wxEmptyString, kGrey, *wxBLACK);
  SetSizer(mainSizer_);
  mainSizer_->Fit(this);
  // Fills the rows from the default record. It has to follow SetSizer, because it ends in a Refit
  // that lays out the window.
  UpdateStatus(status_);
  Bind(wxEVT_SHOW, &AgentPopup::OnShow, this);
}

AgentPopup::~AgentPopup() = default;

// Stores the new control through `text`, so the caller's slot in rows_ can be used afterwards. The
// panel carries the background, because it expands over the full width of the popup, and the label
// sits inside it.
void AgentPopup::AddLine(wxSizer* sizer, wxStaticText** text, const wxString& label, const wxColour& background,
                         const wxColour& foreground) {
  auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL);
  panel->SetBackgroundColour(background);
  auto* rowSizer = new wxBoxSizer(wxHORIZONTAL);
  *text = new wxStaticText(panel, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0);
  (*text)->SetForegroundColour(foreground);
  rowSizer->Add(*text, 1, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM, 5);
  panel->SetSizer(rowSizer);
  sizer->Add(panel, 0, wxEXPAND, 0);
}

void AgentPopup::ScaleToDisplay() {
  const wxRect screen = wxDisplay(0u).GetGeometry();
  // Averages height and width relative to 2560x1440, measured on display 0. That size gives 1.0
  // and fonts of 18, 13 and 11 points; 1920x1080 gives 0.75 and, cut to whole points, 13, 9 and 8.
  const double scale = (screen.GetHeight() / 1440.0 + screen.GetWidth() / 2560.0) * 0.5;
  const wxFont title(wxFontInfo(static_cast<int>(scale * 18)).Bold());
  const wxFont body(wxFontInfo(static_cast<int>(scale * 13)));
  const wxFont version(wxFontInfo(static_cast<int>(scale * 11)).Bold());
  rows_[kTitle]->SetFont(title);
  // Relies on the order of the Row values: those from kAgentService to kBackupStatus get the body
  // font. A row numbered outside that range needs its font set separately, as the title and
  // version rows do.
  for (int row = kAgentService; row <= kBackupStatus; ++row) rows_[row]->SetFont(body);
  progressLabel_->SetFont(body);
  percentText_->SetFont(body);
  // One and a half times the font's pixel height, so 20 pixels give a bar of 30.
  const int barHeight = static_cast<int>(1.5 * body.GetPixelSize().GetHeight());
  // The minimum is what the sizer respects in later layouts; the SetSize below applies the height
  // at once and leaves the position as it is.
  gauge_->SetMinSize(wxSize(gauge_->GetMinSize().GetWidth(), barHeight));
  gauge_->SetSize(wxDefaultCoord, wxDefaultCoord, gauge_->GetSize().GetWidth(), barHeight, wxSIZE_USE_EXISTING);
  rows_[kVersion]->SetFont(version);
  Refit();
}

void AgentPopup::UpdateStatus(const AgentStatus& status) {
  using Log = SystrayLog::LogMessageHolder;
  // The constructor passes status_ itself, so this may be a self-assignment. Everything below
  // reads the kept copy.
  status_ = status;
  const AgentStatus& s = status_;
  // SetLabelText escapes "&", which SetLabel would take as a mnemonic mark, so a path such as
  // "a&b" shows as written.
  auto set = [this](Row row, const std::string& text) { rows_[row]->SetLabelText(Text(text)); };
  set(kAgentService, "Agent Service: " + std::string(TrayText(s.serviceState)));
  set(kBackupService, "Backup Service: " + std::string(TrayText(s.connection)));
  set(kTimeFrame, "Timeframe: " + std::string(TrayText(s.timeFrame)));
  set(kLastBackup, s.LastBackupText());
  set(kLastSuccessfulBackup, s.LastSuccessfulBackupText());
  set(kAgentMode, "Agent Mode: " + std::string(TrayText(s.agentMode)));
  set(kCacheState, "   State: " + std::string(TrayText(s.localCacheState)));
  const std::string path = "   Path: " + (s.localCachePath.empty() ? std::string("-") : s.localCachePath);
  set(kCachePath, path);
  Log(spdlog::level::debug) << "local cache path: " << path;
  set(kCacheStatus, "   Status: " + std::string(TrayText(s.localCacheHealth)));
  // The percent sign belongs to a value only: "42" shows as "42%", while an empty one shows as
  // "-".
  const std::string utilization =
      "   Utilization: " + (s.localCacheUtilization.empty() ? std::string("-") : s.localCacheUtilization + "%");
  set(kCacheUtilization, utilization);
  Log(spdlog::level::debug) << "local cache utilization: " << utilization;
  set(kBackupStatus, "Status: " + std::string(TrayText(s.backupStatus)));
  // Only a running or paused backup has progress to show; in other states the bar and the text are
  // cleared so that the last figure does not linger.
  if (s.backupStatus == TrayBackupStatus::Running || s.backupStatus == TrayBackupStatus::Paused) {
    // The value has to lie within the gauge's range, 0 to 100.
    gauge_->SetValue(s.backupProgress);
    percentText_->SetLabelText(wxString::Format("%d%%", s.backupProgress));
    Log(spdlog::level::debug) << "backup progress: " << s.backupProgress << "%";
  } else {
    gauge_->SetValue(0);
    percentText_->SetLabelText(wxEmptyString);
  }
  const std::string version = "Version: " + (s.agentVersion.empty() ? std::string("-") : s.agentVersion);
  set(kVersion, version);
  Log(spdlog::level::debug) << "version: " << version;
  // The section also shows in direct-to-cloud mode when the cache is not enabled. This comes
  // before Refit because hidden rows take no room in the fitted size.
  cacheSizer_->ShowItems(s.localCacheState == TrayCacheState::Enabled || s.agentMode == TrayAgentMode::DirectToCloud);
  Refit();
}

// The item of a nested sizer counts as shown when something in it is shown, so this reflects the
// last ShowItems call.
bool AgentPopup::IsCacheSectionShown() const {
  const wxSizerItem* item = mainSizer_->GetItem(cacheSizer_);
  return item != nullptr && item->IsShown();
}

void AgentPopup::OnShow(wxShowEvent& event) {
  // Lets the base class handle the event too; without it, this handler would swallow it.
  event.Skip();
  if (event.IsShown()) Refit();
}

void AgentPopup::Refit() {
  // The toolkit measures a text in its own font only once the text has been on screen; what it gave
  // before then (all rows before the first showing) stays cached and is wrong, so every fit measures
  // afresh, and showing the window fits it again.
  for (wxWindow* panel : GetChildren())
    for (wxWindow* control : panel->GetChildren()) control->InvalidateBestSize();
  mainSizer_->Layout();
  const wxSize needed = mainSizer_->ComputeFittingWindowSize(this);
  // The minimum is replaced first, because an older, larger one could keep the window from
  // shrinking once the cache rows are hidden.
  SetMinSize(needed);
  SetSize(needed);
  // Lays the rows out again within the final size, so that the panels fill the new width.
  Layout();
}
