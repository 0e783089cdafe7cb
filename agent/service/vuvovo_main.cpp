// Vuvovo: the agent service program.
#include <signal.h>

#include "agent/service/vuvovo.h"
#include "common/service/command_line.h"

int main(int argc, char** argv) {
  // An appliance that goes away mid-write fails the call instead of ending the service.
  signal(SIGPIPE, SIG_IGN);
  WideArguments args(argc, argv);
  return ServiceProgramMain(args.argc(), args.argv());
}
