/*
 * Gives GUI tests a virtual X display with wxWidgets running on it, at most one per process. The
 * first successful Require starts both, and later calls only check that the size matches. A global
 * test environment shuts them down after the last test.
 */
#include "tray/src/tests/wx_test_display.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "testbed/x_display/x_display.h"

namespace {

struct Running {
  int width = 0, height = 0;
  std::unique_ptr<testbed::XvfbDisplay> display;
  bool toolkit = false;
};

Running& State() {
  static Running running;
  return running;
}

class WxEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    Running& running = State();
    // The toolkit is connected to the display, so it has to go first.
    if (running.toolkit) wxEntryCleanup();
    running.toolkit = false;
    running.display.reset();
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

}  // namespace

void WxTestDisplay::Require(int width, int height) {
  Running& running = State();
  if (running.toolkit) {
    ASSERT_TRUE(running.width == width && running.height == height)
        << "this process runs a " << running.width << "x" << running.height << " display; a case that needs "
        << width << "x" << height << " runs in a process of its own (as under ctest)";
    return;
  }
  try {
    running.display = std::make_unique<testbed::XvfbDisplay>(width, height);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  wxApp::SetInstance(new wxApp);
  static char name[] = "tray_gui_tests";
  static char* argv[] = {name, nullptr};
  int argc = 1;
  ASSERT_TRUE(wxEntryStart(argc, argv)) << "the toolkit could not open display " << running.display->name();
  // Set only after a successful start, so TearDown does not clean up a toolkit that never ran.
  running.toolkit = true;
  running.width = width;
  running.height = height;
  wxInitAllImageHandlers();
}
