/*
 * Drives AgentPopup on a test display of a required size and reads back its labels, gauge,
 * colours, fonts and window size. A popup case calls Start first, which builds a hidden frame and
 * the popup on it, then hands an AgentStatus record to UpdateStatus and compares what the controls
 * hold. The fit cases go on to scale, place and show the window, and measure it against its rows
 * after each state. The last test builds no popup: it decodes the four embedded logos and samples
 * their pixels.
 */
#include "tray/src/agent_popup.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <string>
#include <vector>

#include "tray/src/logo_resources.h"
#include "tray/src/tests/wx_test_display.h"

namespace {

using Row = AgentPopup::Row;

// GetLabelText strips mnemonic markers: a raw "cache & more" would come back without its
// ampersand. The text compares equal only if the popup escaped the ampersand when it set the
// label.
std::string Label(const wxStaticText* text) { return text->GetLabelText().utf8_string(); }

// A popup on the hidden parent it has in the program.
class PopupTest : public ::testing::Test {
 protected:
  // Each test calls this itself instead of using SetUp, because the display size differs by case.
  // The display must be there before the first window is created on it.
  void Start(int width = 1920, int height = 1080) {
    WxTestDisplay::Require(width, height);
    parent_ = new wxFrame(nullptr, wxID_ANY, "parent");
    popup_ = new AgentPopup(parent_);
  }
  // Destroying the frame takes the popup with it as its child, so popup_ is not deleted here. The
  // check covers a test that ended before Start made the frame.
  void TearDown() override {
    if (parent_) parent_->Destroy();
  }
  std::string Text(Row row) const { return Label(popup_->RowText(row)); }

  // Both pointers are plain observers: the toolkit owns the frame and the frame owns the popup.
  wxFrame* parent_ = nullptr;
  AgentPopup* popup_ = nullptr;
};

TEST_F(PopupTest, BeforeAnyStatusTheRowsShowTheDefaults) {
  Start();
  // A caption is part of its row's text, so a value not known yet shows as a dash after the
  // caption and the row is never blank. The leading spaces of the cache rows are part of the text
  // too.
  const std::vector<std::pair<Row, std::string>> expected = {
      {AgentPopup::kTitle, "Pellmor"},
      {AgentPopup::kAgentService, "Agent Service: Not Running"},
      {AgentPopup::kBackupService, "Backup Service: -"},
      {AgentPopup::kTimeFrame, "Timeframe: -"},
      {AgentPopup::kLastBackup, "Last Backup: -"},
      {AgentPopup::kLastSuccessfulBackup, "Last Successful Backup: -"},
      {AgentPopup::kAgentMode, "Agent Mode: -"},
      {AgentPopup::kCacheHeading, "Local Cache:"},
      {AgentPopup::kCacheState, "   State: -"},
      {AgentPopup::kCachePath, "   Path: -"},
      {AgentPopup::kCacheStatus, "   Status: -"},
      {AgentPopup::kCacheUtilization, "   Utilization: -"},
      {AgentPopup::kBackupStatus, "Status: -"},
      {AgentPopup::kVersion, "Version: -"},
  };
  for (const auto& [row, text] : expected) EXPECT_EQ(Text(row), text) << row;
  EXPECT_EQ(Label(popup_->ProgressLabel()), "Progress: ");
  EXPECT_EQ(popup_->ProgressBar()->GetRange(), 100);
  EXPECT_EQ(popup_->ProgressBar()->GetValue(), 0);
  EXPECT_EQ(Label(popup_->PercentText()), "");
  // The cache rows keep their text while their section is hidden, which is why the loop above can
  // read them.
  EXPECT_FALSE(popup_->IsCacheSectionShown());
  EXPECT_FALSE(popup_->IsShown());
  EXPECT_EQ(popup_->RowText(AgentPopup::kTitle)->GetForegroundColour(), wxColour(102, 111, 122));
  // A row's background belongs to the panel that holds its label, so the colour is read from the
  // parent.
  EXPECT_EQ(popup_->RowText(AgentPopup::kTitle)->GetParent()->GetBackgroundColour(), wxColour(240, 240, 240));
  EXPECT_EQ(popup_->RowText(AgentPopup::kAgentService)->GetParent()->GetBackgroundColour(), *wxWHITE);
  EXPECT_EQ(popup_->RowText(AgentPopup::kVersion)->GetParent()->GetBackgroundColour(), wxColour(240, 240, 240));
}

// One record and what the popup must show for it. `rows` lists just the rows the case is about;
// the others go unchecked.
struct UpdateCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing. It edits
  // a default record, so a field it leaves alone keeps its initial value.
  void (*fill)(AgentStatus&);
  bool cacheShown;
  int gauge;
  const char* percent;
  std::vector<std::pair<Row, std::string>> rows;
};

// googletest finds this by argument type, so it has to stay in the namespace of UpdateCase. It
// makes a failure report show the case's name instead of the bytes of the struct.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one in PopupTest.
class PopupUpdateTest : public PopupTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(PopupUpdateTest, RowsFollowTheRecord) {
  const UpdateCase& c = GetParam();
  Start();
  AgentStatus status;
  c.fill(status);
  popup_->UpdateStatus(status);
  EXPECT_EQ(popup_->IsCacheSectionShown(), c.cacheShown);
  EXPECT_EQ(popup_->ProgressBar()->GetValue(), c.gauge);
  EXPECT_EQ(Label(popup_->PercentText()), c.percent);
  for (const auto& [row, text] : c.rows) EXPECT_EQ(Text(row), text) << row;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PopupUpdateTest,
    ::testing::Values(
        UpdateCase{"DirectToCloudWithoutCache",
                   [](AgentStatus& s) {
                     // In Direct to Cloud mode the cache section is shown even though the cache is
                     // disabled, with dashes for the details.
                     s.agentMode = TrayAgentMode::DirectToCloud;
                     s.localCacheState = TrayCacheState::Disabled;
                   },
                   true, 0, "",
                   {{AgentPopup::kAgentMode, "Agent Mode: Direct to Cloud"},
                    {AgentPopup::kCacheState, "   State: Disabled"},
                    {AgentPopup::kCachePath, "   Path: -"},
                    {AgentPopup::kCacheStatus, "   Status: -"},
                    {AgentPopup::kCacheUtilization, "   Utilization: -"}}},
        UpdateCase{"LocalWithoutCache",
                   [](AgentStatus& s) {
                     // Same cache state as the case above but in Local mode, and now the section
                     // is hidden: with a disabled cache, the mode decides.
                     s.agentMode = TrayAgentMode::Local;
                     s.localCacheState = TrayCacheState::Disabled;
                   },
                   false, 0, "", {{AgentPopup::kAgentMode, "Agent Mode: Local"}}},
        UpdateCase{"IdleKeepsTheBarEmpty",
                   [](AgentStatus& s) {
                     // The record says 40, yet the gauge stays at 0 and the percentage is empty,
                     // because an idle backup has no progress to show.
                     s.backupStatus = TrayBackupStatus::Idle;
                     s.backupProgress = 40;
                   },
                   false, 0, "", {{AgentPopup::kBackupStatus, "Status: Idle"}}},
        UpdateCase{"PausedShowsItsProgress",
                   [](AgentStatus& s) {
                     // A paused backup keeps its place: 57 moves the gauge to 57 and gives "57%".
                     s.backupStatus = TrayBackupStatus::Paused;
                     s.backupProgress = 57;
                   },
                   false, 57, "57%", {{AgentPopup::kBackupStatus, "Status: Paused"}}},
        UpdateCase{"EnabledCache",
                   [](AgentStatus& s) {
                     s.serviceState = TrayServiceState::Running;
                     s.connection = TrayConnection::Connected;
                     s.timeFrame = TrayTimeFrame::NonBusinessHours;
                     s.localCacheState = TrayCacheState::Enabled;
                     s.localCacheHealth = TrayCacheHealth::Healthy;
                     // The ampersand must reach the label literally and not be taken for a
                     // mnemonic.
                     s.localCachePath = "D:\\cache & more";
                     // The record holds the bare number; the popup adds the percent sign, giving
                     // "12%".
                     s.localCacheUtilization = "12";
                     s.backupStatus = TrayBackupStatus::Running;
                     s.backupProgress = 100;
                     s.agentVersion = "Voduzo Agent 4.2.1";
                   },
                   true, 100, "100%",
                   {{AgentPopup::kAgentService, "Agent Service: Running"},
                    {AgentPopup::kBackupService, "Backup Service: Connected"},
                    {AgentPopup::kTimeFrame, "Timeframe: Non-Business Hours"},
                    {AgentPopup::kCacheState, "   State: Enabled"},
                    {AgentPopup::kCachePath, "   Path: D:\\cache & more"},
                    {AgentPopup::kCacheStatus, "   Status: Healthy"},
                    {AgentPopup::kCacheUtilization, "   Utilization: 12%"},
                    {AgentPopup::kBackupStatus, "Status: Running"},
                    {AgentPopup::kVersion, "Version: Voduzo Agent 4.2.1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same popup takes three records in turn, so a height left over from the taller state would
// show in the last comparison.
TEST_F(PopupTest, ThePopupGrowsWithTheCacheSectionAndShrinksAgain) {
  Start();
  AgentStatus status;
  status.localCacheState = TrayCacheState::Disabled;
  popup_->UpdateStatus(status);
  const int without = popup_->GetSize().GetHeight();
  status.localCacheState = TrayCacheState::Enabled;
  status.localCachePath = "D:\\cache";
  popup_->UpdateStatus(status);
  const int with = popup_->GetSize().GetHeight();
  // Pixel heights depend on the fonts installed, so the test compares the two states with each
  // other and not with fixed numbers.
  EXPECT_GT(with, without);
  // The cache path stays set from the step before: the section has to follow the state, not the
  // presence of a path.
  status.localCacheState = TrayCacheState::Disabled;
  popup_->UpdateStatus(status);
  EXPECT_EQ(popup_->GetSize().GetHeight(), without);
}

// What the popup's rows need, measured afresh: the toolkit measures a text in its font only once it
// has been on screen, so a size cached before the first showing is no evidence.
wxSize FreshContentSize(AgentPopup& popup) {
  // Assumes exactly two levels, panels in the popup and controls in the panels. A control nested
  // deeper would keep its cached size and make the measurement stale.
  for (wxWindow* panel : popup.GetChildren())
    for (wxWindow* control : panel->GetChildren()) control->InvalidateBestSize();
  // The sizer asks the controls for their sizes again, and items hidden in it do not count.
  return popup.GetSizer()->GetMinSize();
}

// Assigns a whole new record, so as a second state it also clears everything Running had set.
void Stopped(AgentStatus& s) { s = AgentStatus{}; }

// Enables the cache, so the popup has its cache section to make room for, which the Stopped state
// does without.
void Running(AgentStatus& s) {
  s.serviceState = TrayServiceState::Running;
  s.connection = TrayConnection::Connected;
  s.timeFrame = TrayTimeFrame::BusinessHours;
  s.agentMode = TrayAgentMode::Local;
  s.localCacheState = TrayCacheState::Enabled;
  s.localCacheHealth = TrayCacheHealth::Healthy;
  s.localCachePath = "D:\\VoduzoCache";
  s.localCacheUtilization = "37";
  s.backupStatus = TrayBackupStatus::Running;
  s.backupProgress = 42;
  s.agentVersion = "Voduzo Agent 4.2.1";
}

// One showing of the popup and, when `then` is set, a change it must refit to.
// RunningThenStoppedWhileOpen makes the window shrink in view; StoppedThenRunningWhileClosed makes
// it grow before it opens again.
struct FitCase {
  const char* name;
  int width, height;                // the display
  void (*first)(AgentStatus&);      // shown when the popup opens
  void (*then)(AgentStatus&);       // null: nothing more
  bool reopen;                      // `then` arrives while the popup is closed, and it opens again
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class PopupFitTest : public PopupTest, public ::testing::WithParamInterface<FitCase> {
 protected:
  // As the tray icon opens it: fonts for the display, then at the bottom-right corner, then shown.
  void Open() {
    // Scaling comes first: new fonts change the size of the rows, and the next line places the
    // window by its size.
    popup_->ScaleToDisplay();
    // On a 1920 x 1080 display the origin is (1910, 1070), which leaves no room below or to the
    // right, so the popup has to open up and to the left.
    popup_->Position(wxPoint(GetParam().width - 10, GetParam().height - 10), popup_->GetSize());
    popup_->Popup();
  }
  // Checks the fit from two sides: the last panel against the window's edge, then the whole client
  // area against freshly measured content. The assertion leaves only this helper, so the caller
  // carries on.
  void ExpectFits() {
    ASSERT_TRUE(popup_->IsShown());
    // GetBottom names the last pixel row inside a rectangle: a panel at y 300 with height 20 ends
    // at 319. Hence the 1 added below to match a client height of 320.
    const wxSize client = popup_->GetClientSize();
    // The last row ends at the window's bottom edge (the rows have no border of their own).
    EXPECT_EQ(popup_->RowText(AgentPopup::kVersion)->GetParent()->GetRect().GetBottom() + 1, client.GetHeight());
    const wxSize content = FreshContentSize(*popup_);
    EXPECT_EQ(client.GetWidth(), content.GetWidth());
    EXPECT_EQ(client.GetHeight(), content.GetHeight());
  }
};

TEST_P(PopupFitTest, TheWindowFitsItsRowsWhenShown) {
  const FitCase& c = GetParam();
  Start(c.width, c.height);
  AgentStatus status;
  c.first(status);
  popup_->UpdateStatus(status);
  Open();
  {
    // The braces end this label before the second state, so a later failure is not reported under
    // both.
    SCOPED_TRACE("first state");
    ExpectFits();
  }
  if (c.then == nullptr) return;
  // Closing before the update makes the new record arrive while the popup is hidden. In the cases
  // that stay open nothing calls Open again, so UpdateStatus alone has to resize the window.
  if (c.reopen) popup_->Dismiss();
  c.then(status);
  popup_->UpdateStatus(status);
  if (c.reopen) Open();
  SCOPED_TRACE("next state");
  ExpectFits();
}

INSTANTIATE_TEST_SUITE_P(
    Table, PopupFitTest,
    ::testing::Values(FitCase{"RunningFullHd", 1920, 1080, Running, nullptr, false},
                      FitCase{"StoppedFullHd", 1920, 1080, Stopped, nullptr, false},
                      FitCase{"RunningFourK", 3840, 2160, Running, nullptr, false},
                      FitCase{"StoppedFourK", 3840, 2160, Stopped, nullptr, false},
                      FitCase{"RunningThenStoppedWhileOpen", 1920, 1080, Running, Stopped, false},
                      FitCase{"StoppedThenRunningWhileOpen", 1920, 1080, Stopped, Running, false},
                      FitCase{"StoppedThenRunningWhileClosed", 1920, 1080, Stopped, Running, true}),
    [](const auto& info) { return std::string(info.param.name); });

void ExpectFonts(const AgentPopup& popup, int title, int body, int version) {
  EXPECT_EQ(popup.RowText(AgentPopup::kTitle)->GetFont().GetPointSize(), title);
  EXPECT_EQ(popup.RowText(AgentPopup::kTitle)->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
  // Relies on the Row values running without a gap from kAgentService to kBackupStatus. A row
  // added between them is checked as body text.
  for (int row = AgentPopup::kAgentService; row <= AgentPopup::kBackupStatus; ++row) {
    EXPECT_EQ(popup.RowText(static_cast<Row>(row))->GetFont().GetPointSize(), body) << row;
    EXPECT_EQ(popup.RowText(static_cast<Row>(row))->GetFont().GetWeight(), wxFONTWEIGHT_NORMAL) << row;
  }
  EXPECT_EQ(popup.ProgressLabel()->GetFont().GetPointSize(), body);
  EXPECT_EQ(popup.PercentText()->GetFont().GetPointSize(), body);
  EXPECT_EQ(popup.RowText(AgentPopup::kVersion)->GetFont().GetPointSize(), version);
  EXPECT_EQ(popup.RowText(AgentPopup::kVersion)->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
}

TEST_F(PopupTest, FontsFollowAFullHdDisplay) {
  Start(1920, 1080);
  popup_->ScaleToDisplay();
  ExpectFonts(*popup_, 13, 9, 8);
}

TEST_F(PopupTest, FontsFollowAFourKDisplay) {
  Start(3840, 2160);
  popup_->ScaleToDisplay();
  // Not a plain doubling of the Full HD sizes 13, 9 and 8: that would give 26 and 18 for title and
  // body, where 27 and 19 are expected.
  ExpectFonts(*popup_, 27, 19, 16);
}

// The four logos decode as 744 x 744 images with alpha, each in a colour of its own.
TEST(LogoImageTest, FourDistinctRgbaImages) {
  WxTestDisplay::Require(1920, 1080);
  // Filled in the order of the name list below, so index 0 is the default logo, 1 red, 2 green and
  // 3 blue.
  std::vector<wxColour> centres;
  for (const char* name : {"default_logo", "red_logo", "green_logo", "blue_logo"}) {
    const auto bytes = FindEmbeddedResource(name);
    ASSERT_TRUE(bytes) << name;
    wxMemoryInputStream stream(bytes->data(), bytes->size());
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    ASSERT_TRUE(image.IsOk()) << name;
    EXPECT_EQ(image.GetWidth(), 744);
    EXPECT_EQ(image.GetHeight(), 744);
    ASSERT_TRUE(image.HasAlpha()) << name;
    EXPECT_EQ(image.GetAlpha(0, 0), 0) << name;  // a transparent corner
    // 372 is half of 744, so this is the centre, which must be opaque for its colour to mean
    // anything.
    EXPECT_EQ(image.GetAlpha(372, 372), 255) << name;
    centres.emplace_back(image.GetRed(372, 372), image.GetGreen(372, 372), image.GetBlue(372, 372));
  }
  // The channels are widened to int, so doubling one cannot wrap around and the difference for
  // grey may be negative, hence the abs.
  EXPECT_GT(centres[1].Red(), 2 * centres[1].Green());   // red
  EXPECT_GT(centres[2].Green(), 2 * centres[2].Red());   // green
  EXPECT_GT(centres[3].Blue(), 2 * centres[3].Red());    // blue
  EXPECT_LT(std::abs(centres[0].Red() - centres[0].Blue()), 40);  // grey
}

}  // namespace
