/*
 * Gives GUI tests a private X server and a tray host, and drives and reads the screen by running
 * command-line X tools and parsing what they print. An XvfbDisplay has to exist first, because its
 * constructor sets the DISPLAY by which trayer and the tools find the server. TrayHost then polls
 * TopLevelWindows and IsViewable until the panel is up, and tests use the same window queries with
 * SamplePixel and Xdotool.
 */
#include "testbed/x_display/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testbed/process/run_command.h"

namespace testbed {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 30s;

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Exit code -1 with nothing on either output is taken to mean that the tool could not be started.
// Other failures go back to the caller, since some are answers: IsViewable turns one into false,
// SamplePixel into nullopt.
CommandResult RunTool(const std::vector<std::string>& argv) {
  CommandResult result = RunProgram(argv);
  if (result.exitCode == -1 && result.out.empty() && result.err.empty()) {
    throw std::runtime_error(argv[0] + " cannot be run: install it with scripts/install-deps");
  }
  return result;
}

}  // namespace

XvfbDisplay::XvfbDisplay(int width, int height) : folder_("xvfb") {
  int pipeFds[2];
  // Close-on-exec keeps the ends out of unrelated children; a stray copy of the write end would
  // keep the reader from ever seeing end of file.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("XvfbDisplay: no pipe");
  const std::filesystem::path log = folder_.path() / "xvfb.log";
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  try {
    // With -displayfd Xvfb picks a free display itself and writes its number to descriptor 3, so
    // the pipe's write end has to arrive there. -noreset keeps the server from resetting whenever
    // the last client leaves, as each short-lived tool does.
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                             "-noreset"},
                    BackgroundProcess::Options{log, pipeFds[1]});
  } catch (const std::exception& e) {
    // No destructor runs for a constructor that throws, so the raw descriptors are closed by hand.
    close(pipeFds[0]);
    close(pipeFds[1]);
    throw std::runtime_error(std::string("no X display for the GUI tests: ") + e.what() +
                             " (scripts/install-deps installs xvfb)");
  }
  // With the parent's copy closed, the read below returns 0 as soon as Xvfb dies, instead of
  // waiting out the limit.
  close(pipeFds[1]);
  // Xvfb writes the display number and a line feed once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Polls in slices of 100 ms so that the deadline is checked even when nothing arrives. The
  // number may come in pieces: "1" and then "2\n" add up to "12\n".
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{pipeFds[0], POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  // Reached on time-out and on end of file alike. The log is read into the message now, because
  // the throw destroys the folder that holds it.
  if (number.find('\n') == std::string::npos) {
    server_.reset();
    throw std::runtime_error("Xvfb did not start a display within 30 s: " + FileText(log));
  }
  number.erase(number.find('\n'));
  name_ = ":" + number;
  // previous_ stays empty when DISPLAY was unset, so the destructor can tell that from a set value
  // and unset it again.
  if (const char* old = std::getenv("DISPLAY")) previous_ = old;
  setenv("DISPLAY", name_.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() {
  server_.reset();
  if (previous_) setenv("DISPLAY", previous_->c_str(), 1);
  else unsetenv("DISPLAY");
}

std::vector<XWindow> WindowTree(const std::string& id) {
  const CommandResult result =
      RunTool(id == "root" ? std::vector<std::string>{"xwininfo", "-root", "-tree"}
                           : std::vector<std::string>{"xwininfo", "-id", id, "-tree"});
  if (result.exitCode != 0) throw std::runtime_error("xwininfo failed: " + result.err);
  // "     0x400003 "Dezudov": ("Dezudov" "Dezudov")  24x24+0+0  +1895+1055"
  static const std::regex kLine(
      R"re(^( *)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \(.*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)re");
  // Matches the heading line, which names the window the listing starts from.
  static const std::regex kTop(R"(^xwininfo: Window id: (0x[0-9a-f]+))");
  std::vector<XWindow> windows;
  std::vector<std::pair<std::size_t, std::string>> ancestors;  // (indent, id)
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (windows.empty() && std::regex_search(line, m, kTop)) {
      // The heading gives only the id, so this first entry has no name and zeros for size and
      // position. At indent 0 it stays on the stack as the ancestor of the indented lines.
      windows.push_back({m[1], "", 0, 0, 0, 0, ""});
      ancestors.push_back({0, m[1]});
      continue;
    }
    if (!std::regex_match(line, m, kLine)) continue;
    // Indentation shows depth: entries at the same or a deeper indent cannot be parents, so they
    // are dropped and the one left on top is the parent. After indents 5 and 8, another 8 gets the
    // window at 5 as its parent, and a further 5 gets the starting window.
    const std::size_t indent = m[1].length();
    while (!ancestors.empty() && ancestors.back().first >= indent) ancestors.pop_back();
    // An unnamed window leaves group 3 unmatched, which reads as an empty string. For "24x24+0+0
    // +1895+1055" the numbers taken are 24, 24, 1895 and 1055; the relative offsets are matched
    // but not kept.
    XWindow w{m[2], m[3], std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[7]),
              ancestors.empty() ? std::string() : ancestors.back().second};
    ancestors.push_back({indent, w.id});
    windows.push_back(std::move(w));
  }
  return windows;
}

std::vector<XWindow> TopLevelWindows() {
  std::vector<XWindow> all = WindowTree("root");
  std::vector<XWindow> top;
  // The first entry has an empty parent, so it is never moved from and its id stays valid for
  // every comparison.
  for (XWindow& w : all) {
    if (!all.empty() && w.parent == all.front().id) top.push_back(std::move(w));
  }
  return top;
}

// A window that has vanished makes xwininfo fail, which counts as not viewable, so polling code
// need not handle it.
bool IsViewable(const std::string& id) {
  const CommandResult result = RunTool({"xwininfo", "-id", id});
  return result.exitCode == 0 && result.out.find("Map State: IsViewable") != std::string::npos;
}

TrayHost::TrayHost() : folder_("trayer") {
  host_.emplace(std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right"},
                BackgroundProcess::Options{folder_.path() / "trayer.log", -1});
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero wait only looks whether trayer has already ended; if so, waiting longer is pointless.
    if (host_->WaitFor(0ms)) break;
    for (const XWindow& w : TopLevelWindows()) {
      // The window can exist before it is mapped, so the name alone does not show that the panel
      // is ready.
      if (w.name == "panel" && IsViewable(w.id)) {
        panel_ = w.id;
        return;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  host_.reset();
  throw std::runtime_error("trayer did not map its panel: " + FileText(folder_.path() / "trayer.log"));
}

TrayHost::~TrayHost() { host_.reset(); }

std::optional<Rgb> SamplePixel(const std::string& windowId, int x, int y) {
  // Crops a single pixel and prints it as text; depth 8 keeps each channel within 0 to 255, so the
  // sample line below becomes Rgb{214, 40, 40}.
  const CommandResult result = RunTool({"import", "-window", windowId, "-crop",
                                        "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
  // "0,0: (214,40,40)  #D62828  srgb(214,40,40)"
  static const std::regex kPixel(R"(0,0: \((\d+),(\d+),(\d+))");
  std::smatch m;
  if (result.exitCode != 0 || !std::regex_search(result.out, m, kPixel)) return std::nullopt;
  return Rgb{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

void SaveScreenshot(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  const CommandResult result = RunTool({"import", "-window", "root", file.string()});
  if (result.exitCode != 0) throw std::runtime_error("import failed: " + result.err);
}

void Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult result = RunTool(argv);
  if (result.exitCode != 0) throw std::runtime_error("xdotool failed: " + result.err);
}

}  // namespace testbed
