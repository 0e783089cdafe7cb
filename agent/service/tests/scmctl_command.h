// The service manager stand-in's command line for the service tests (SCMCTL_PATH is the test
// target's compile definition) and a running service's process id. Functions only; safe from any
// thread.
#pragma once

#include <string>
#include <vector>

#include "testbed/process/run_command.h"
#include "winsim/scm/scm.h"

namespace service_test {

// scmctl with `args`; the service it starts inherits SIGPIPE's default action, not this process's
// (the stand-in ignores it here).
inline testbed::CommandResult Scmctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"env", "--default-signal=PIPE", SCMCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return testbed::RunProgram(argv);
}

// The process id of the service `name` while it runs; 0 when it does not run.
inline int RunningServicePid(const wchar_t* name) {
  namespace scm = winsim::scm;
  scm::Manager manager;
  scm::Service service;
  if (scm::OpenSCManager(scm::kManagerConnect, &manager) != 0) return 0;
  if (scm::OpenService(manager, name, scm::kServiceQueryStatus, &service) != 0) return 0;
  scm::ServiceStatus status;
  if (scm::QueryServiceStatus(service, &status) != 0 || status.currentState != scm::kRunning) return 0;
  return scm::ServiceProcessId(service);
}

}  // namespace service_test
