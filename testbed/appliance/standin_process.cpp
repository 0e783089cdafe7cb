#include "standin_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testbed {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 50ms;
constexpr int kPolls = 600;  // 30 s

// The exit code of a wait status; -1 for a child ended by a signal.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// "<key> <value>" lines; the value is the rest of the line, so a path may hold blanks.
StandInProcess::Ports ReadPorts(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const std::size_t blank = line.find(' ');
    if (blank != std::string::npos) values[line.substr(0, blank)] = line.substr(blank + 1);
  }
  if (!values.count("manager-port") || !values.count("agent-port")) {
    throw std::runtime_error("the stand-in's ports file " + file.string() + " lacks a port");
  }
  const int endpoint = values.count("endpoint-port") ? std::stoi(values["endpoint-port"]) : 0;
  return {std::stoi(values["manager-port"]), std::stoi(values["agent-port"]), endpoint, values["ca"]};
}

}  // namespace

StandInProcess::StandInProcess(std::filesystem::path executable, std::filesystem::path folder,
                               std::filesystem::path script)
    : executable_(std::move(executable)), folder_(std::move(folder)), script_(std::move(script)) {}

StandInProcess::~StandInProcess() { Stop(); }

const StandInProcess::Ports& StandInProcess::Start() {
  if (child_ > 0) return ports_;
  const std::filesystem::path portsFile = folder_ / "ports";
  std::filesystem::create_directories(folder_);
  std::filesystem::remove(portsFile);
  std::vector<std::string> args{executable_.string(), "--state-dir", (folder_ / "state").string(), "--ports-file",
                                portsFile.string()};
  if (!script_.empty()) args.insert(args.end(), {"--script", script_.string()});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The child starts with no signal blocked, whatever the test's threads block.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int error = posix_spawn(&child_, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    child_ = -1;
    throw std::runtime_error("cannot start " + executable_.string());
  }
  for (int i = 0; i < kPolls; ++i) {
    // The child writes the file whole and renames it into place.
    if (std::filesystem::exists(portsFile)) {
      ports_ = ReadPorts(portsFile);
      return ports_;
    }
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) == child_) {
      child_ = -1;
      throw std::runtime_error("the stand-in ended before listening, exit code " + std::to_string(ExitCode(status)));
    }
    std::this_thread::sleep_for(kPoll);
  }
  Stop();
  throw std::runtime_error("the stand-in wrote no ports within 30 s");
}

int StandInProcess::Stop() {
  if (child_ <= 0) return -1;
  kill(child_, SIGTERM);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < kPolls && done == 0; ++i) {
    done = waitpid(child_, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(kPoll);
  }
  if (done == 0) {
    kill(child_, SIGKILL);
    done = waitpid(child_, &status, 0);
  }
  child_ = -1;
  return done > 0 ? ExitCode(status) : -1;
}

}  // namespace testbed
