/*
 * Replaces the raw failure text of a backup run with prepared wording by trying regular
 * expressions in table order and taking the first that fits. Rule fills one entry, BuildRules puts
 * the entries in order, and LogTranslationRules holds the finished table for the whole process.
 * Translate walks that table, skips rules meant for the other kind of run, copies the hit's
 * translation and lets an optional hook refine the copy. AppendErrorDetail is the hook for general
 * disk read errors. An exception while matching or refining is logged, and the caller gets the raw
 * text back.
 */
#include "agent/cycle/log_translator.h"

#include <exception>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "common/util/text_helpers.h"

namespace {

// With no_except a pattern that does not compile sets the expression's status instead of raising,
// so one bad rule cannot stop the table from being built; Translate checks that status. mod_s lets
// ".*" run across line ends in a failure text of several lines.
constexpr boost::regex::flag_type kRuleSyntax =
    boost::regex::perl | boost::regex::icase | boost::regex::mod_s | boost::regex::no_except;

// A rule whose wide message equals its message, at the error level, with a notification.
TranslationRule Rule(const char* pattern, TranslationScope scope, const char* message, std::uint16_t eventId,
                     const wchar_t* title, const wchar_t* text,
                     std::function<bool(TranslatedMessage&, const std::string&)> postProcess = {}) {
  TranslationRule rule;
  rule.pattern = boost::regex(pattern, kRuleSyntax);
  rule.scope = scope;
  rule.translation.level = kTranslationError;
  rule.translation.message = message;
  rule.translation.wideMessage = Utf8ToWide(message);
  rule.translation.notification = TranslatedNotification{eventId, title, text};
  rule.postProcess = std::move(postProcess);
  return rule;
}

std::vector<TranslationRule> BuildRules() {
  using Scope = TranslationScope;
  std::vector<TranslationRule> rules;
  rules.push_back(Rule("no space left on device", Scope::Always,
                       "Failed Backup - Could not send data, server storage pool is full", 507,
                       L"Failed Backup - Could not send data, server storage pool is full",
                       L"Failed Backup - Could not send data, server reports that the storage pool is full."));
  rules.push_back(Rule("Backup status check on appliance failed", Scope::Always,
                       "Failed Backup - Backup Integrity Check on Server has Failed (data will be resent on next backup)",
                       508, L"Failed Backup - Backup Integrity Check on Server has Failed",
                       L"Failed Backup - Backup Integrity Check on Server has Failed. Data will be sent gain on the "
                       L"next backup."));
  rules.push_back(Rule("Snapshot creation.*failed.*snapshotDetails.txt doesn't exist", Scope::WhenResuming,
                       "Failed Backup - Could not resume backup (snapshotDetails.txt not found)", 504,
                       L"Failed Backup - Could not resume backup",
                       L"Failed Backup - Could not resume previously running backup. (snapshotDetails.txt not found)"));
  rules.push_back(Rule("Snapshot creation.*failed.*(.*There aren't any snapshots in this system.*|.*Not all required "
                       "snapshots present in system.*)",
                       Scope::WhenResuming, "Failed Backup - Could not resume backup (previous snapshot not found)", 505,
                       L"Failed Backup - Could not resume backup",
                       L"Failed Backup - Could not resume backup (One or more snapshots from the previous backup were "
                       L"not found)"));
  rules.push_back(Rule(": could not open snapshot :", Scope::WhenResuming,
                       "Failed Backup - Could not resume backup (could not open snapshot to continue backup)", 506,
                       L"Failed Backup - Could not resume backup",
                       L"Failed Backup - Could not resume backup (could not open one or more snapshots required to "
                       L"continue backup)"));
  // Must stay ahead of the general "Get queued completion failed" rule below. A text with error
  // code 21 matches both and the first hit wins, so it gives event 502; in the other order it
  // would give 503. The parentheses only form a group and are not looked for in the text.
  rules.push_back(Rule(".*Get queued completion failed:.*(Error code 21, Error message The device is not ready).*",
                       Scope::Always,
                       "Failed Backup - Error reading data from disk, one or more snapshots have been deleted during "
                       "backup (Error code 21, Error message The device is not ready)",
                       502, L"Failed Backup - Error reading data from disk",
                       L"Failed Backup - Error reading data from disk, one or more snapshots have been deleted during "
                       L"backup (Error code 21, Error message The device is not ready)"));
  rules.push_back(Rule(".*Get queued completion failed:.*", Scope::Always,
                       "Failed Backup - Error reading data from disk during backup", 503,
                       L"Failed Backup - Error reading data from disk during backup",
                       L"Failed Backup - Error reading data from disk during backup", LogTranslator::AppendErrorDetail));
  return rules;
}

bool InScope(TranslationScope scope, bool resuming) {
  switch (scope) {
    case TranslationScope::WhenNotResuming: return !resuming;
    case TranslationScope::WhenResuming: return resuming;
    case TranslationScope::Always: return true;
  }
  // Reached only for a value outside the enumeration; a rule with such a scope is skipped.
  return false;
}

// Leaves the level at 0 and both optional parts empty, so there is no wide message and no
// notification to pass on.
TranslatedMessage Untranslated(const std::string& raw) {
  TranslatedMessage result;
  result.message = raw;
  return result;
}

void LogFailure(const std::string& raw, const char* error) {
  CLogManager::GetInstance().LogError(kLogToFile, L"Log message translation failed. Message: %S. Error: %S\r\n",
                                      voduzo::EscapeOutsideText(raw), voduzo::EscapeOutsideText(error));
}

}  // namespace

const std::vector<TranslationRule>& LogTranslationRules() {
  // Built by the first caller, while other threads that arrive meanwhile wait; if building raises,
  // the next call tries again.
  static const std::vector<TranslationRule> rules = BuildRules();
  return rules;
}

TranslatedMessage LogTranslator::Translate(bool resuming, const std::string& raw,
                                           const std::vector<TranslationRule>& rules) {
  try {
    for (const TranslationRule& rule : rules) {
      if (!InScope(rule.scope, resuming)) continue;
      // Searching with an unusable expression raises, which would end the loop and keep the later
      // rules from being tried.
      if (rule.pattern.status() != 0 || rule.pattern.empty()) continue;  // a faulty pattern never matches
      if (!boost::regex_search(raw, rule.pattern)) continue;
      // The table is shared and constant, so the hook works on a copy. Its return value is not
      // used: a hook that found nothing to add still leaves a valid translation. If it raises, the
      // copy is dropped and the raw text is returned.
      TranslatedMessage result = rule.translation;
      if (rule.postProcess) rule.postProcess(result, raw);
      return result;
    }
  } catch (const std::exception& e) {
    LogFailure(raw, e.what());
  } catch (...) {
    LogFailure(raw, "unknown error");
  }
  return Untranslated(raw);
}

bool LogTranslator::AppendErrorDetail(TranslatedMessage& translation, const std::string& raw) {
  // The greedy ".*" in front makes the group start at the last detail in the text, and the group
  // itself then runs to the end. For example, "read: Error code 5, Error message Access is
  // denied.\r\n" adds " (Error code 5, Error message Access is denied.)". Unlike the rules, this
  // pattern is case-sensitive.
  static const boost::regex kDetail(".*(Error code .*, Error message .*).*", boost::regex::perl | boost::regex::mod_s);
  boost::smatch match;
  if (!boost::regex_search(raw, match, kDetail) || !match[1].matched) return false;
  std::string detail = match[1].str();
  TrimString(detail);
  const std::wstring wideDetail = Utf8ToWide(detail);  // raises before anything is changed
  translation.message += " (" + detail + ")";
  if (translation.wideMessage) *translation.wideMessage += L" (" + wideDetail + L")";
  if (translation.notification) translation.notification->text += L" (" + wideDetail + L")";
  return true;
}
