// The service manager stand-in's command line for the service tests (SCMCTL_PATH is the test
// target's compile definition). A function only; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "testbed/process/run_command.h"

namespace service_test {

// scmctl with `args`; the service it starts inherits SIGPIPE's default action, not this process's
// (the stand-in ignores it here).
inline testbed::CommandResult Scmctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"env", "--default-signal=PIPE", SCMCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return testbed::RunProgram(argv);
}

}  // namespace service_test
