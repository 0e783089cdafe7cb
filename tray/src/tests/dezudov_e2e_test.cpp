// Dezudov as a user meets it: the real program on a private X display with a tray host at the
// bottom-right edge, the agent service played by the manager stand-in's test service, and the status
// file written by the agent's own writer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/background_process.h"
#include "testbed/process/run_command.h"
#include "testbed/status_file/status_file.h"
#include "testbed/temp_dir/temp_dir.h"
#include "testbed/x_display/x_display.h"
#include "winsim/profile/profile.h"

namespace {

using namespace std::chrono_literals;

// Generous bounds for a loaded machine; the monitor's pass takes 200 ms here.
constexpr auto kLimit = 60s;

bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::string Scmctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{SCMCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const testbed::CommandResult result = testbed::RunProgram(argv);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  return result.out;
}

// The one colour a logo shows, or empty for a pixel of none of them.
std::string ColourName(const std::optional<testbed::Rgb>& c) {
  if (!c) return "unreadable";
  if (c->red > c->green + 80 && c->red > c->blue + 80) return "red";
  if (c->green > c->red + 80 && c->green > c->blue + 40) return "green";
  if (c->blue > c->red + 80 && c->blue > c->green + 40) return "blue";
  return "other (" + std::to_string(c->red) + "," + std::to_string(c->green) + "," + std::to_string(c->blue) + ")";
}

class DezudovEndToEndTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testbed::RunProgram({SCMCTL_PATH, "stop", "VoduzoVuvovo"});  // a service process left by a failed case
  }

  // Dezudov's icon in the tray host's panel.
  std::optional<testbed::XWindow> Icon(const testbed::TrayHost& tray) {
    for (const testbed::XWindow& w : testbed::WindowTree(tray.panel())) {
      if (w.name == "Dezudov") return w;
    }
    return std::nullopt;
  }

  // Dezudov's top-level windows on the screen now (the popup, or the menu).
  std::vector<testbed::XWindow> Shown() {
    std::vector<testbed::XWindow> shown;
    for (const testbed::XWindow& w : testbed::TopLevelWindows()) {
      if (w.name == "Dezudov" && testbed::IsViewable(w.id)) shown.push_back(w);
    }
    return shown;
  }

  std::string IconColour(const testbed::XWindow& icon) {
    return ColourName(testbed::SamplePixel(icon.id, icon.width / 2, icon.height / 2));
  }

  testbed::TempMachineRoot root_;
};

TEST_F(DezudovEndToEndTest, IconFollowsTheServicePopupOpensAtThePointerAndQuitEnds) {
  // The monitor's 5 s period runs 25 times faster on this machine.
  ASSERT_EQ(winsim::profile::Replace(R"({"time_scale": 25})"), 0u);
  testbed::XvfbDisplay display(1920, 1080);
  testbed::TrayHost tray;

  Scmctl({"create", "VoduzoVuvovo", std::string("\"") + SCM_TEST_SERVICE + "\""});
  Scmctl({"start", "VoduzoVuvovo"});

  // Dezudov's folder: the program, the agent's configuration enabling it, the agent's status file.
  testbed::TempDir app("dezudov-app");
  const std::filesystem::path program = app.path() / "Dezudov";
  std::filesystem::copy_file(DEZUDOV_PATH, program);
  testbed::WriteAll(app.path() / "rezeze.cfg", "SERVER=10.0.0.5\nENABLE_SYSTRAY=true\n");
  testbed::WriteAgentStatusFile(app.path() / "service_status.json",
                                {{"agent_version", std::string("Voduzo Agent 4.2.1")},
                                 {"is_connected_bm", true},
                                 {"schedule_is_bus_time", true},
                                 {"is_d2c", false},
                                 {"local_cache_path", std::string("D:\\VoduzoCache")},
                                 {"local_cache_status_is_success", true},
                                 {"local_cache_storage_utilization", std::string("37")},
                                 {"backup_status", std::string("Idle")},
                                 {"last_completed_backup_time", std::string("1721380800")},
                                 {"last_backup_success_time", std::string("1721380800")}});
  const std::filesystem::path output = app.path() / "dezudov.out";
  testbed::BackgroundProcess dezudov({program.string()}, {output, -1});
  const std::filesystem::path log = root_.path() / "drives" / "c" / "Users" / "Default" / "AppData" / "Roaming" /
                                    "razira-dezudov" / "systray.log";
  auto logs = [&] { return "\nsystray.log:\n" + testbed::ReadAll(log) + "\noutput:\n" + testbed::ReadAll(output); };

  std::optional<testbed::XWindow> icon;
  ASSERT_TRUE(Eventually([&] { return (icon = Icon(tray)).has_value(); })) << "no icon in the tray" << logs();
  // The tray host may still move or resize the icon after it appears: each look takes its geometry afresh.
  auto iconIs = [&](const char* colour) {
    if (std::optional<testbed::XWindow> now = Icon(tray)) icon = now;
    return IconColour(*icon) == colour;
  };
  ASSERT_TRUE(Eventually([&] { return iconIs("green"); })) << IconColour(*icon) << logs();

  // A left click on the icon: the popup opens with its bottom-right corner at the pointer.
  const int pointerX = icon->x + icon->width / 2;
  const int pointerY = icon->y + icon->height / 2;
  testbed::Xdotool({"mousemove", std::to_string(pointerX), std::to_string(pointerY), "click", "1"});
  std::vector<testbed::XWindow> shown;
  ASSERT_TRUE(Eventually([&] { return (shown = Shown()).size() == 1; })) << "no popup" << logs();
  // The popup may map before it is moved into place: look until its corner is at the pointer.
  auto cornerAtPointer = [&] {
    return (shown = Shown()).size() == 1 && shown.front().x + shown.front().width == pointerX &&
           shown.front().y + shown.front().height == pointerY;
  };
  const bool placed = Eventually(cornerAtPointer);
  ASSERT_EQ(shown.size(), 1u) << "the popup closed by itself" << logs();
  const testbed::XWindow& popup = shown.front();
  EXPECT_TRUE(placed) << "popup at " << popup.x << "," << popup.y << " size " << popup.width << "x" << popup.height
                      << ", pointer at " << pointerX << "," << pointerY;
  EXPECT_EQ(testbed::SamplePixel(popup.id, popup.width - 8, 8), (testbed::Rgb{240, 240, 240}));  // title row
  // The version row reaches the bottom edge: no band of the window's own background under it.
  EXPECT_EQ(testbed::SamplePixel(popup.id, popup.width - 8, popup.height - 3), (testbed::Rgb{240, 240, 240}));
  const std::filesystem::path screenshot = std::filesystem::path(TRAY_ARTIFACT_DIR) / "dezudov_popup.png";
  testbed::SaveScreenshot(screenshot);
  std::printf("screenshot with the popup open: %s\n", screenshot.c_str());

  // A click elsewhere closes it.
  testbed::Xdotool({"mousemove", "400", "300", "click", "1"});
  ASSERT_TRUE(Eventually([&] { return Shown().empty(); })) << "the popup stays open";

  // The agent service stops: the next pass turns the icon red.
  Scmctl({"stop", "VoduzoVuvovo"});
  ASSERT_TRUE(Eventually([&] { return iconIs("red"); })) << IconColour(*icon) << logs();
  EXPECT_NE(testbed::ReadAll(log).find("] Service is not running\n"), std::string::npos) << logs();

  // A right click opens the menu; its one item, Quit, ends the program and takes the icon away.
  std::optional<int> exitCode;
  for (int attempt = 0; attempt < 10 && !exitCode; ++attempt) {
    testbed::Xdotool({"mousemove", std::to_string(pointerX), std::to_string(pointerY), "click", "3"});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((shown = Shown()).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    if (shown.empty()) continue;  // a click the closing popup's grab took
    // A menu may still be placed after it maps: click once its geometry holds still.
    testbed::XWindow menu = shown.front();
    for (int look = 0; look < 50; ++look) {
      std::this_thread::sleep_for(100ms);
      const std::vector<testbed::XWindow> again = Shown();
      if (again.size() != 1) break;
      const bool still = again.front().x == menu.x && again.front().y == menu.y &&
                         again.front().width == menu.width && again.front().height == menu.height;
      menu = again.front();
      if (still) break;
    }
    testbed::Xdotool({"mousemove", std::to_string(menu.x + menu.width / 2), std::to_string(menu.y + menu.height / 2),
                      "click", "1"});
    exitCode = dezudov.WaitFor(10s);  // a missed click leaves it running: try again
  }
  ASSERT_TRUE(exitCode) << "Quit did not end Dezudov" << logs();
  EXPECT_EQ(*exitCode, 0) << logs();
  EXPECT_FALSE(Icon(tray)) << "the icon stayed in the tray";
}

}  // namespace
