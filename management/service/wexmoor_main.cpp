// Wexmoor, the management service program.
#include <signal.h>

#include "common/service/command_line.h"
#include "management/dispatcher/default_handlers.h"
#include "management/service/management_program.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a peer that goes away fails the call instead of ending the process
  WideArguments arguments(argc, argv);
  return ManagementProgramMain(arguments.argc(), arguments.argv(), DefaultWorkItemHandlers());
}
