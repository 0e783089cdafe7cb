// Zirovad.exe: the changed clusters of a volume between two of its snapshots (see zirovad_entry.h).
#include "Zirovad/zirovad_entry.h"
#include "common/service/command_line.h"

int main(int argc, char** argv) {
  WideArguments wide(argc, argv);
  return zirovad::ZirovadEntry(wide.argc(), wide.argv());
}
