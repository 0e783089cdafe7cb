/*
 * Folds each message of a handler into one running result and the log, and looks up the optional
 * text parameters of a work item.
 */
#include "management/handlers/work_item_result.h"

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"

void SetWorkItemResultMessage(const std::string& text, std::int32_t code, rezeze::WORK_ITEM_RESULT& result,
                              bool isInfo) {
  // Chosen once, before either field grows, so both get the same suffix.
  const std::string appended = result.info_msg.empty() ? text : " " + text;
  CLogManager& log = CLogManager::GetInstance();
  // Handler texts may carry what a peer or a tool said.
  if (isInfo) log.LogInfo(kLogToFile, L"%S\r\n", voduzo::EscapeOutsideText(text));
  else log.LogError(kLogToFile, L"%S\r\n", voduzo::EscapeOutsideText(text));
  // A code of 0 leaves the field open for a later failure.
  if (result.result_code == 0) result.result_code = code;
  result.report += appended;
  result.info_msg += appended;
}

std::optional<std::string> FindWorkItemParam(const rezeze::WORK_ITEM& item, const std::string& name) {
  const auto it = item.params.find(name);
  if (it == item.params.end()) return std::nullopt;
  return it->second;
}

std::string GetWorkItemParam(const rezeze::WORK_ITEM& item, const std::string& name) {
  // An absent parameter and one present but empty look alike here.
  return FindWorkItemParam(item, name).value_or("");
}
