// voduzo-run-work-item TYPE UUID [KEY=VALUE ...]
// Runs one work item through its handler here, as the management service would: RUN_ANALYSIS_TOOL
// (1), UPDATE_REZEZE_CONFIG (4) or MIGRATION (6), by name or number. It works on the settings beside
// the executable (rezeze.cfg, permid.cfg, lc_config.cfg) and stops and starts the agent service
// through the service manager like the service does. The result record is printed in its text form
// (the local cache password shown as "redacted", the archive as its size) and the exit status is 0;
// a type it does not run gives 1, a bad command line 2. The details go to management.log beside it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "management/context/management_context.h"
#include "management/handlers/analysis_tool.h"
#include "management/handlers/config_update.h"
#include "management/handlers/migration.h"
#include "protocol/record_text.h"
#include "winsim/cli/command_line.h"

namespace {

constexpr char kName[] = "voduzo-run-work-item";

// A type by its name or its number; false for text that is neither.
bool ParseType(const std::string& text, rezeze::WorkItemType::type* type) {
  for (const auto& [value, name] : rezeze::_WorkItemType_VALUES_TO_NAMES) {
    if (text == name || text == std::to_string(value)) {
      *type = static_cast<rezeze::WorkItemType::type>(value);
      return true;
    }
  }
  return false;
}

int Run(const rezeze::WORK_ITEM& item) {
  WorkItemCompleted result(item);
  switch (item.job_type) {
    case rezeze::WorkItemType::RUN_ANALYSIS_TOOL: RunAnalysisTool(item, result); break;
    case rezeze::WorkItemType::UPDATE_REZEZE_CONFIG: UpdateAgentConfiguration(item, result); break;
    case rezeze::WorkItemType::MIGRATION: MigrateProtectedSystem(item, result); break;
    default:
      std::fprintf(stderr, "%s: work items of type %d are not run by this command\n", kName,
                   static_cast<int>(item.job_type));
      return 1;
  }
  std::printf("%s\n", voduzo::EscapeOutsideText(rezeze::DescribeWorkItemResult(result)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const winsim::cli::Tool tool(kName,
                               "usage: voduzo-run-work-item TYPE UUID [KEY=VALUE ...]\n"
                               "Runs one work item through its handler on the settings beside this program, as the\n"
                               "management service would, and prints the result record. TYPE: RUN_ANALYSIS_TOOL (1),\n"
                               "UPDATE_REZEZE_CONFIG (4) or MIGRATION (6), by name or number.\n");
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    if (args.size() < 2) return tool.BadCommandLine("a TYPE and a UUID are wanted");
    rezeze::WORK_ITEM item;
    rezeze::WorkItemType::type type{};
    if (!ParseType(args[0], &type)) return tool.BadCommandLine("not a work item type: " + args[0]);
    item.job_type = type;
    item.job_uuid = args[1];
    for (std::size_t i = 2; i < args.size(); ++i) {
      const std::size_t equals = args[i].find('=');
      if (equals == std::string::npos || equals == 0) return tool.BadCommandLine("not a KEY=VALUE parameter: " + args[i]);
      item.params[args[i].substr(0, equals)] = args[i].substr(equals + 1);
    }
    signal(SIGPIPE, SIG_IGN);
    CLogManager& log = CLogManager::GetInstance();
    log.SelectChannel(kChannelManagement);
    log.EnableFileLog();
    try {
      return Run(item);
    } catch (const std::exception& e) {
      return tool.Fail("unexpected error: " + voduzo::EscapeOutsideText(e.what()));
    }
  });
}
