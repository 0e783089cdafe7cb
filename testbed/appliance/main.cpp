// appliance-standin --state-dir <folder> [--script <file>] [--ports-file <file>]
// appliance-standin --send <state folder> <directive>...
// Serves the appliance services on loopback until SIGINT or SIGTERM, taking control directives on
// the socket "control" in its state folder (control_channel.h). Once listening it prints, and
// writes to the ports file when given (replaced whole, so a reader never sees half of it):
//   manager-port <n>
//   agent-port <n>
//   endpoint-port <n>                      (when the script asks for the management service)
//   ca <path of the CA certificate>        (when it made its own certificates)
// The ports file's place is tried before anything listens; a failure leaves no file behind.
// --send gives one directive (its words joined by blanks) to the stand-in serving that state folder
// and exits 0 when it answered "ok", else 1 with the answer or the failure on stderr.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "appliance.h"
#include "control_channel.h"
#include "control_client.h"
#include "script_file.h"
#include "winsim/cli/command_line.h"
#include "winsim/files/unique_fd.h"

namespace {

namespace fs = std::filesystem;
namespace cli = winsim::cli;

const cli::Tool kTool("appliance-standin",
                      "usage: appliance-standin --state-dir <folder> [--script <file>] [--ports-file <file>]\n"
                      "       appliance-standin --send <state folder> <directive>...\n"
                      "Serves the appliance's services on loopback until SIGINT or SIGTERM and prints its ports\n"
                      "(also into the ports file, replaced whole). Exit code 0 after a signal, 1 on a failure,\n"
                      "2 for a bad command line. --send gives a serving stand-in one control directive: exit\n"
                      "code 0 when it answered \"ok\", else 1 with its answer on stderr.\n");

// The ports file's stand-in while the appliance starts: made empty before anything listens, so a
// place that cannot be written fails the start at once; removed again unless Commit renamed it.
class PortsFile {
 public:
  explicit PortsFile(fs::path path) : path_(std::move(path)), partial_(path_.string() + ".partial") {}
  ~PortsFile() {
    if (opened_) ::unlink(partial_.c_str());
  }

  // Empty when the place is usable, else the cause.
  std::string Open() {
    std::error_code error;
    if (fs::is_directory(path_, error)) return "the ports file " + path_.string() + " is a folder";
    fd_ = winsim::UniqueFd(::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd_.valid()) return "cannot write the ports file " + partial_.string() + ": " + std::strerror(errno);
    opened_ = true;
    return {};
  }

  // Empty when the text is in place under the final name, else the cause.
  std::string Commit(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "cannot write the ports file " + partial_.string() + ": " + std::strerror(errno);
      done += static_cast<size_t>(n);
    }
    fd_ = winsim::UniqueFd();
    if (::rename(partial_.c_str(), path_.c_str()) != 0)
      return "cannot rename " + partial_.string() + " to " + path_.string() + ": " + std::strerror(errno);
    opened_ = false;
    return {};
  }

 private:
  fs::path path_, partial_;
  winsim::UniqueFd fd_;
  bool opened_ = false;
};

int Send(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[1].empty()) return kTool.BadCommandLine("--send needs a state folder and a directive");
  std::string directive;
  for (size_t i = 2; i < args.size(); ++i) directive += (i > 2 ? " " : "") + args[i];
  try {
    const std::string answer = testbed::SendControlDirective(args[1], directive);
    return answer == "ok" ? cli::kExitSuccess : kTool.Fail(answer);
  } catch (const std::runtime_error& e) {
    return kTool.Fail(e.what());
  }
}

int Run(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "--send") return Send(args);
  fs::path stateDir, scriptFile, portsFile;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& arg = args[i];
    if (arg != "--state-dir" && arg != "--script" && arg != "--ports-file")
      return kTool.BadCommandLine("unknown option: " + arg);
    if (i + 1 >= args.size() || args[i + 1].empty()) return kTool.BadCommandLine(arg + " needs a value");
    (arg == "--state-dir" ? stateDir : arg == "--script" ? scriptFile : portsFile) = args[i + 1];
  }
  if (stateDir.empty()) return kTool.BadCommandLine("--state-dir is required");
  std::error_code error;
  if (!scriptFile.empty() && fs::is_directory(scriptFile, error))
    return kTool.Fail("the script " + scriptFile.string() + " is a folder");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
  signal(SIGPIPE, SIG_IGN);

  std::optional<PortsFile> ports;
  if (!portsFile.empty()) {
    ports.emplace(portsFile);
    if (std::string cause = ports->Open(); !cause.empty()) return kTool.Fail(cause);
  }
  testbed::ApplianceOptions defaults;
  defaults.stateDir = stateDir;
  testbed::ApplianceScript script = scriptFile.empty() ? testbed::ApplianceScript{defaults, {}, false}
                                                       : testbed::LoadApplianceScript(scriptFile, defaults);
  testbed::ApplianceStandIn appliance(script.options);
  for (const auto& action : script.actions) action(appliance);
  appliance.Start();
  if (script.down) appliance.SetDown(true);
  if (script.agentDown) appliance.SetAgentDown(true);
  const testbed::ControlChannel control(appliance, stateDir);

  std::string text = "manager-port " + std::to_string(appliance.ManagerPort()) + "\nagent-port " +
                     std::to_string(appliance.AgentPort()) + "\n";
  if (appliance.EndpointPort() != 0) text += "endpoint-port " + std::to_string(appliance.EndpointPort()) + "\n";
  if (appliance.Pki()) text += "ca " + appliance.Pki()->caCert.string() + "\n";
  if (ports) {
    if (std::string cause = ports->Commit(text); !cause.empty()) {
      appliance.Stop();
      return kTool.Fail(cause);
    }
  }
  std::cout << text << std::flush;

  int received = 0;
  sigwait(&signals, &received);
  appliance.Stop();
  return cli::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Run); }
