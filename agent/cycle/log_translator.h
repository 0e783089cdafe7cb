// Failure-text translation: the raw reason of a failed backup run, looked up in a constant table of
// rules, becomes the user-facing text ("Failed Backup - ...") with its log level and notification
// event; a text no rule matches passes through unchanged. The table is built on first use and never
// changed; Translate keeps no state, so it may run on several threads at once.
#pragma once

#include <boost/regex.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Levels of a translation; 0 for a text no rule translated.
inline constexpr std::int32_t kTranslationUntranslated = 0;
inline constexpr std::int32_t kTranslationInfo = 1;
inline constexpr std::int32_t kTranslationWarning = 2;
inline constexpr std::int32_t kTranslationError = 3;

struct TranslatedNotification {
  std::uint16_t eventId = 0;
  std::wstring title;
  std::wstring text;
};

struct TranslatedMessage {
  std::int32_t level = kTranslationUntranslated;
  std::string message;                      // UTF-8; reported to the appliance
  std::optional<std::wstring> wideMessage;  // written to the log
  std::optional<TranslatedNotification> notification;
};

// When a rule applies: only to a run that did not resume an earlier backup, only to one that did, or to
// any run.
enum class TranslationScope : std::int32_t { WhenNotResuming = 0, WhenResuming = 1, Always = 2 };

struct TranslationRule {
  // Perl syntax, case-insensitive, "." matching line ends too; a faulty pattern never matches.
  boost::regex pattern;
  TranslationScope scope = TranslationScope::Always;
  TranslatedMessage translation;
  // Adjusts the copy of the translation for the raw text; true when it changed it.
  std::function<bool(TranslatedMessage&, const std::string&)> postProcess;
};

// The seven rules, in the order they are tried.
const std::vector<TranslationRule>& LogTranslationRules();

class LogTranslator {
 public:
  // The first rule of `rules` that fits `resuming` and whose pattern occurs anywhere in `raw`,
  // applied to a copy of its translation; otherwise level 0 with `raw` as the message. Never raises:
  // an error on the way is logged ("Log message translation failed. ...") and gives that untranslated
  // result.
  static TranslatedMessage Translate(bool resuming, const std::string& raw,
                                     const std::vector<TranslationRule>& rules = LogTranslationRules());

  // Appends " (<detail>)" to the message, the wide message and the notification text (not the title),
  // where the detail runs from the last "Error code ..., Error message ..." of `raw` to its end,
  // trimmed. False, and nothing changed, without such a detail. Raises when the detail is not UTF-8.
  static bool AppendErrorDetail(TranslatedMessage& translation, const std::string& raw);
};
