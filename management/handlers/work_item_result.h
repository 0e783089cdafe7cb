// How a work item handler records its outcome in the result that goes back to the appliance: the
// result codes and SetWorkItemResultMessage. Each handler works on its own result; the functions
// touch only what they are given and the log, and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rezeze_types.h"

// The result_code a handler leaves; 0 when nothing was set. RUN_ANALYSIS_TOOL reports the tool's
// own exit code in place of these.
enum WorkItemResultCode : std::int32_t {
  kWorkItemSuccess = 0,
  kWorkItemConfigLoadFailed = 1,     // rezeze.cfg or permid.cfg; DELETE_AGENT: no or failed uninstaller
  kWorkItemConfigWriteFailed = 2,    // RUN_ANALYSIS_TOOL: the tool or its results folder is missing
  kWorkItemServiceControlFailed = 3,  // the agent service could not be stopped or started
  kWorkItemLocalCacheUnsupported = 4,
  kWorkItemCredentialsRejected = 5,
  kWorkItemInvalidMigration = 6,
};

// Logs `text` (INFO when isInfo, else ERROR), keeps `code` unless the result has a non-zero code
// already, and appends the text to report and info_msg, after one blank when info_msg has text.
void SetWorkItemResultMessage(const std::string& text, std::int32_t code, rezeze::WORK_ITEM_RESULT& result,
                              bool isInfo);

// The item's parameter `name`: none when absent; GetWorkItemParam gives the empty text then.
std::optional<std::string> FindWorkItemParam(const rezeze::WORK_ITEM& item, const std::string& name);
std::string GetWorkItemParam(const rezeze::WORK_ITEM& item, const std::string& name);
