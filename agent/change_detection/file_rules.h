// The file rules of change detection: ignore patterns matched against a file's whole name by its code
// points (never the folder), and the fixed tests for registry hives, registry transaction logs and
// NTFS system names. Patterns are compiled once by the backup cycle and then only read; a pattern may
// be matched from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex/icu.hpp>

class IgnorePattern {
 public:
  // Compiles a Perl-syntax pattern, given as UTF-8 (bytes of no well-formed sequence count as U+FFFD),
  // ignoring case (Unicode case folding) or respecting it. Empty with `error` set when it does not
  // compile.
  static std::optional<IgnorePattern> Compile(std::string_view pattern, bool ignoreCase, std::string* error);

  // True when the pattern matches the whole name. A matching error (the engine's complexity limit)
  // counts as no match and logs a warning the first time this pattern meets one.
  bool FullMatch(std::u16string_view name) const;
  bool FullMatch(std::wstring_view name) const;

  const std::string& text() const { return text_; }

 private:
  IgnorePattern() = default;
  boost::u32regex regex_;
  std::string text_;
  std::shared_ptr<std::atomic<bool>> warned_;
};

using IgnorePatterns = std::vector<IgnorePattern>;

// The first pattern, in list order, that matches the whole name; null when none does. A name that is
// not valid UTF-16 is matched with U+FFFD in place of each unpaired surrogate.
const IgnorePattern* FindIgnoreMatch(const IgnorePatterns& patterns, std::u16string_view name);

// The name begins with `hive` (without regard to case) and either ends there or goes on with ".LOG"
// (again without regard to case): "ntuser.dat" and "NTUSER.DAT.LOG1" are hive names of "NTUSER.DAT".
bool IsRegistryHiveName(std::u16string_view name, std::u16string_view hive);
// Ends, without regard to case, with ".regtrans-ms", ".TM.blf" or ".TxR.blf".
bool IsRegistryTransactionLog(std::u16string_view name);
// NTUSER.DAT or USRCLASS.DAT with their logs, or a registry transaction log.
bool PassesRegistryTest(std::u16string_view name);
// A system name: longer than 2 characters, "$" first, neither "." nor "$" second, and the record is one
// of NTFS's first 32 or has file attributes.
bool IsSystemFileName(std::u16string_view name, std::uint64_t record, std::uint32_t attributes);
