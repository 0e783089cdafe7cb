#include "standin_process.h"

#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "control_client.h"

namespace testbed {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 50ms;
// 600 waits of 50 ms make the 30 s; the two constants and the error text in Start must change
// together.
constexpr int kPolls = 600;  // 30 s

// "<key> <value>" lines; the value is the rest of the line, so a path may hold blanks.
StandInProcess::Ports ReadPorts(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const std::size_t blank = line.find(' ');
    if (blank != std::string::npos) values[line.substr(0, blank)] = line.substr(blank + 1);
  }
  // Both of these ports are required. A missing endpoint port becomes 0 and a missing ca an empty
  // path.
  if (!values.count("manager-port") || !values.count("agent-port")) {
    throw std::runtime_error("the stand-in's ports file " + file.string() + " lacks a port");
  }
  const int endpoint = values.count("endpoint-port") ? std::stoi(values["endpoint-port"]) : 0;
  return {std::stoi(values["manager-port"]), std::stoi(values["agent-port"]), endpoint, values["ca"]};
}

}  // namespace

StandInProcess::StandInProcess(std::filesystem::path executable, std::filesystem::path folder,
                               std::filesystem::path script, std::filesystem::path output)
    : executable_(std::move(executable)),
      folder_(std::move(folder)),
      script_(std::move(script)),
      output_(std::move(output)) {}

StandInProcess::~StandInProcess() { Stop(); }

const StandInProcess::Ports& StandInProcess::Start() {
  // A second Start while a child is held launches nothing and returns the ports already read.
  if (child_) return ports_;
  const std::filesystem::path portsFile = folder_ / "ports";
  std::filesystem::create_directories(folder_);
  // Must happen before the launch, or the polling would take an earlier run's ports for this
  // child's.
  std::filesystem::remove(portsFile);
  std::vector<std::string> args{executable_.string(), "--state-dir", StateDir().string(), "--ports-file",
                                portsFile.string()};
  if (!script_.empty()) args.insert(args.end(), {"--script", script_.string()});
  BackgroundProcess::Options options;
  options.output = output_;
  child_.emplace(args, options);  // throws std::runtime_error when it cannot start
  for (int i = 0; i < kPolls; ++i) {
    // The child writes the file whole and renames it into place.
    if (std::filesystem::exists(portsFile)) {
      ports_ = ReadPorts(portsFile);
      return ports_;
    }
    // This wait is also the pause between two looks for the file, so an early exit is noticed
    // without sitting out the full time.
    if (const std::optional<int> exitCode = child_->WaitFor(kPoll)) {
      child_.reset();
      throw std::runtime_error("the stand-in ended before listening, exit code " + std::to_string(*exitCode));
    }
  }
  // Ends the child before throwing, so a failed start leaves no process behind.
  Stop();
  throw std::runtime_error("the stand-in wrote no ports within 30 s");
}

std::string StandInProcess::Send(const std::string& directive) {
  if (!child_) throw std::runtime_error("the stand-in is not running");
  std::string answer = SendControlDirective(StateDir(), directive);
  if (answer != "ok") throw std::runtime_error(answer);
  return answer;
}

int StandInProcess::Stop() {
  if (!child_) return -1;
  const int exitCode = child_->Stop();
  child_.reset();
  return exitCode;
}

}  // namespace testbed
