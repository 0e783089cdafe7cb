/*
 * Turns a configured list of expressions into compiled patterns, tolerating bad entries so that
 * one typing error does not cost the whole list. The loader reads the text from the configuration
 * store, has it compiled and logs what was asked for.
 */
#include "agent/cycle/ignore_lists.h"

#include "common/config/config_file.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/util/text_helpers.h"

IgnorePatterns CompileIgnorePatterns(const std::string& files, std::vector<std::string>& texts) {
  texts = SplitAndTrim(files, ";");
  texts.emplace_back(kShadowStoragePattern);
  IgnorePatterns patterns;
  for (const std::string& text : texts) {
    if (std::optional<IgnorePattern> pattern = IgnorePattern::Compile(text, false, nullptr)) {
      patterns.push_back(std::move(*pattern));
    } else {
      CLogManager::GetInstance().LogWarning(
          kLogToFile,
          L"Bad regex expression: %S. Backup will proceed without ignoring files matches this expression \r\n",
          voduzo::EscapeOutsideText(text));
    }
  }
  return patterns;
}

void LoadIgnoreRegexes(IgnorePatterns& patterns, const std::string& sectionName, const std::string& fileName) {
  CLogManager& log = CLogManager::GetInstance();
  const std::string files = CConfigFile::GetInstance(sectionName, fileName).GetValue("files");
  log.LogRaw(kLogToFile, L"Analysing %S \r\n", fileName);
  std::vector<std::string> texts;
  patterns = CompileIgnorePatterns(files, texts);
  // The count is of texts, not of compiled patterns: "a;;b(" gives the texts "a", "b(" and the
  // shadow-storage pattern, so 3 is logged although "b(" does not compile and only 2 patterns are
  // in use.
  log.LogRaw(kLogToFile, L"Files to ignore count: %d \r\nIgnore patterns: %S \r\n", static_cast<int>(texts.size()),
             voduzo::EscapeOutsideText(JoinStrings(texts, " ")));
}
