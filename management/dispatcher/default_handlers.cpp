/*
 * Fills the four slots of the table from which CDispatcher picks a handler by item type.
 */
#include "management/dispatcher/default_handlers.h"

#include "management/handlers/analysis_tool.h"
#include "management/handlers/config_update.h"
#include "management/handlers/migration.h"

WorkItemHandlers DefaultWorkItemHandlers() {
  WorkItemHandlers handlers;
  handlers.runAnalysisTool = [](const rezeze::WORK_ITEM& item, rezeze::WORK_ITEM_RESULT& result) {
    return RunAnalysisTool(item, result);
  };
  handlers.updateAgentConfiguration = UpdateAgentConfiguration;
  // The uninstall needs nothing from the item, so the lambda drops it and hands on the result
  // alone.
  handlers.uninstallAgent = [](const rezeze::WORK_ITEM&, rezeze::WORK_ITEM_RESULT& result) {
    return UninstallAgent(result);
  };
  handlers.migrateProtectedSystem = MigrateProtectedSystem;
  return handlers;
}
