/*
 * Matches file names against the configured ignore patterns and against fixed tests for registry
 * and NTFS system names. A pattern comes into being only through Compile, which also creates the
 * warning flag that FullMatch relies on. The fixed tests build on one ASCII-only comparison,
 * whereas the patterns use Unicode case folding.
 */
#include "agent/change_detection/file_rules.h"

#include <exception>

#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"

std::optional<IgnorePattern> IgnorePattern::Compile(std::string_view pattern, bool ignoreCase, std::string* error) {
  IgnorePattern compiled;
  // Keeps the bytes as given, before repair, so that a warning shows the rule as it was
  // configured.
  compiled.text_ = std::string(pattern);
  const std::wstring wide = Utf8ToWide(ValidUtf8Copy(pattern));
  boost::regex_constants::syntax_option_type flags = boost::regex::perl;
  if (ignoreCase) flags |= boost::regex::icase;
  try {
    compiled.regex_ = boost::make_u32regex(wide.data(), wide.data() + wide.size(), flags);
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
  // Copies of a pattern share this flag through the pointer, so the warning appears once for all
  // of them. An atomic held directly would make the pattern impossible to copy or move.
  compiled.warned_ = std::make_shared<std::atomic<bool>>(false);
  return compiled;
}

bool IgnorePattern::FullMatch(std::wstring_view name) const {
  try {
    // The whole name has to match: ".*\.tmp" accepts "a.tmp" but not "a.tmp.bak".
    return boost::u32regex_match(name.begin(), name.end(), regex_);
  } catch (const std::exception& e) {
    // `exchange` returns the old value, so of several threads failing at once exactly one logs.
    if (!warned_->exchange(true))
      CLogManager::GetInstance().LogWarning(kLogToFile, L"Ignore rule %S could not be matched: %S\r\n", text_,
                                            std::string(e.what()));
    return false;
  }
}

bool IgnorePattern::FullMatch(std::u16string_view name) const { return FullMatch(Utf16ToWideReplacing(name)); }

const IgnorePattern* FindIgnoreMatch(const IgnorePatterns& patterns, std::u16string_view name) {
  if (patterns.empty()) return nullptr;
  // Converted once here rather than once per pattern, as the UTF-16 overload of FullMatch would
  // do.
  const std::wstring wide = Utf16ToWideReplacing(name);
  for (const IgnorePattern& p : patterns)
    if (p.FullMatch(std::wstring_view(wide))) return &p;
  return nullptr;
}

namespace {

// Folds ASCII letters only, which is enough because the names compared against are plain ASCII.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

bool EndsWithNoCase(std::u16string_view name, std::u16string_view tail) {
  // The length test must come first, or the subtraction would wrap around for a name shorter than
  // the tail.
  return name.size() >= tail.size() && EqualNoCase(name.substr(name.size() - tail.size()), tail);
}

}  // namespace

bool IsRegistryHiveName(std::u16string_view name, std::u16string_view hive) {
  if (name.size() < hive.size() || !EqualNoCase(name.substr(0, hive.size()), hive)) return false;
  if (name.size() == hive.size()) return true;
  const std::u16string_view rest = name.substr(hive.size());
  // "NTUSER.DAT.LOG1" leaves ".LOG1" and passes; "NTUSER.DATA" leaves "A" and fails.
  return rest.size() >= 4 && EqualNoCase(rest.substr(0, 4), u".LOG");
}

bool IsRegistryTransactionLog(std::u16string_view name) {
  if (EndsWithNoCase(name, u".regtrans-ms")) return true;
  // The ".blf" test does not alter the result; it turns most names away after one comparison.
  return EndsWithNoCase(name, u".blf") && (EndsWithNoCase(name, u".TM.blf") || EndsWithNoCase(name, u".TxR.blf"));
}

bool PassesRegistryTest(std::u16string_view name) {
  return IsRegistryHiveName(name, u"NTUSER.DAT") || IsRegistryHiveName(name, u"USRCLASS.DAT") ||
         IsRegistryTransactionLog(name);
}

bool IsSystemFileName(std::u16string_view name, std::uint64_t record, std::uint32_t attributes) {
  // The length test also guards the two index reads. "$Secure" in record 9 passes by its number;
  // in record 40 it would need nonzero attributes.
  return name.size() > 2 && name[0] == u'$' && name[1] != u'.' && name[1] != u'$' &&
         (record < 32 || attributes != 0);
}
