// eventctl: sets a named event of the machine under WINSIM_ROOT, as another process would.
#include <string>
#include <vector>

#include "winsim/cli/command_line.h"
#include "winsim/sync/machine_event.h"
#include "winsim/text/utf.h"

namespace {

namespace cli = winsim::cli;

const cli::Tool kTool("eventctl",
                      "usage: eventctl set <event name>\n"
                      "Sets the named event (for example Global\\ManagementEventTrigger) that a process of the\n"
                      "machine holds. Exit code 0 when set, 1 when no process holds it or it cannot be set, 2 for\n"
                      "a bad command line.\n");

int Run(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "set") return kTool.BadCommandLine("expected: set <event name>");
  // Comes before the set, which looks for the event's FIFO in this machine's events folder.
  if (!kTool.PrepareMachineRoot()) return cli::kExitFailure;
  // This process holds no event itself, so the set travels as one byte through the FIFO; with no
  // reader there it gives kErrorFileNotFound.
  if (winsim::WinError error = winsim::SetMachineEvent(winsim::Utf8ToWide(args[1]))) {
    return kTool.FailWin32("set " + args[1], error);
  }
  // The byte was written, or the FIFO was already full of unread ones; the listener may not have
  // set the event yet.
  return cli::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Run); }
