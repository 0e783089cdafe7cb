// Pridd: the updater service program.
#include "common/service/command_line.h"
#include "updater/pridd.h"

int main(int argc, char** argv) {
  WideArguments args(argc, argv);
  return UpdaterProgramMain(args.argc(), args.argv());
}
