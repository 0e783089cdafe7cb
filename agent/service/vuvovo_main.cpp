// Vuvovo: the agent service program.
#include "agent/service/vuvovo.h"
#include "common/service/command_line.h"

int main(int argc, char** argv) {
  WideArguments args(argc, argv);
  return ServiceProgramMain(args.argc(), args.argv());
}
