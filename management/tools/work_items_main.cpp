// voduzo-work-items
// Asks the appliance's management service for this machine's waiting work items, the way the
// management service polls, and prints each in its text form on a line of its own (the local cache
// password shown as "redacted"). It works on the settings beside the executable: rezeze.cfg (SERVER,
// PORT, GUID), permid.cfg (PERMID, unless the machine works with an appliance) and the trusted
// certificates in certs/. The items are handed out as to the service, which will not get them again.
// Exit 0 after the items (none printed when none wait); any failure gives one line on standard error
// and exit 1 (2 for a bad command line). The details go to management.log beside the executable.
#include <signal.h>
#include <thrift/Thrift.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "management/context/management_context.h"
#include "protocol/connection/connection_settings.h"
#include "protocol/record_text.h"
#include "winsim/cli/command_line.h"

namespace {

constexpr char kName[] = "voduzo-work-items";

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kName, message.c_str());
  return 1;
}

int PrintWorkItems() {
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelManagement);
  log.EnableFileLog();
  LogTransportDiagnostics();
  const std::string folder = WideToUtf8(GetModuleDirectory());
  const std::string details = " (details in " + folder + "management.log)";

  ManagementContext context;
  if (!context.loaded()) {
    return Fail("the settings in " + folder + "rezeze.cfg are not complete: SERVER, PORT and GUID, and a PERMID in " +
                folder + "permid.cfg unless the machine works with an appliance");
  }
  const std::optional<ApplianceSettings> settings = context.GetApplianceSettings();
  if (!settings) return Fail("the settings could not be read" + details);
  const std::optional<ConnectionSettings> connection =
      MakeConnectionSettings(settings->server, settings->port, settings->useSelfSigned);
  if (!connection) return Fail("the trusted certificates in " + folder + "certs cannot be used" + details);
  const std::string where = voduzo::EscapeOutsideText(settings->server) + ":" + std::to_string(settings->port);
  std::shared_ptr<rezeze::EndpointManagerClient> client = connection->CreateEndpointManagerClient();
  if (!client) return Fail("cannot reach the management service at " + where + details);

  std::vector<rezeze::WORK_ITEM> items;
  try {
    client->get_work_items(items, settings->permId, context.GetGuidText());
  } catch (const rezeze::InvalidOperation& e) {
    return Fail("the appliance refused: " + voduzo::EscapeOutsideText(e.Why) + " (" + std::to_string(e.What) + ")");
  } catch (const apache::thrift::TException& e) {
    return Fail("the call to " + where + " failed: " + voduzo::EscapeOutsideText(e.what()));
  }
  log.LogInfo(kLogToFile, L"Got work items from appliance: %ld. \r\n", static_cast<long>(items.size()));
  for (const rezeze::WORK_ITEM& item : items)
    std::printf("%s\n", voduzo::EscapeOutsideText(rezeze::DescribeWorkItem(item)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const winsim::cli::Tool tool(kName,
                               "usage: voduzo-work-items\n"
                               "Prints the management work items waiting for this machine, one a line, from the appliance\n"
                               "that the rezeze.cfg beside this program names. The items are handed out as to the\n"
                               "management service, which will not get them again.\n");
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    if (!args.empty()) return tool.BadCommandLine("unknown argument " + args[0]);
    signal(SIGPIPE, SIG_IGN);  // a peer that goes away fails the call instead of ending the process
    try {
      return PrintWorkItems();
    } catch (const std::exception& e) {
      return Fail(std::string("unexpected error: ") + voduzo::EscapeOutsideText(e.what()));
    }
  });
}
