// Dezudov's entry: the toolkit's assertions off and its own log at informational level, then the
// toolkit's entry, which makes the application through CreateDezudovApp and runs its start-up.
#include <wx/app.h>
#include <wx/debug.h>
#include <wx/log.h>

#include "tray/src/dezudov_app.h"

namespace {

const wxAppInitializer kDezudovAppInitializer(CreateDezudovApp);

}  // namespace

int main(int argc, char** argv) {
  wxDisableAsserts();
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
