// DezudovApp: the tray application object. Start-up decides from the configuration whether Dezudov
// runs at all, sets up its log and creates the hidden dialog that owns the icon and the monitor.
// Used on the GUI thread only.
#pragma once

#include <wx/app.h>

class AgentDialog;

class DezudovApp : public wxApp {
 public:
  // False ends the program at once: not enabled, or the toolkit's own start-up declined.
  bool OnInit() override;

 private:
  AgentDialog* dialog_ = nullptr;  // a top-level window: the toolkit destroys it
};

// The application creator the entry registers with the toolkit.
wxAppConsole* CreateDezudovApp();
