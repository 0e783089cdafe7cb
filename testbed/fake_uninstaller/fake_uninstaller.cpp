// The stand-in for the agent's uninstaller: writes its process id, its session id and each argument
// (program name left out) on lines of their own to <machine root>/fake-uninstaller/argv.txt, then
// lingers until <machine root>/fake-uninstaller/release exists (at most 60 s), so a test sees it still
// running after its starter went on. Exit code 0.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "winsim/paths/machine_root.h"

int main(int argc, char** argv) {
  const std::filesystem::path folder = winsim::StateDir("fake-uninstaller");
  {
    std::ofstream out(folder / "argv.tmp", std::ios::trunc);
    out << "pid=" << ::getpid() << "\nsid=" << ::getsid(0) << "\n";
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  }
  std::filesystem::rename(folder / "argv.tmp", folder / "argv.txt");  // whole when seen
  for (int i = 0; i < 600 && !std::filesystem::exists(folder / "release"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
