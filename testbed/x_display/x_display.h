// The X environment of GUI tests: a private Xvfb server of a chosen screen size on a free display
// (DISPLAY names it while the object lives), trayer as the tray host at the bottom-right edge, and the
// X tools a test drives and reads the screen with (xwininfo, xdotool, ImageMagick's import). Each
// server and host is a child owned by its pid and ended with its object. Use from one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testbed/process/background_process.h"
#include "testbed/temp_dir/temp_dir.h"

namespace testbed {

class XvfbDisplay {
 public:
  // Starts Xvfb with one screen of `width` x `height` at 24 bits and sets DISPLAY; throws
  // std::runtime_error, saying why, when no server starts.
  XvfbDisplay(int width, int height);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"

 private:
  TempDir folder_;
  std::optional<BackgroundProcess> server_;
  std::optional<std::string> previous_;
  std::string name_;
};

// One window of an xwininfo tree.
struct XWindow {
  std::string id;    // "0x400003"
  std::string name;  // empty when it has none
  int width = 0, height = 0;
  int x = 0, y = 0;  // absolute upper-left corner on the screen
  std::string parent;  // id of the parent window within the listed tree; empty for its top
};

// `id` ("root" for the root window) and every window below it.
std::vector<XWindow> WindowTree(const std::string& id = "root");
// The windows directly below the root window.
std::vector<XWindow> TopLevelWindows();
// True when the window and its ancestors are mapped.
bool IsViewable(const std::string& id);

class TrayHost {
 public:
  // Starts trayer on DISPLAY (--edge bottom --align right) and waits until its panel is mapped;
  // throws std::runtime_error when it does not come up.
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // The panel window that holds the embedded icons.
  const std::string& panel() const { return panel_; }

 private:
  TempDir folder_;
  std::optional<BackgroundProcess> host_;
  std::string panel_;
};

struct Rgb {
  int red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

// The colour of one pixel of a window (x, y relative to it); nullopt when it cannot be read.
std::optional<Rgb> SamplePixel(const std::string& windowId, int x, int y);
// Writes a PNG of the whole screen; throws std::runtime_error on failure.
void SaveScreenshot(const std::filesystem::path& file);
// Runs xdotool with `args`; throws std::runtime_error on failure.
void Xdotool(const std::vector<std::string>& args);

}  // namespace testbed
