// The first argument of a service program (-install, /REMOVE, -debug=5000, ...) and the wide argument
// vector the program entries take. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class ServiceCommand { kService, kInstall, kRemove, kInteractive, kDebug, kUsage };

struct ServiceCommandLine {
  ServiceCommand command = ServiceCommand::kService;
  // -debug=<ms>: how long the debug session runs; 0 (also for no "=", nothing after it or no number)
  // means without end.
  std::uint32_t debugMilliseconds = 0;
};

// An option begins with '-' or '/' and is compared, lower-cased, after that character: "install",
// "remove" and "interactive" exactly, "debug" as a prefix; any other option asks for the usage text.
// Without an option the program runs as the service.
ServiceCommandLine ParseServiceCommandLine(int argc, wchar_t** argv);

// The program's arguments as wide texts (an argument that is not UTF-8 becomes empty), and the
// vector of pointers into them, null-terminated, that a wide entry takes.
class WideArguments {
 public:
  WideArguments(int argc, char** argv);
  int argc() const { return static_cast<int>(texts_.size()); }
  wchar_t** argv() { return pointers_.data(); }

 private:
  std::vector<std::wstring> texts_;
  std::vector<wchar_t*> pointers_;
};
